// Whether a place that a setting names can be used as the server needs it: a folder it
// writes files in, or a file it reads. For the start-up check, which names each place
// that is not usable instead of leaving the first failed write to tell. Thread safe.
#pragma once

#include <string>

namespace platform {

enum class PathUse { WritableFolder, ReadableFile };

// "" when `path` (a place as config.txt names it, platform::ConfiguredPath) exists and
// serves `use`; else why not ("No such file or directory", "not a folder", "not writable",
// ...). `hostPath` gets the host path it was turned into ("" when it is not usable).
std::string PathProblem(const char* path, PathUse use, std::string& hostPath);

}  // namespace platform
