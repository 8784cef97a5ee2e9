#include "platform/device_root.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string g_installedRoot;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool EqualFolded(const char* a, const std::string& b) {
    size_t i = 0;
    for (; a[i] != '\0' && i < b.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return a[i] == '\0' && i == b.size();
}

// True when folding A-Z leaves `name` as it is: the one case the server writes its own names in.
bool IsCanonicalCase(const std::string& name) {
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') return false;
    }
    return true;
}

// The absolute, symlink-free form of an existing folder; "" when it is not one.
std::string RealFolder(const char* folder) {
    char* resolved = realpath(folder, nullptr);
    if (resolved == nullptr) return "";
    std::string result(resolved);
    free(resolved);
    struct stat st;
    if (stat(result.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return "";
    }
    return result;
}

// Before SetDeviceRoot the root is the current directory, as when no option is given.
const std::string& StartingDirectory() {
    static const std::string cwd = [] {
        std::string found = RealFolder(".");
        return found.empty() ? std::string("/") : found;
    }();
    return cwd;
}

std::string FoldedName(const std::string& name) {
    std::string folded(name);
    for (char& c : folded) c = FoldAscii(c);
    return folded;
}

// Names that a search of a folder found in no spelling, kept while the folder is unchanged,
// so that an optional file looked up for every message (a sender block list that is not
// there) costs one search and not one per message. A folder counts as unchanged while its
// device, inode and change time stay the same; a search is remembered only when that
// change time was already a second old when the search began, since the clock that stamps
// folders is coarse and a change within the same tick would leave the stamp as it was.
class MissingNames {
  public:
    bool Known(const std::string& folder, const struct stat& now, const std::string& folded) {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = folders_.find(folder);
        return found != folders_.end() && Same(found->second, now) &&
               found->second.names.count(folded) != 0;
    }

    void Remember(const std::string& folder, const struct stat& before,
                  const struct timespec& searchStarted, const std::string& folded) {
        if (before.st_ctim.tv_sec + 1 >= searchStarted.tv_sec) return;  // too recent to trust
        std::lock_guard<std::mutex> hold(lock_);
        if (folders_.size() >= kMaxFolders && folders_.count(folder) == 0) folders_.clear();
        Entry& entry = folders_[folder];
        if (!Same(entry, before)) {
            entry = Entry{before.st_dev, before.st_ino, before.st_ctim, {}};
        }
        if (entry.names.size() >= kMaxNamesPerFolder) entry.names.clear();
        entry.names.insert(folded);
    }

  private:
    static constexpr size_t kMaxFolders = 64;
    static constexpr size_t kMaxNamesPerFolder = 64;
    struct Entry {
        dev_t device = 0;
        ino_t inode = 0;
        struct timespec changed = {0, 0};
        std::set<std::string> names;
    };
    static bool Same(const Entry& entry, const struct stat& st) {
        return entry.device == st.st_dev && entry.inode == st.st_ino &&
               entry.changed.tv_sec == st.st_ctim.tv_sec &&
               entry.changed.tv_nsec == st.st_ctim.tv_nsec;
    }
    std::mutex lock_;
    std::map<std::string, Entry> folders_;
};

MissingNames& Missing() {
    static MissingNames* missing = new MissingNames;  // never destroyed: used until exit
    return *missing;
}

// The entry of `folder` that stands for `name`: the name itself when it exists, else the
// entry equal to it with A-Z folded. Several folded matches can only come from files made
// outside the server; the smallest in byte order is taken so the choice never depends on
// the order of the directory. Sets `exists` to whether an entry was found.
std::string ResolveComponent(const std::string& folder, const std::string& name, bool& exists) {
    std::string candidate = folder + "/" + name;
    struct stat st;
    if (lstat(candidate.c_str(), &st) == 0) {
        exists = true;
        return name;
    }
    exists = false;
    const std::string folderPath = folder.empty() ? "/" : folder;
    const std::string folded = FoldedName(name);
    struct stat folderBefore;
    struct timespec searchStarted;
    const bool stamped = stat(folderPath.c_str(), &folderBefore) == 0 &&
                         clock_gettime(CLOCK_REALTIME, &searchStarted) == 0;
    if (stamped && Missing().Known(folderPath, folderBefore, folded)) return name;
    DIR* dir = opendir(folderPath.c_str());
    if (dir == nullptr) return name;
    std::string best;
    while (struct dirent* entry = readdir(dir)) {
        if (!EqualFolded(entry->d_name, name)) continue;
        if (!exists || best.compare(entry->d_name) > 0) best = entry->d_name;
        exists = true;
    }
    closedir(dir);
    if (!exists && stamped) Missing().Remember(folderPath, folderBefore, searchStarted, folded);
    return exists ? best : name;
}

}  // namespace

std::string ChooseDeviceRoot(const char* optionValue) {
    const char* chosen = optionValue;
    if (chosen == nullptr || *chosen == '\0') chosen = getenv("TOLVANE_ROOT");
    if (chosen == nullptr || *chosen == '\0') chosen = ".";
    return RealFolder(chosen);
}

bool SetDeviceRoot(const std::string& hostFolder) {
    std::string root = RealFolder(hostFolder.c_str());
    if (root.empty()) return false;
    g_installedRoot = root;
    return true;
}

const std::string& DeviceRoot() {
    return g_installedRoot.empty() ? StartingDirectory() : g_installedRoot;
}

namespace {

bool MapPath(const char* systemPath, std::string& hostPath, bool lastAsGiven) {
    if (systemPath == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (strlen(systemPath) > kMaxSystemPath) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::vector<std::string> components;
    bool trailingSeparator = false;
    const char* p = systemPath;
    if (IsSeparator(*p)) {
        ++p;
        trailingSeparator = (*p == '\0');
    }
    while (*p != '\0') {
        const char* start = p;
        while (*p != '\0' && !IsSeparator(*p)) ++p;
        std::string component(start, p);
        if (component.empty() || component == "." || component == "..") {
            errno = EINVAL;
            return false;
        }
        components.push_back(std::move(component));
        if (IsSeparator(*p)) {
            ++p;
            trailingSeparator = (*p == '\0');
        }
    }

    const std::string& root = DeviceRoot();
    std::string result = (root == "/") ? std::string() : root;
    bool parentExists = true;
    for (size_t i = 0; i < components.size(); ++i) {
        const std::string& component = components[i];
        const bool asGiven =
            lastAsGiven && i + 1 == components.size() && IsCanonicalCase(component);
        const bool resolve = parentExists && !asGiven;
        bool exists = false;
        std::string name = resolve ? ResolveComponent(result, component, exists) : component;
        parentExists = exists;
        result += "/";
        result += name;
    }
    if (trailingSeparator || result.empty()) result += "/";
    hostPath = std::move(result);
    return true;
}

}  // namespace

bool HostPath(const char* systemPath, std::string& hostPath) {
    return MapPath(systemPath, hostPath, false);
}

bool HostPathForNewName(const char* systemPath, std::string& hostPath) {
    return MapPath(systemPath, hostPath, true);
}

const char* ProgramFolder() { return "\\tolvane\\"; }

}  // namespace platform
