#include "viewer/viewer_settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/string_routines.h"

#include "viewer/log_file.h"
#include "viewer/syslog_line.h"

namespace {

struct Default {
    const char* key;
    const char* value;
};

// The order is the order of the table, which a dump of the settings shows.
constexpr Default kDefaults[] = {
    {"logfilename", "maillog.txt"},
    // 10 MiB in 10 older generations besides the current file: a busy week of a small
    // domain (a few thousand messages and conversations a day, about 10 MB of lines) and
    // more, in at most 110 MiB.
    {"logsize", "10485760"},
    {"loggenerations", "10"},
    {"displine", "200"},
    {"port", "514"},
    {"allowfrom", "127.0.0.1"},
    {"cashsize", "4096"},  // kept for files that set it; the viewer
                           // does not read it
    {"listenaddress", "127.0.0.1"},
    {"level", "info"},
};

constexpr const char* kLevelNames[kSeverityCount] = {
    "emergency", "alert", "critical", "error", "warning", "notice", "info", "debug",
};

}  // namespace

ViewerSettings::~ViewerSettings() = default;

bool ViewerSettings::LoadSettings(const std::string& settingsPath) {
    settingsPath_ = settingsPath;
    for (const Default& d : kDefaults) {
        Set(d.key, d.value);
    }
    return LoadHost(settingsPath);
}

uint16_t ViewerSettings::ListenPort() const {
    return static_cast<uint16_t>(GetInt("port") & 0xFFFFu);
}

std::string ViewerSettings::LogFileName() const {
    const char* name = Get("logfilename");
    if (name == nullptr || name[0] == '\0' || StrLen(name) > kLongestLogFileName) {
        return kFallbackLogFileName;
    }
    return name;
}

uint32_t ViewerSettings::DisplayLineLimit() const {
    return std::max<uint32_t>(GetInt("displine"), 8);
}

uint32_t ViewerSettings::LogSizeLimit() const { return GetInt("logsize"); }

unsigned ViewerSettings::LogGenerations() const {
    return std::clamp<unsigned>(GetInt("loggenerations"), 1, kMaxLogGenerations);
}

std::string ViewerSettings::ListenAddress() const {
    const char* value = Get("listenaddress");
    return value != nullptr && value[0] != '\0' ? value : "127.0.0.1";
}

int ViewerSettings::Level() const {
    const char* value = Get("level");
    if (value == nullptr) {
        return kSeverityInfo;
    }
    if (value[0] >= '0' && value[0] <= '7' && value[1] == '\0') {
        return value[0] - '0';
    }
    for (int s = 0; s < kSeverityCount; ++s) {
        if (StrICmp(value, kLevelNames[s]) == 0) {
            return s;
        }
    }
    return kSeverityInfo;
}

std::string ViewerSettings::AllowFrom() const {
    const char* value = Get("allowfrom");
    return value != nullptr ? value : "";
}

namespace {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

inline bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

std::string Reason(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Reads the whole file at `path` into `text`. A missing file reads as empty, with
// `exists` false.
bool ReadSettingsText(const std::string& path, std::string* text, bool* exists, mode_t* mode,
                      std::string* error) {
    // Not blocking on a FIFO put in its place; a plain file is read as ever.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            *exists = false;
            return true;
        }
        *error = Reason("cannot read", path);
        return false;
    }
    *exists = true;
    struct stat info {};
    const bool statted = fstat(fd, &info) == 0;
    if (!statted || !S_ISREG(info.st_mode)) {
        if (statted) errno = EINVAL;  // not a plain file
        *error = Reason("cannot read", path);
        close(fd);
        return false;
    }
    *mode = info.st_mode & 07777;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = Reason("cannot read", path);
            close(fd);
            return false;
        }
        if (got == 0) break;
        text->append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}

