/*
 * Turns the command line into ViewerOptions and settles which folder and settings file the program
 * uses. ParseViewerOptions first records each argument in turn, then checks the combinations, and
 * derives the paths last. The folders it works with end in "/", because names are appended to them
 * without a separator. The functions after it join names to such a folder, look for a desktop and
 * build the instance name.
 */
#include "viewer/viewer_options.h"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "platform/single_instance.h"

#include "viewer/viewer_settings.h"

namespace {

// Empty text, signs and spaces are refused, so "-5" and "+5" are not numbers here.
bool IsNumber(const char* text) {
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

// Keeps the final slash, so a name can be appended directly: "/srv/conf/a.txt" gives "/srv/conf/".
// A path without a slash gives an empty folder.
std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Joins text only: the file need not exist, and ".." stays as written. From "/srv", "conf/a.txt"
// becomes "/srv/conf/a.txt".
std::string AbsoluteFromCurrent(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char cwd[4096];
    // Without a current folder, or with one too long for the buffer, the path stays relative.
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        return path;
    }
    std::string folder = cwd;
    // In the root folder cwd is already "/", and a second slash would be added without this test.
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    return folder + path;
}

}  // namespace

const char* ViewerUsage() {
    return "Usage: tarnic [--console] [--config FILE] [--parent PID]\n"
           "       tarnic --trace ID|ADDRESS [--] FILE...\n"
           "       tarnic --summary [--day YYYY-MM-DD] [--] FILE...\n"
           "Receives the mail server's syslog datagrams, shows them and appends them to\n"
           "a log file.\n"
           "\n"
           "  --console      without a window, also print the received lines to\n"
           "                 standard output\n"
           "  --config FILE  read the settings from FILE instead of tarnicconf.txt beside\n"
           "                 the program; a relative logfilename is then taken relative\n"
           "                 to the folder of FILE\n"
           "  --parent PID   end when the process PID (the mail server that started\n"
           "                 tarnic) ends\n"
           "  --trace ID|ADDRESS [--] FILE...\n"
           "                 print every line of a message or conversation id, or of\n"
           "                 every message from or to ADDRESS, with the conversation and\n"
           "                 bounces linked to it, from log files\n"
           "  --summary [--day YYYY-MM-DD] [--] FILE...\n"
           "                 print a summary of the log files (of one day)\n"
           "                 FILE: tarnic's log files, syslog files, journalctl output\n"
           "                 (-o short, short-iso, short-precise, cat, json); \"-\" is\n"
           "                 standard input; names after \"--\" may begin with \"-\";\n"
           "                 lines are cut at 4096 bytes\n"

           "  --help         show this text\n"
           "  --version      show the version\n"
           "\n"
           "Without a desktop (neither DISPLAY nor WAYLAND_DISPLAY set) tarnic runs without\n"
           "a window until it receives SIGTERM or SIGINT.\n";
}

