/*
 * Writes a status letter to the local postmaster account and delivers it. SendPostmasterLetter
 * makes a spool file in the temporary folder, has WriteLetter fill it with the settings, the free
 * storage and memory and the accepted domains, then flushes it and hands its name to
 * DeliverMessage. The results of single writes are not looked at; the flush decides whether the
 * letter goes out. The caller is told nothing of a failure, and the spool file is removed on every
 * path once it has been created.
 */
#include "server/core/postmaster_letter.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/device_root.h"

#include "common/key_value_file.h"

#include "server/log/syslog_client.h"
#include "server/support/spool_file.h"
#include "server/support/storage_checks.h"
#include "server/support/time_value.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/delivery/deliver_message.h"

namespace {

// The build date the letter has always shown.
constexpr char kBuildDate[] = "Sep 11 2005";

// Keys and values of this length or more are not printed; the counter then stays.
constexpr size_t kMaxPrintedField = 255;

// Writes one formatted piece. The piece is formatted whole whatever its length, so that
// a long ME setting is never cut in the middle of the header.
void WriteFormatted(SpoolFile& letter, const char* format, ...) {
    // Formats twice: the first pass only measures, the second fills a buffer of that size. A
    // va_list that vsnprintf has walked cannot be used again, so the measuring pass gets a copy.
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A negative length means the format could not be processed; the piece is then left out.
    // Otherwise the buffer has one extra byte for the terminator, which the resize drops again: "
    // 00:key too long.\r\n" is 19 characters, formatted into 20.
    if (length >= 0) {
        std::string text(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(length));
        letter.Write(text.c_str());
    }
    va_end(args);
}

// One line per entry: " %02d:key: value", numbered by the entries printed in full. Only the
// settings are held to kMaxPrintedField; the accepted domains are always printed whole.
enum class FieldLimit { Settings, None };

void WriteTable(SpoolFile& letter, const KeyValueTable& table, FieldLimit limit) {
    int counter = 0;
    const bool limited = limit == FieldLimit::Settings;
    for (const char* entry = table.First(); entry != nullptr; entry = table.Next(entry)) {
        const char* value = KeyValueTable::ValueOf(entry);
        // A key of 254 characters is printed, one of 255 is replaced by the notice. The key is
        // tested first, so an entry too long in both parts is reported for its key. As the counter
        // stays, a notice shares its number with the next printed entry: " 00:A: 1", " 01:key too
        // long.", " 01:B: 2".
        if (limited && std::strlen(entry) >= kMaxPrintedField) {
            WriteFormatted(letter, " %02d:key too long.\r\n", counter);
        } else if (limited && std::strlen(value) >= kMaxPrintedField) {
            WriteFormatted(letter, " %02d:value too long.\r\n", counter);
        } else {
            WriteFormatted(letter, " %02d:%s: %s\r\n", counter, entry, value);
            ++counter;
        }
    }
}

void WriteLetter(SpoolFile& letter) {
    // Points into the current configuration, which therefore must not be replaced while the letter
    // is being written.
    const char* me = CurrentConfig().me.c_str();
    TimeValue now;
    // The empty return path is the null sender of mail, which keeps failure notices from being
    // sent back. The blank line at the end closes the header.
    WriteFormatted(letter,
                   "Return-Path: <>\r\nDate: %s\r\nFrom: MAILER-DAEMON@%s\r\nTo: %s\r\n"
                   "Subject: good morning.\r\n\r\n",
                   now.FormatLocal(), me, "Postmaster");
    WriteFormatted(letter,
                   "%s\r\n\r\nDear postmaster,\r\n\r\nGood morning.\r\n"
                   "I am brevlin the MAILER-DAEMON.\r\n\r\n"
                   "Now I'll give you my current config value.\r\n"
                   "If all characters are capital letters, It might be default value.\r\n"
                   "Please check it.\r\n\r\nYours truly,\r\n\r\n"
                   "Brevlin MAILER-DAEMON@%s (build at %s)\r\n\r\n",
                   now.FormatLocal(), me, kBuildDate);

    letter.Write("CONFIG STATUS--------------------------\r\n");
    WriteTable(letter, Settings(), FieldLimit::Settings);

    letter.Write("MEMORY STATUS--------------------------\r\n");
    const uint32_t storageMark = CurrentConfig().storageWatermark;
    const uint32_t memoryMark = CurrentConfig().memoryWatermark;
    // Both variables go into the checks holding the watermark and are printed afterwards as the
    // available amount, so the marks are kept in constants of their own.
    uint32_t storage = storageMark;
    uint32_t memory = memoryMark;
    CheckFreeStorage(CurrentConfig().homeDir.c_str(), storage);
    CheckFreeMemory(memory);
    // The division drops the remainder: 1500 is shown as 1 KB, anything below 1024 as 0.
    WriteFormatted(letter,
                   " StrageAvail:%u(KB), W-Mark:%u(KB)\r\n MemoryAvali:%u(KB), W-Mark:%u(KB)\r\n",
                   storage / 1024, storageMark / 1024, memory / 1024, memoryMark / 1024);

    letter.Write("RCPTHOSTS------------------------------\r\n");
    // Only adds the warning; the table call below still runs and prints no lines for an empty
    // table.
    if (RcptHosts().IsEmpty()) {
        letter.Write(
            " ======================\r\n WARNING! NO RECIPIENT.\r\n"
            " ======================\r\n");
    }
    WriteTable(letter, RcptHosts(), FieldLimit::None);
}

}  // namespace

void SendPostmasterLetter() {
    SpoolFile letter;
    if (letter.CreateUnique(CurrentConfig().tmpDir.c_str()).Failed()) {
        return;
    }
    WriteLetter(letter);
    // DeliverMessage gets the file's name, not this object, so the text must have left the buffer
    // before delivery starts.
    if (letter.Flush().Failed()) {
        ServerLog().Log("failed create mail to postmaster. you must check storage.",
                        kSeverityWarning);
        letter.Remove();
        return;
    }

    const std::string spoolName = letter.Name();
    const char* name = spoolName.c_str();
    KeyValueFile localRecipients;
    KeyValueFile remoteRecipients;
    // The one recipient is a local key with an empty value; the remote list stays empty, so the
    // letter is addressed to nobody outside.
    if (!localRecipients.Set("postmaster", "")) {
        ServerLog().Log("failed create mail to postmaster. you must check memory.",
                        kSeverityWarning);
    } else if (DeliverMessage(name, localRecipients, remoteRecipients, ServerLog()).Failed()) {
        ServerLog().Log("failed create mail to postmaster. you must check postmaster account.",
                        kSeverityWarning);
    }
    // Reached whether delivery worked or not, so a letter that failed is not kept for another try.
    letter.Remove();
}
