/*
 * Turns device-style paths into host paths below the root, and back. BelowRoot strips the root and
 * Components splits the rest; StorePath then joins the parts as written, while ConfiguredPath
 * looks up how the disk spells each one. Those look-ups try the exact name first, then a folded
 * listing of the folder. Threads share two caches, each under its own mutex: finished configured
 * paths, and folder listings checked against the folder's current stamps.
 */
#include "platform/store_path.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "platform/device_root.h"

namespace platform {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Only ASCII letters change, whatever the locale; the bytes of UTF-8 names beyond ASCII stay as
// they are.
std::string Folded(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return folded;
}

// The part of `path` below the root when it is a host path there, else the whole text.
std::string_view BelowRoot(std::string_view path) {
    const std::string& root = DeviceRoot();
    if (root == "/") return path;
    // The root must end at a separator: with root "/srv/a", "/srv/a/x" gives "/x" but "/srv/ab/x"
    // is not below it.
    if (path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
        (path.size() == root.size() || path[root.size()] == '/')) {
        return path.substr(root.size());
    }
    return path;
}

// Splits a path relative to the root into its components. False for ".", ".." or an
// empty component inside it.
bool Components(std::string_view path, std::vector<std::string_view>& parts, bool& trailing) {
    // The parts are views into the caller's text, which must outlive them. "\a/b\" gives "a" and
    // "b" with `trailing` true.
    parts.clear();
    trailing = false;
    size_t i = 0;
    // Only one leading separator is skipped, so "//a" meets an empty component and is refused.
    if (i < path.size() && IsSeparator(path[i])) ++i;
    while (i < path.size()) {
        size_t end = i;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        const std::string_view part = path.substr(i, end - i);
        if (part.empty() || part == "." || part == "..") return false;
        parts.push_back(part);
        trailing = end < path.size();
        i = end + 1;
    }
    return true;
}

std::string Join(const std::vector<std::string_view>& parts, bool trailing) {
    const std::string& root = DeviceRoot();
    // Each part brings its own "/", so the root "/" starts as empty text; otherwise "a" would
    // become "//a".
    std::string host = root == "/" ? std::string() : root;
    for (std::string_view part : parts) host.append("/").append(part);
    if (trailing || parts.empty()) host += "/";
    return host;
}

// The folded names of one folder's entries, each with its smallest spelling, valid while
// the folder keeps its device, inode and change time.
struct FolderIndex {
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec changed = {0, 0};
    std::map<std::string, std::string> spellings;
};

// Adding, removing or renaming an entry moves the folder's change time; device and inode catch
// another folder put in its place.
bool Unchanged(const FolderIndex& index, const struct stat& st) {
    return index.device == st.st_dev && index.inode == st.st_ino &&
           index.changed.tv_sec == st.st_ctim.tv_sec && index.changed.tv_nsec == st.st_ctim.tv_nsec;
}

class FolderIndexes {
  public:
    // The spelling of `folded` in `folder`, or "" (`found` false).
    std::string Find(const std::string& folder, const std::string& folded) {
        struct stat before;
        struct timespec started;
        // The stamp is taken before the folder is read, so a change made during the read shows as
        // a newer stamp at the next look-up.
        if (stat(folder.c_str(), &before) != 0 || clock_gettime(CLOCK_REALTIME, &started) != 0) {
            return "";
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            auto known = indexes_.find(folder);
            if (known != indexes_.end() && Unchanged(known->second, before)) {
                auto spelling = known->second.spellings.find(folded);
                return spelling == known->second.spellings.end() ? "" : spelling->second;
            }
        }
        // The folder is read without the lock, so a slow one does not hold up other threads; two
        // threads may read the same folder, and the later result replaces the earlier.
        FolderIndex index{before.st_dev, before.st_ino, before.st_ctim, {}};
        DIR* dir = opendir(folder.c_str());
        if (dir == nullptr) return "";
        while (struct dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            auto [slot, added] = index.spellings.emplace(Folded(name), name);
            // "Alice" and "ALICE" share the key "alice"; "ALICE" is smaller in byte order and
            // wins, whatever order readdir gives.
            if (!added && slot->second.compare(name) > 0) slot->second = name;
        }
        closedir(dir);
        auto spelling = index.spellings.find(folded);
        std::string result = spelling == index.spellings.end() ? "" : spelling->second;
        // The clock that stamps folders is coarse: a change within the same tick as the
        // read could leave the stamp as it was, so only an older stamp is trusted.
        if (before.st_ctim.tv_sec + 1 < started.tv_sec) {
            std::lock_guard<std::mutex> hold(lock_);
            // Only a new folder beyond the 64 kept empties the cache; a known one is replaced in
            // place. Dropped listings are simply read again.
            if (indexes_.size() >= kMaxFolders && indexes_.count(folder) == 0) indexes_.clear();
            indexes_[folder] = std::move(index);
        }
        return result;
    }