// On false, *error holds the reason and *options may be partly filled. --help and --version only
// set a flag, so a bad argument after them still fails the call.
bool ParseViewerOptions(int argc, char** argv, const std::string& executableFolder,
                        ViewerOptions* options, std::string* error) {
    *options = ViewerOptions();
    std::string config;
    bool onlyFiles = false;  // after "--"
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Tested first, so after "--" even "--help" or another "--" is a file name.
        if (onlyFiles) {
            options->files.push_back(arg);
        } else if (std::strcmp(arg, "--") == 0) {
            onlyFiles = true;
        } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            options->help = true;
        } else if (std::strcmp(arg, "--version") == 0) {
            options->version = true;
        } else if (std::strcmp(arg, "--console") == 0) {
            options->console = true;
        } else if (std::strcmp(arg, "--config") == 0) {
            // The next argument is taken whatever it looks like: "--config --console" reads the
            // settings from a file named "--console".
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                *error = "--config needs a file name";
                return false;
            }
            config = argv[++i];
        } else if (std::strncmp(arg, "--config=", 9) == 0 && arg[9] != '\0') {
            config = arg + 9;
        } else if (std::strcmp(arg, "--parent") == 0 || std::strncmp(arg, "--parent=", 9) == 0) {
            // The condition above leaves only "=" or the terminator at index 8. "--parent=42" is
            // read from index 9, "--parent 42" from the next argument; a missing value becomes ""
            // and fails the check below.
            const char* value = arg[8] == '=' ? arg + 9 : (i + 1 < argc ? argv[++i] : "");
            // Nine digits reach at most 999999999, which fits a 32-bit long, so atol cannot
            // overflow.
            if (!IsNumber(value) || std::strlen(value) > 9 || std::atol(value) <= 0) {
                *error = "--parent needs a process id";
                return false;
            }
            options->parentPid = std::atol(value);
        } else if (std::strcmp(arg, "--trace") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                *error = "--trace needs a message id, conversation id or address";
                return false;
            }
            // The last of --trace and --summary decides the command.
            options->command = ViewerOptions::Command::Trace;
            options->traceTarget = argv[++i];
        } else if (std::strcmp(arg, "--summary") == 0) {
            options->command = ViewerOptions::Command::Summary;
        } else if (std::strcmp(arg, "--day") == 0) {
            if (i + 1 >= argc) {
                *error = "--day needs a date (YYYY-MM-DD)";
                return false;
            }
            options->day = argv[++i];
        } else if (options->command != ViewerOptions::Command::Run &&
                   (arg[0] != '-' || std::strcmp(arg, "-") == 0)) {
            // Reached only once --trace or --summary has been read, so "a.log --summary" ends as
            // an unknown option while "--summary a.log" works.
            options->files.push_back(arg);
        } else if (i == 1 && IsNumber(arg)) {
            // The port of the command line; the `port` setting replaces it.
        } else {
            *error = std::string("unknown option: ") + arg;
            if (options->command != ViewerOptions::Command::Run) {
                *error += " (a file whose name begins with \"-\" goes after \"--\")";
            }
            return false;
        }
    }
    // Only names after "--" can get here, since the loop takes other file names just for the two
    // commands.
    if (options->command == ViewerOptions::Command::Run && !options->files.empty()) {
        *error = "log files belong to --trace or --summary";
        return false;
    }
    // "--trace ID --help" passes without a file, so the help can still be shown.
    if (options->command != ViewerOptions::Command::Run && options->files.empty() &&
        !options->help && !options->version) {
        *error = "no log file given";
        return false;
    }
    // Checked after the loop, so --day may stand before --summary.
    if (!options->day.empty() && options->command != ViewerOptions::Command::Summary) {
        *error = "--day belongs to --summary";
        return false;
    }
    // Both forms of --config refuse an empty value, so empty means the option was not given.
    if (config.empty()) {
        options->programFolder = executableFolder;
        options->settingsPath = executableFolder + kViewerSettingsFile;
    } else {
        // Made absolute before FolderOf cuts it: a bare "a.txt" would otherwise give an empty
        // folder.
        options->settingsPath = AbsoluteFromCurrent(config);
        options->programFolder = FolderOf(options->settingsPath);
    }
    return true;
}

// Nothing is put between the two parts: "/srv/conf/" and "a.log" give "/srv/conf/a.log". An empty
// name gives the folder itself.
std::string ResolveInFolder(const std::string& folder, const std::string& name) {
    if (!name.empty() && name[0] == '/') {
        return name;
    }
    return folder + name;
}

bool DesktopAvailable() {
    // QT_QPA_PLATFORM selects Qt's platform plugin, so a window may be possible without a display
    // server, as with "offscreen". A variable set to empty text counts as unset.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return true;
        }
    }
    return false;
}

// The user id is part of the base name: user 1000 passes "TARNIC.1000".
std::string ViewerInstanceName(const std::string& programFolder) {
    return platform::ScopedInstanceName("TARNIC." + std::to_string(getuid()), programFolder);
}
