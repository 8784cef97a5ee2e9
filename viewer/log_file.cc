#include "viewer/log_file.h"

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

std::string LogFile::RotatedName(const std::string& path) {
    size_t nameStart = path.find_last_of('/');
    nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
    std::string rotated = path;
    if (nameStart < rotated.size()) {
        rotated[nameStart] = '-';
    }
    return rotated;
}

LogFile::WriteResult LogFile::WriteLogFile(const char* bytes, size_t count, uint32_t sizeLimit) {
    if (!Open()) {
        return WriteResult::OpenFailed;
    }
    bool written = file_.WriteAll(bytes, count);
    int64_t size = file_.Size();
    if (size < 0 || static_cast<uint64_t>(size) <= sizeLimit) {
        return written ? WriteResult::Written : WriteResult::WriteFailed;
    }
    file_.Close();
    // rename() replaces an older rotated file in one step, so there is never a moment in
    // which the previous generation is gone but the current one not yet renamed.
    std::string rotated = RotatedName(path_);
    if (rotated == path_ || std::rename(path_.c_str(), rotated.c_str()) != 0) {
        return written ? WriteResult::Written : WriteResult::WriteFailed;
    }
    return written ? WriteResult::Rotated : WriteResult::WriteFailed;
}