  private:
    static constexpr size_t kMaxFolders = 64;
    std::mutex lock_;
    std::map<std::string, FolderIndex> indexes_;
};

FolderIndexes& Indexes() {
    static FolderIndexes* indexes = new FolderIndexes;  // never destroyed: used until exit
    return *indexes;
}

}  // namespace

bool StorePath(const char* path, std::string& host) {
    std::vector<std::string_view> parts;
    bool trailing = false;
    if (path == nullptr || !Components(BelowRoot(path), parts, trailing)) {
        errno = EINVAL;
        return false;
    }
    host = Join(parts, trailing);
    return true;
}

std::string ConfiguredPath(const char* value) {
    static std::mutex lock;
    static std::map<std::string, std::string>* known = new std::map<std::string, std::string>;
    std::vector<std::string_view> parts;
    bool trailing = false;
    if (value == nullptr || !Components(BelowRoot(value), parts, trailing)) return "";
    // `value` cannot contain a NUL, so the NUL between root and value keeps different pairs from
    // sharing a key.
    const std::string key = DeviceRoot() + '\0' + value;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto found = known->find(key);
        if (found != known->end()) return found->second;
    }
    const std::string& root = DeviceRoot();
    std::string host = root == "/" ? std::string() : root;
    bool parentExists = true;
    for (std::string_view part : parts) {
        std::string name(part);
        // Below a missing component nothing can exist, so the remaining names are kept as written.
        // When the disk has "data" but no "New" in it, "\Data\New\x" becomes "/data/New/x" below
        // the root.
        if (parentExists) {
            std::string spelling = FindEntryIgnoringCase(host.empty() ? "/" : host, name);
            parentExists = !spelling.empty();
            if (parentExists) name = std::move(spelling);
        }
        host.append("/").append(name);
    }
    if (trailing || parts.empty()) host += "/";
    // The lock was free during the folder searches; a thread that worked out the same key
    // meanwhile just has its entry overwritten.
    std::lock_guard<std::mutex> hold(lock);
    if (known->size() >= 256) known->clear();
    (*known)[key] = host;
    return host;
}

std::string FindEntryIgnoringCase(const std::string& folder, const std::string& name) {
    // An empty name would make the lstat below test the folder itself and find it.
    if (name.empty()) return "";
    struct stat st;
    const std::string folderSlash =
        (!folder.empty() && folder.back() == '/') ? folder : folder + "/";
    // lstat does not follow links, so a symbolic link counts as an entry even when its target is
    // missing.
    if (lstat((folderSlash + name).c_str(), &st) == 0) return name;
    return Indexes().Find(folder.empty() ? "/" : folder, Folded(name));
}

std::string ConfigForm(const std::string& host) {
    const std::string_view below = BelowRoot(host);
    // Equal sizes mean no root was cut off, so the path lies outside it. With root "/" nothing is
    // ever cut, and the path is still converted.
    if (below.size() == host.size() && DeviceRoot() != "/") return host;
    std::string form(below);
    for (char& c : form) {
        if (c == '/') c = '\\';
    }
    // The root folder itself leaves no text and is written as "\".
    return form.empty() ? std::string("\\") : form;
}

}  // namespace platform
