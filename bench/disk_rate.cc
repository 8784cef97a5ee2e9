// The disk's own rate for flushed message files: what a mail server that flushes every
// message before it answers 250 can reach at best on this file system. Each thread
// repeatedly creates a file under a temporary name, writes it, flushes it (fsync), closes
// it, renames it to its final name and flushes the folder, as a careful delivery does.
//
//   disk_rate FOLDER [--threads N] [--files N] [--size BYTES]
//
// Prints one line: "disk: <threads> threads, <files> files of <size> bytes, <rate> files/s".
// The files are removed afterwards. Nothing here talks to the network.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct Options {
    std::string folder;
    int threads = 1;
    int files = 1000;
    size_t size = 10240;
};

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--threads" && i + 1 < argc) {
            options->threads = std::atoi(argv[++i]);
        } else if (arg == "--files" && i + 1 < argc) {
            options->files = std::atoi(argv[++i]);
        } else if (arg == "--size" && i + 1 < argc) {
            options->size = static_cast<size_t>(std::atol(argv[++i]));
        } else if (options->folder.empty() && arg[0] != '-') {
            options->folder = arg;
        } else {
            return false;
        }
    }
    return !options->folder.empty() && options->threads > 0 && options->files > 0;
}

// Writes `count` flushed files named "<thread>.<k>" into `folder`; false on any failure.
bool WriteFiles(const Options& options, int thread, int count, std::atomic<bool>* failed) {
    int dir = open(options.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        failed->store(true);
        return false;
    }
    std::string body(options.size, 'x');
    for (size_t k = 76; k < body.size(); k += 78) {
        body[k] = '\r';
        if (k + 1 < body.size()) body[k + 1] = '\n';
    }
    bool ok = true;
    for (int k = 0; k < count && ok; ++k) {
        std::string temp = ".tmp." + std::to_string(thread) + "." + std::to_string(k);
        std::string name = std::to_string(thread) + "." + std::to_string(k);
        int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ok = fd >= 0 && write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) &&
             fsync(fd) == 0;
        if (fd >= 0 && close(fd) != 0) ok = false;
        ok = ok && renameat(dir, temp.c_str(), dir, name.c_str()) == 0 && fsync(dir) == 0;
    }
    close(dir);
    if (!ok) failed->store(true);
    return ok;
}

void RemoveFiles(const Options& options, int threads, int perThread) {
    for (int t = 0; t < threads; ++t)
        for (int k = 0; k < perThread; ++k) {
            std::string name = options.folder + "/" + std::to_string(t) + "." + std::to_string(k);
            unlink(name.c_str());
        }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fprintf(stderr, "usage: disk_rate FOLDER [--threads N] [--files N] [--size BYTES]\n");
        return 2;
    }
    int perThread = (options.files + options.threads - 1) / options.threads;
    std::atomic<bool> failed{false};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < options.threads; ++t)
        workers.emplace_back(WriteFiles, std::cref(options), t, perThread, &failed);
    for (auto& worker : workers) worker.join();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    RemoveFiles(options, options.threads, perThread);
    if (failed.load()) {
        std::fprintf(stderr, "disk_rate: writing into %s failed: %s\n", options.folder.c_str(),
                     std::strerror(errno));
        return 1;
    }
    int total = perThread * options.threads;
    std::printf("disk: %d threads, %d files of %zu bytes, %.0f files/s\n", options.threads, total,
                options.size, total / seconds);
    return 0;
}
