/*
 * Turns argv into a SendmailOptions in one pass from left to right. The program name sets a first
 * mode, whole-word options are matched next, and what remains after a single "-" is read letter by
 * letter. Later options overwrite earlier ones, so the last mode or sender wins. An error returns
 * at once and leaves the options partly filled; the clash between mode and recipients is checked
 * after the loop.
 */
#include "sendmail/sendmail_options.h"

#include <cstring>

namespace {

// Letters that take a value and are otherwise ignored.
constexpr char kIgnoredWithValue[] = "BNRVXCLOhd";
// Letters without a value that are ignored.
constexpr char kIgnoredFlags[] = "UGnmx";

}  // namespace

int ParseSendmailOptions(int argc, char** argv, SendmailOptions& options, std::string& error) {
    // This runs before the options, so a later -b or -q overrides the name: mailq with -bm
    // delivers.
    if (argc > 0 && argv[0] != nullptr) {
        const char* slash = std::strrchr(argv[0], '/');
        const char* name = slash == nullptr ? argv[0] : slash + 1;
        if (std::strcmp(name, "mailq") == 0) options.mode = SendmailMode::ListQueue;
        if (std::strcmp(name, "newaliases") == 0) options.mode = SendmailMode::RebuildAliases;
    }
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // A recipient does not end the options: in "root -t" the -t still counts. After "--" even
        // "-t" is a recipient.
        if (optionsEnded || arg[0] != '-' || arg[1] == 0) {
            // A lone "-" is a recipient too, as for the traditional program.
            options.recipients.emplace_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            optionsEnded = true;
            continue;
        }
        if (std::strcmp(arg, "--help") == 0) {
            options.help = true;
            continue;
        }
        if (std::strcmp(arg, "--version") == 0) {
            options.version = true;
            continue;
        }
        if (std::strcmp(arg, "--root") == 0) {
            if (i + 1 >= argc) {
                error = "--root needs a folder";
                return kExitUsage;
            }
            // The pointer refers to argv itself, which must outlive the options.
            options.root = argv[++i];
            continue;
        }
        if (std::strncmp(arg, "--root=", 7) == 0) {
            options.root = arg + 7;
            continue;
        }
        // Without this test a misspelt long option would be read as a cluster whose first letter
        // is "-".
        if (arg[1] == '-') {
            error = std::string("unknown option ") + arg;
            return kExitUsage;
        }

        // One cluster of single letters; a letter with a value takes the rest of the
        // argument, or the next one.
        for (const char* p = arg + 1; *p != 0; ++p) {
            const char letter = *p;
            // strchr would also find the terminating null of the list, but the loop condition
            // keeps `letter` from being 0.
            const bool takesValue = letter == 'f' || letter == 'r' || letter == 'F' ||
                                    letter == 'o' || letter == 'b' || letter == 'q' ||
                                    std::strchr(kIgnoredWithValue, letter) != nullptr;
            if (!takesValue) {
                if (letter == 't') {
                    options.recipientsFromHeaders = true;
                } else if (letter == 'i') {
                    options.ignoreDots = true;
                } else if (letter == 'v') {
                    options.verbose = true;
                } else if (std::strchr(kIgnoredFlags, letter) == nullptr) {
                    error = std::string("unknown option -") + letter;
                    return kExitUsage;
                }
                // The cluster goes on after a flag: "-tif me@x" sets both flags, then f takes the
                // next argument.
                continue;
            }
            const char* value = p + 1;
            if (*value == 0) {
                // -q alone (run the queue) takes no value.
                if (letter == 'q') {
                    // The next argument is left alone, so "-q root" makes root a recipient, which
                    // the check at the end refuses.
                    value = "";
                } else if (i + 1 < argc) {
                    // The argument is taken whatever it looks like: "-f -t" names the sender "-t"
                    // and does not set the -t flag. Advancing `i` keeps the outer loop from
                    // reading it again.
                    value = argv[++i];
                } else {
                    error = std::string("option -") + letter + " needs a value";
                    return kExitUsage;
                }
            }
            switch (letter) {
                case 'f':
                case 'r':
                    // The flag is kept apart from the text because an empty sender is a valid
                    // choice.
                    options.senderGiven = true;
                    // "<>" and an empty value both mean the null sender.
                    options.sender = std::strcmp(value, "<>") == 0 ? "" : value;
                    break;
                case 'F':
                    options.fullNameGiven = true;
                    options.fullName = value;
                    break;
                case 'o':
                    // -oi; every other -oX (-oem, -odb, -odi, ...) is ignored.
                    if (std::strcmp(value, "i") == 0) options.ignoreDots = true;
                    break;
                case 'b':
                    if (std::strcmp(value, "m") == 0) {
                        options.mode = SendmailMode::Deliver;
                    } else if (std::strcmp(value, "p") == 0) {
                        options.mode = SendmailMode::ListQueue;
                    } else if (std::strcmp(value, "i") == 0) {
                        options.mode = SendmailMode::RebuildAliases;
                    } else {
                        error = std::string("-b") + value +
                                " is not supported: only -bm (deliver), -bp (list the queue)"
                                " and -bi (aliases)";
                        return kExitUsage;
                    }
                    break;
                case 'q':
                    // "-q30m" arrives here with the value "30m" and is refused.
                    if (*value != 0) {
                        error = std::string("-q") + value +
                                " is not supported: the server runs the queue at every send"
                                " round (SENDMAILROUNDTIMER); -q alone runs it now";
                        return kExitUsage;
                    }
                    options.mode = SendmailMode::RunQueue;
                    break;
                default:
                    break;  // a value that is ignored
            }
            // This leaves the letter loop, since the value's own characters are not options:
            // "-fti" is the sender "ti". The breaks above end just the switch.
            break;  // the value ended the cluster
        }
    }
    // The test waits for the whole command line because the mode may follow the recipients, as in
    // "root -bp".
    if (options.mode != SendmailMode::Deliver && !options.recipients.empty()) {
        error = "recipients go only with the delivery of a message";
        return kExitUsage;
    }
    return kExitOk;
}
