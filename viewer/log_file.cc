#include "viewer/log_file.h"

#include <algorithm>
#include <cstdio>
#include <utility>

LogFile::LogFile(std::string hostPath) : path_(std::move(hostPath)) {}

bool LogFile::Open() {
    if (file_.IsOpen()) {
        return true;
    }
    return file_.OpenHost(path_, platform::File::Mode::AppendAlways);
}

void LogFile::Close() { file_.Close(); }

std::string LogFile::GenerationName(const std::string& path, unsigned generation) {
    return path + "." + std::to_string(generation);
}

LogFile::WriteResult LogFile::WriteLogFile(const char* bytes, size_t count, uint64_t sizeLimit,
                                           unsigned generations) {
    if (!Open()) {
        return WriteResult::OpenFailed;
    }
    bool written = file_.WriteAll(bytes, count);
    int64_t size = file_.Size();
    if (size < 0 || static_cast<uint64_t>(size) <= sizeLimit) {
        return written ? WriteResult::Written : WriteResult::WriteFailed;
    }
    file_.Close();
    generations = std::clamp(generations, 1u, kMaxLogGenerations);
    // Oldest first: rename() replaces the oldest kept generation in one step, and each
    // younger one then takes the place just freed. A generation that is missing (a young
    // log) is simply not there to move.
    for (unsigned g = generations; g >= 2; --g) {
        std::rename(GenerationName(path_, g - 1).c_str(), GenerationName(path_, g).c_str());
    }
    if (std::rename(path_.c_str(), GenerationName(path_, 1).c_str()) != 0) {
        return written ? WriteResult::Written : WriteResult::WriteFailed;
    }
    return written ? WriteResult::Rotated : WriteResult::WriteFailed;
}
