// A throw-away device root for the benchmarks that touch files: a fresh host folder with
// tolvane/, tolvane/tmp/ and tolvane/local/, installed as the device root on first use and
// removed when the program ends. Setup files are written straight to the host, so only the
// code being measured goes through the platform layer. Main thread only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/device_root.h"

class BenchRoot {
  public:
    // The process-wide root, made and installed on the first call. Aborts when it cannot
    // be made: every number measured afterwards would be meaningless.
    static BenchRoot& Get() {
        static BenchRoot root;
        return root;
    }

    // The host path of a path relative to the root ("tolvane/passwd.txt").
    std::string Host(const std::string& relative) const { return root_ + "/" + relative; }

    // Writes bytes as they are to a host file below the root.
    void Write(const std::string& relative, const std::string& bytes) const {
        std::ofstream out(Host(relative), std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out.good()) {
            std::fprintf(stderr, "bench: cannot write %s\n", Host(relative).c_str());
            std::abort();
        }
    }

    BenchRoot(const BenchRoot&) = delete;
    BenchRoot& operator=(const BenchRoot&) = delete;

  private:
    BenchRoot() {
        char pattern[] = "/tmp/brevlin-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("bench: mkdtemp");
            std::abort();
        }
        root_ = pattern;
        std::filesystem::create_directories(root_ + "/tolvane/tmp");
        std::filesystem::create_directories(root_ + "/tolvane/local");
        if (!platform::SetDeviceRoot(root_)) {
            std::fprintf(stderr, "bench: cannot install the device root %s\n", root_.c_str());
            std::abort();
        }
    }
    ~BenchRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string root_;
};
