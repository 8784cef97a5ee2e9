// The viewer's command line and where its files are. The program folder holds the
// settings file "tarnicconf.txt", and a relative `logfilename` is taken relative to it: it
// is the folder of the tarnic executable, or the folder of the file given with --config.
// Only on the main thread, before any other thread starts.
#pragma once

#include <string>
#include <vector>

struct ViewerOptions {
    enum class Command { Run, Trace, Summary };
    bool help = false;
    bool version = false;       // print the version and end
    bool console = false;       // also print the shown text to standard output
    std::string settingsPath;   // host path of the settings file
    std::string programFolder;  // host folder, ending with "/"
    long parentPid = 0;         // --parent PID: end when that process ends (0: none)
    Command command = Command::Run;
    std::string traceTarget;         // --trace ID|ADDRESS
    std::string day;                 // --summary --day YYYY-MM-DD
    std::vector<std::string> files;  // the log files of --trace and --summary
};

// Reads `--help`, `--console`, `--config FILE` (also `--config=FILE`), `--parent PID` (also
// `--parent=PID`, the one argument the mail server passes), `--trace ID|ADDRESS FILE...` and
// `--summary [--day YYYY-MM-DD] FILE...` (every further word not beginning with "-" is a
// file, "-" too; every word after "--" is a file, whatever it begins with). A leading number
// is taken as the listen port of the command line and, as the `port` setting always
// replaces it, otherwise ignored. `executableFolder` ends with "/". Returns false with a
// message in `error` for an unknown or incomplete option.
bool ParseViewerOptions(int argc, char** argv, const std::string& executableFolder,
                        ViewerOptions* options, std::string* error);

// The usage text printed by --help.
const char* ViewerUsage();

// `name` when it is absolute, else `folder` (ending with "/") followed by `name`.
std::string ResolveInFolder(const std::string& folder, const std::string& name);

// True when a desktop session is there to show a window in: DISPLAY or WAYLAND_DISPLAY is
// set, or a Qt platform is named explicitly in QT_QPA_PLATFORM (such as "offscreen").
bool DesktopAvailable();

// The single-instance name of this desktop user and program folder: a viewer started
// again by the same user for the same settings finds the running one.
std::string ViewerInstanceName(const std::string& programFolder);
