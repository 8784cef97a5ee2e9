#include "common/key_value_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/files.h"
#include "platform/store_path.h"

#include "common/grow_buffer.h"
#include "common/string_routines.h"

namespace {

constexpr size_t kChunk = 512;

// Made on first use, so that a table loaded during static initialisation (the server's
// settings) already sees the default.
std::string& ProgramFolderText() {
    static std::string* folder = new std::string("\\tolvane\\");  // used until exit
    return *folder;
}

bool HasSeparator(const char* name) {
    return StrChr(name, '\\') != nullptr || StrChr(name, '/') != nullptr;
}

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

inline bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// The folder part of a path (up to and including its last separator), "\" when it has
// none: a bare name lies in the device's root folder.
std::string FolderOf(const std::string& path, const char* rootFolder) {
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string(rootFolder) : path.substr(0, cut + 1);
}

// The host-side counterparts of the platform's delete, no-replace move and folder flush,
// for files that are not on the device (the viewer's settings beside its executable).
bool HostRenameNoReplace(const std::string& from, const std::string& to) {
#ifdef SYS_renameat2
    if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                1 /* RENAME_NOREPLACE */) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    // A file system without no-replace renames: link() refuses an existing target too.
    if (link(from.c_str(), to.c_str()) != 0) return false;
    unlink(from.c_str());
    return true;
}

bool HostSyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

}  // namespace

KeyValueFile::~KeyValueFile() = default;

bool KeyValueFile::SetProgramFolder(const char* folder) {
    if (folder == nullptr) return false;
    ProgramFolderText() = folder;
    return true;
}

const char* KeyValueFile::ProgramFolder() { return ProgramFolderText().c_str(); }

bool KeyValueFile::Load(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    std::string path;
    if (!HasSeparator(name)) path = ProgramFolderText();
    path += name;

    // Tables are named in config files: found in any letter case, as they always were.
    const std::string hostPath = platform::ConfiguredPath(path.c_str());
    platform::File file;
    if (hostPath.empty() || !file.OpenHost(hostPath, platform::File::Mode::ReadExisting)) {
        return false;
    }
    return LoadFrom(file);
}

bool KeyValueFile::LoadHost(const std::string& hostPath) {
    if (hostPath.empty() || hostPath.size() >= PATH_MAX) return false;
    platform::File file;
    if (!file.OpenHost(hostPath, platform::File::Mode::ReadExisting)) return false;
    return LoadFrom(file);
}

bool KeyValueFile::LoadFrom(platform::File& file) {
    GrowBuffer text;
    char chunk[kChunk];
    for (;;) {
        const long got = file.Read(chunk, sizeof(chunk));
        if (got <= 0) break;
        if (text.Append(chunk, static_cast<size_t>(got)) != static_cast<size_t>(got)) return false;
    }
    file.Close();
    if (text.Length() == 0) return false;

    // Parsed in place: zero bytes are written over separators and line ends. The buffer's
    // terminating zero (or an earlier zero byte of the file) ends the text.
    char* p = text.Data();
    char* const end = text.Data() + text.Length();
    const bool trimmed = blanks_ == Blanks::Trimmed;
    if (trimmed && std::strncmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    unsigned number = 1;  // the line p starts
    for (;;) {
        if (*p == '\0') {
            if (p < end) TextEndsAtZeroByte(number);
            break;
        }
        if (IsLineEnd(*p)) {  // a blank line
            p += (p[0] == '\r' && p[1] == '\n') ? 2 : 1;
            ++number;
            continue;
        }

        char* line = p;
        while (*p != '\0' && !IsLineEnd(*p)) ++p;
        const bool more = *p != '\0';
        if (!more && p < end) TextEndsAtZeroByte(number);
        const bool crlf = p[0] == '\r' && p[1] == '\n';
        *p = '\0';
        char* const next = more ? p + (crlf ? 2 : 1) : p;

        if (trimmed) {
            while (IsBlank(*line)) ++line;
            for (char* last = p; last > line && IsBlank(last[-1]); --last) last[-1] = '\0';
        }
        if (*line != '#' && *line != '\0' && !IsBlank(*line)) {
            char* value = line;
            while (*value != '\0' && !IsBlank(*value)) ++value;
            if (*value != '\0') {
                *value++ = '\0';
                while (IsBlank(*value)) ++value;
            }
            if (!StoreLine(line, value, number)) {
                Clear();
                return false;
            }
        }
        if (!more) break;  // the end of the text, or a zero byte (told above)
        ++number;
        p = next;
    }
    return true;
}

bool KeyValueFile::StoreLine(const char* key, const char* value, unsigned /*lineNumber*/) {
    return Set(key, value);
}

void KeyValueFile::TextEndsAtZeroByte(unsigned /*lineNumber*/) {}

bool KeyValueFile::WriteEntries(platform::File& file) const {
    GrowBuffer line;
    for (const char* entry = First(); entry != nullptr; entry = Next(entry)) {
        const char* value = ValueOf(entry);
        line.Clear();
        if (std::strpbrk(entry, "\r\n") != nullptr) return false;
        if (line.AppendText(entry) == 0) return false;
        if (*value != '\0' && (line.Append(" ", 1) != 1 || line.AppendText(value) == 0))
            return false;
        // A line end inside a value would start a line, and a key, of its own.
        const size_t valueStart = line.Length() - (*value != '\0' ? std::strlen(value) : 0);
        for (size_t i = valueStart; i < line.Length(); ++i) {
            if (IsLineEnd(line.Data()[i])) line.Data()[i] = ' ';
        }
        if (line.Append("\r\n", 2) != 2) return false;
        if (!file.WriteAll(line.Data(), line.Length())) return false;
    }
    return true;
}

bool KeyValueFile::Save(const char* name) const {
    if (name == nullptr || *name == '\0') return false;
    const std::string target = name;
    const std::string temp = target + kTempSuffix;
    if (temp.size() > kMaxSaveName) return false;

    platform::File file;
    // Locked while written, so that a cleanup round never takes the file being written.
    if (!file.Open(temp.c_str(), platform::File::Mode::CreateAlways) || !file.Lock()) return false;
    const bool written = WriteEntries(file) && file.Sync();
    if (!file.Close() || !written || !platform::MoveFileNoReplace(temp.c_str(), target.c_str())) {
        const int saved = errno;
        platform::DeleteFile(temp.c_str());
        errno = saved;
        return false;
    }
    return platform::SyncFolder(FolderOf(target, "\\").c_str());
}

bool KeyValueFile::SaveHost(const std::string& hostPath) const {
    if (hostPath.empty()) return false;
    const std::string temp = hostPath + kTempSuffix;
    if (temp.size() >= PATH_MAX) return false;

    platform::File file;
    if (!file.OpenHost(temp, platform::File::Mode::CreateAlways) || !file.Lock()) return false;
    const bool written = WriteEntries(file) && file.Sync();
    if (!file.Close() || !written || !HostRenameNoReplace(temp, hostPath)) {
        const int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        return false;
    }
    return HostSyncFolder(FolderOf(hostPath, "."));
}
