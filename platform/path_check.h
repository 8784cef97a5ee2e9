// Whether a place that a setting names can be used as the server needs it: a folder it
// writes files in, or a file it reads. For the start-up check, which names each place
// that is not usable instead of leaving the first failed write to tell. Thread safe.
#pragma once

#include <string>

namespace platform {

enum class PathUse { WritableFolder, ReadableFile };

// "" when `systemPath` (system form, below the device root) exists and serves `use`; else
// why not ("No such file or directory", "not a folder", "not writable", ...). `hostPath`
// gets the host path it was mapped to ("" when the path itself is not usable).
std::string PathProblem(const char* systemPath, PathUse use, std::string& hostPath);

}  // namespace platform
