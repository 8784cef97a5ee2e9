// Shared pieces of the viewer tests: a temporary folder, a thread-safe ReceiverOutput that
// records what would be shown, and small file helpers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "viewer/receiver_output.h"

namespace viewer_test {

class TempFolder {
  public:
    TempFolder() {
        char pattern[] = "/tmp/tarnic-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "/tmp";
        path_ += "/";
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // The folder, ending with "/".
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + name; }

  private:
    std::string path_;
};

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteWhole(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Collects every shown text, in order; may be called from the receiver thread.
class RecordingOutput : public ReceiverOutput {
  public:
    void ShowText(const char* text, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        shown_.append(text, length);
        changed_.notify_all();
    }
    std::string Shown() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return shown_;
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        shown_.clear();
    }
    // Waits until the shown text contains `part`; false after `seconds`.
    bool WaitFor(const std::string& part, int seconds = 20) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(seconds),
                                 [&] { return shown_.find(part) != std::string::npos; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string shown_;
};

}  // namespace viewer_test