// The text with `changes` laid into it, the way a load reads it: the text ends at its first
// zero byte (what follows is kept after the added lines), a line ends at CR, LF or CR LF,
// lines beginning with "#" or a blank are no setting, and the key runs to the first blank.
std::string ApplyChanges(const std::string& text, const std::vector<SettingChange>& changes) {
    const size_t textEnd = std::min(text.find('\0'), text.size());
    struct Place {
        size_t valueStart = std::string::npos;  // where the value begins (or would)
        size_t valueEnd = 0;                    // the end of the line's text
        bool hasBlank = false;                  // a blank separates key and value
    };
    std::vector<Place> places(changes.size());
    std::string lineEnd;  // the first line end of the file, for added lines
    size_t p = 0;
    while (p < textEnd) {
        const size_t start = p;
        while (p < textEnd && !IsLineEnd(text[p])) ++p;
        const size_t end = p;
        if (p < textEnd) {
            const size_t endLength =
                text[p] == '\r' && p + 1 < textEnd && text[p + 1] == '\n' ? 2 : 1;
            if (lineEnd.empty()) lineEnd = text.substr(p, endLength);
            p += endLength;
        }
        if (start == end || text[start] == '#' || IsBlank(text[start])) continue;
        size_t keyEnd = start;
        while (keyEnd < end && !IsBlank(text[keyEnd])) ++keyEnd;
        const std::string key = text.substr(start, keyEnd - start);
        for (size_t i = 0; i < changes.size(); ++i) {
            if (StrICmp(key.c_str(), changes[i].first.c_str()) == 0) {
                size_t value = keyEnd;
                while (value < end && IsBlank(text[value])) ++value;
                places[i] = Place{value, end, keyEnd < end};
            }
        }
    }
    if (lineEnd.empty()) lineEnd = "\r\n";

    // Replaced from the back, so the earlier places stay where they are.
    std::vector<size_t> order;
    for (size_t i = 0; i < changes.size(); ++i) {
        if (places[i].valueStart != std::string::npos) order.push_back(i);
    }
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return places[a].valueStart > places[b].valueStart; });
    std::string head = text.substr(0, textEnd);
    for (size_t i : order) {
        const Place& place = places[i];
        std::string value = changes[i].second;
        if (!place.hasBlank && !value.empty()) value.insert(0, " ");
        head.replace(place.valueStart, place.valueEnd - place.valueStart, value);
    }
    std::string added;
    for (size_t i = 0; i < changes.size(); ++i) {
        if (places[i].valueStart != std::string::npos) continue;
        added += changes[i].first;
        if (!changes[i].second.empty()) added += " " + changes[i].second;
        added += lineEnd;
    }
    if (!added.empty() && !head.empty() && !IsLineEnd(head.back())) head += lineEnd;
    return head + added + text.substr(textEnd);
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace

bool SaveSettingChanges(const std::string& settingsPath, const std::vector<SettingChange>& changes,
                        std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    for (const SettingChange& change : changes) {
        // A line end in a value would start a setting of its own.
        const bool keyFits =
            !change.first.empty() && change.first[0] != '#' &&
            change.first.find_first_of(std::string(" \t\r\n\0", 5)) == std::string::npos;
        if (!keyFits ||
            change.second.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
            *error = "the setting " + change.first + " cannot be written as one line";
            return false;
        }
    }
    if (settingsPath.empty() || settingsPath.size() + sizeof KeyValueFile::kTempSuffix > PATH_MAX) {
        *error = "no settings file to save to";
        return false;
    }
    // A link is followed: the file it names is the one replaced.
    std::string path = settingsPath;
    char resolved[PATH_MAX];
    if (realpath(settingsPath.c_str(), resolved) != nullptr) path = resolved;

    std::string text;
    bool exists = false;
    mode_t mode = 0644;
    if (!ReadSettingsText(path, &text, &exists, &mode, error)) return false;
    const std::string updated = ApplyChanges(text, changes);

    const std::string temp = path + KeyValueFile::kTempSuffix;
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
        *error = Reason("cannot remove", temp);
        return false;
    }
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = Reason("cannot create", temp);
        return false;
    }
    bool written = (!exists || fchmod(fd, mode) == 0) && WriteAll(fd, updated) && fsync(fd) == 0;
    if (!written) *error = Reason("cannot write", temp);
    if (close(fd) != 0 && written) {
        *error = Reason("cannot write", temp);
        written = false;
    }
    if (written && rename(temp.c_str(), path.c_str()) != 0) {
        *error = Reason("cannot rename to", path);
        written = false;
    }
    if (!written) {
        const int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        return false;
    }
    const size_t cut = path.find_last_of('/');
    const std::string folder = cut == std::string::npos ? "." : path.substr(0, cut + 1);
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0 || fsync(folderFd) != 0) {
        *error = Reason("cannot flush the folder", folder);
        if (folderFd >= 0) close(folderFd);
        return false;
    }
    close(folderFd);
    return true;
}
