// Finds the Authentication-Results fields of an incoming message that speak in this
// server's name (forged verdicts: only this server may say what it found), so that delivery
// leaves them out of every copy. Used on every path a message comes in by, checked or not.
//
// The header section is followed as it is written to the message file, in one pass and with
// bounded memory, however large it is: it ends at the first empty line. A field is found
// where a lenient mail client would see one: at the start of a line, and after a bare CR or
// LF inside a line; a line without a colon ends nothing. A field is in the server's name
// when its authserv-id is one of the names given to Start (ME and the host name), letter
// case and a final dot ignored; one whose authserv-id cannot be read within the first
// kIdWindow bytes counts as forged too. What is left out is whole stored lines: the line a
// forged field starts in and every folded line after it. One object per SMTP session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

class ForgedVerdictWatch {
  public:
    static constexpr size_t kIdWindow = 4096;

    // A new message whose header section starts at `offset` in the message file, for a
    // server called by `names`.
    void Start(uint64_t offset, const std::vector<std::string>& names);
    // The next bytes as they are written to the file (CR LF line ends).
    void Feed(const char* data, size_t length);
    // The forged fields' ranges of the file, in order, adjacent ones joined. May be called
    // more than once; Feed after it is ignored.
    const std::vector<platform::CopyRange>& Finish();

  private:
    void Byte(char c);
    void OpenStoredField(uint64_t start);
    void BeginLogicalField();
    void EndLogicalField();
    // Judges the logical field gathered in prefix_ (`truncated`: it is longer).
    void Decide(bool truncated);
    void EndStoredField(uint64_t end);

    std::vector<std::string> names_;  // normal forms (NormalAuthservId)
    std::vector<platform::CopyRange> ranges_;
    uint64_t position_ = 0;  // the file offset of the next byte
    bool inHeader_ = false;
    bool atLineStart_ = true;    // at the start of a stored line (after CR LF)
    bool pendingCr_ = false;     // the last byte was a CR whose LF may follow
    bool crStartsLine_ = false;  // ... and it was the first byte of its stored line
    bool afterBreak_ = false;    // just after a bare CR or LF inside a line
    bool haveField_ = false;     // a stored field (a line and its folded lines) is open
    uint64_t fieldStart_ = 0;    // where it starts in the file
    bool fieldForged_ = false;   // one of its logical fields is forged
    bool collecting_ = false;    // the logical field's start is still being gathered
    std::string prefix_;         // ... up to kIdWindow bytes of it
};

// `id` as compared with the server's names: lower case, without white space at its ends
// and without final dots.
std::string NormalAuthservId(std::string_view id);
