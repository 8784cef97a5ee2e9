// sendmail: hands a message from standard input to the Brevlin mail server running on this
// machine, over SMTP on a loopback address, for the programs that send mail by calling
// sendmail (cron, mdadm, logwatch, unattended-upgrades, git send-email). It needs no
// privilege: it reads config.txt when it may, and the loopback addresses may relay by
// default (RELAYCLIENTS). It records the calling user in a Received field, and lets only
// the users SENDMAILTRUSTEDUSERS lists choose the envelope sender. Called as mailq (or
// with -bp) it lists the queue and with -q it runs it, both through rundle; called as
// newaliases (or with -bi) it has nothing to do.
#include <cstdio>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/brevlin_version.h"

#include "sendmail/local_server.h"
#include "sendmail/message_text.h"
#include "sendmail/queue_commands.h"
#include "sendmail/sender_trust.h"
#include "sendmail/sendmail_options.h"
#include "sendmail/submit.h"

namespace {

// `to` is stdout for --help and stderr after a bad command line. The text is split in two so that
// kPackagedDeviceRoot can be written between the halves: the path shown is then the one
// ChooseSendmailRoot falls back on.
void PrintUsage(FILE* to) {
    std::fputs(
        "Usage: sendmail [--root DIR] [-t] [-i] [-f SENDER] [-F NAME] [-v] [--] [RECIPIENT...]\n"
        "       sendmail [--root DIR] -bp | -q | -bi\n"
        "       mailq [--root DIR]\n"
        "       newaliases\n"
        "\n"
        "Reads a message on standard input and hands it to the Brevlin mail server on this\n"
        "machine (SMTP on a loopback address), with a Received field naming your user.\n"
        "\n"
        "  -t          also send to the addresses of the To, Cc and Bcc fields; Bcc is removed\n"
        "  -i, -oi     a line \".\" alone does not end the message\n"
        "  -f SENDER   the envelope sender (default: your user name @ the server's ME); only\n"
        "              users listed in SENDMAILTRUSTEDUSERS (default root, brevlin) may name\n"
        "              another address than their own (also -r)\n"
        "  -F NAME     your full name, for the From field added when the message has none\n"
        "  -v          show the SMTP conversation on standard error\n"
        "  --root DIR  the server's device root (default: $TOLVANE_ROOT, else ",
        to);
    std::fputs(kPackagedDeviceRoot, to);
    std::fputs(
        ")\n"
        "  -bp, mailq  list the server's queue (rundle --list)\n"
        "  -q          try every queued message now (rundle --flush)\n"
        "  -bi, newaliases  nothing to do: alias files are read at every delivery\n"
        "  --help      this text\n"
        "  --version   the version\n"
        "\n"
        "Accepted and ignored: -bm, -oem, -odb, -odi and every other -oX, -U, -G, -n, -m,\n"
        "-B, -N, -R, -V, -X, -C, -L, -O, -h with their values.\n"
        "Exit status: 0 taken; 64 usage; 65 sender or message refused; 67 recipient\n"
        "refused (nothing sent); 69 the server refuses service; 74 input unreadable;\n"
        "75 try again later (server down or busy); 78 the device root is missing.\n",
        to);
}

// The calling user's name from the password database, else "uid" and the number.
std::string LocalUserName() {
    // The real user id, not the effective one, so the caller is named even if the program runs
    // with another user's rights.
    const uid_t uid = getuid();
    if (const passwd* entry = getpwuid(uid);
        entry != nullptr && entry->pw_name != nullptr && entry->pw_name[0] != 0) {
        // The entry lives in storage the C library reuses, so the name is returned as a copy. A
        // user id without an entry, say 1234, gives "uid1234".
        return entry->pw_name;
    }
    return "uid" + std::to_string(uid);
}

// stat follows symbolic links, so a link to a folder counts as one. A path that is missing or
// cannot be reached gives false.
bool IsFolder(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// Works in stages, each of which may end the program with its own exit status: options, the modes
// that send nothing, addresses, device root, message, submission. What can be judged from the
// command line alone is judged before standard input is read.
int main(int argc, char** argv) {
    SendmailOptions options;
    std::string error;
    if (ParseSendmailOptions(argc, argv, options, error) != kExitOk) {
        std::fprintf(stderr, "sendmail: %s\n", error.c_str());
        PrintUsage(stderr);
        return kExitUsage;
    }
    if (options.help) {
        PrintUsage(stdout);
        return kExitOk;
    }
    if (options.version) {
        std::puts("sendmail (Brevlin) " BREVLIN_VERSION);
        return kExitOk;
    }
    // Answered before a device root is chosen, so it works without any server installed.
    if (options.mode == SendmailMode::RebuildAliases) {
        std::puts(
            "newaliases: nothing to do: an alias is a file in the home folder named like the\n"
            "alias, read at every delivery; root, abuse, hostmaster and MAILER-DAEMON reach\n"
            "the postmaster unless such a file or a mailbox of that name exists");
        return kExitOk;
    }
    if (options.mode == SendmailMode::ListQueue || options.mode == SendmailMode::RunQueue) {
        bool named = false;
        const std::string root = ChooseSendmailRoot(options.root, named);
        const int status =
            RunRundle(OwnProgramFolder(), root,
                      options.mode == SendmailMode::ListQueue ? "--list" : "--flush", error);
        // `status` is not looked at first: coming back from RunRundle is treated as a failure,
        // with `error` as its reason.
        std::fprintf(stderr, "sendmail: %s\n", error.c_str());
        return status;
    }

    // An empty sender that was given passes, since it stands for the null sender and there is no
    // address to test.
    if (options.senderGiven && !options.sender.empty() && !UsableAddress(options.sender)) {
        std::fprintf(stderr, "sendmail: the sender '%s' is not an address\n",
                     options.sender.c_str());
        return kExitUsage;
    }
    // One bad recipient stops the whole message, so the good ones never get a copy the caller
    // believes was refused.
    for (const std::string& recipient : options.recipients) {
        if (!UsableAddress(recipient)) {
            std::fprintf(stderr, "sendmail: the recipient '%s' is not an address\n",
                         recipient.c_str());
            return kExitUsage;
        }
    }
    // With -t an empty list is still allowed here, because the header may supply recipients; it is
    // tested again once the header has been read.
    if (!options.recipientsFromHeaders && options.recipients.empty()) {
        std::fprintf(stderr, "sendmail: no recipients given (name them, or use -t)\n");
        return kExitUsage;
    }

    bool named = false;
    const std::string root = ChooseSendmailRoot(options.root, named);
    // Only a root the caller named has to exist. When the packaged default is missing,
    // FindLocalServer falls back on the built-in address and port 25.
    if (named && !IsFolder(root)) {
        std::fprintf(stderr, "sendmail: the device root '%s' is not a folder\n", root.c_str());
        return kExitConfig;
    }
    const LocalServer server = FindLocalServer(root);
    if (options.verbose) {
        std::fprintf(stderr, "sendmail: %s, port %u\n",
                     server.configPath.empty() ? "no config.txt readable, built-in defaults"
                                               : server.configPath.c_str(),
                     static_cast<unsigned>(server.port));
        for (const std::string& problem : server.problems) {
            std::fprintf(stderr, "sendmail: %s\n", problem.c_str());
        }
    }
    // The notice matters to a caller who names a sender. Others see it only with -v, so ordinary
    // mail from cron stays quiet.
    if (!server.trustNotice.empty() && (options.verbose || options.senderGiven)) {
        std::fprintf(stderr, "sendmail: warning: %s\n", server.trustNotice.c_str());
    }

    Submission submission;
    // The whole message is in memory before Submit is called, so input that fails halfway is not
    // sent in part.
    if (!ReadMessage(stdin, options.ignoreDots, submission.message)) {
        std::fprintf(stderr, "sendmail: cannot read the message from standard input\n");
        return kExitIoErr;
    }
    // Recipients from the command line come first and those of the header are appended. Duplicates
    // are not dropped here: an address named in both places is in the list twice.
    submission.recipients = options.recipients;
    if (options.recipientsFromHeaders) {
        for (const std::string& recipient : HeaderRecipients(submission.message)) {
            if (!UsableAddress(recipient)) {
                std::fprintf(stderr,
                             "sendmail: the recipient '%s' in the header is not an address\n",
                             recipient.c_str());
                // The same fault on the command line gives the usage status; here the message
                // itself is at fault, so the status is the one for bad data.
                return kExitDataErr;
            }
            submission.recipients.push_back(recipient);
        }
        // Must come after HeaderRecipients, which needs the Bcc field to find its addresses.
        // Removing it keeps those recipients hidden from the others.
        submission.message = WithoutBcc(submission.message);
        // The list includes the command line's recipients, so -t with a named recipient goes on
        // even when the header yields none.
        if (submission.recipients.empty()) {
            std::fprintf(stderr, "sendmail: no recipients in the To, Cc or Bcc fields\n");
            return kExitUsage;
        }
    }
    submission.senderGiven = options.senderGiven;
    submission.sender = options.sender;
    submission.localUser = LocalUserName();
    submission.uid = getuid();
    // An empty list is passed as null, which leaves TrustedUsers to its default. That is also the
    // case when FindLocalServer refused the configured list because of who can write config.txt.
    submission.mayChooseSender = IsTrustedUser(
        submission.localUser,
        TrustedUsers(server.trustedUsers.empty() ? nullptr : server.trustedUsers.c_str()));
    submission.fullName = options.fullName;

    std::string why;
    std::string senderNotice;
    const int status = Submit(server, submission, options.verbose, why, senderNotice);
    // Printed whether or not the submission went through: a notice about the sender does not
    // change the exit status.
    if (!senderNotice.empty())
        std::fprintf(stderr, "sendmail: warning: %s\n", senderNotice.c_str());
    if (status != kExitOk) {
        std::fprintf(stderr, "sendmail: %s\n", why.c_str());
        // Nothing is queued on this side, so after a temporary failure the caller has to keep the
        // message and send it again.
        if (status == kExitTempFail) {
            std::fprintf(stderr, "sendmail: the message was not sent; try again later\n");
        }
    }
    return status;
}
