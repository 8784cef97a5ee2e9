// SpoolFile: the file that holds one message while it is received or composed. It gets a
// name that is unique within the run of the server, is written line by line, is handed to
// delivery by name (delivery copies it while it is still open), and is deleted when the
// object ends. The file name is also the name the message keeps in every mailbox and in
// the queue, so a repeated name would overwrite stored mail; see CreateUnique.
// Written bytes are gathered in memory and reach the file in pieces of 64 KB, at Flush and
// at Close, so a message costs a few writes instead of two per line; whoever hands the
// file to a reader by name calls Flush first.
// A SpoolFile belongs to one thread; CreateUnique may run on many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/file.h"

#include "common/outcome.h"

class SpoolFile {
  public:
    // The file part of a name: "%08x-%04d%02d%02d-%02d%02d%02d-%03d.txt".
    static constexpr size_t kFilePartLength = 32;

    SpoolFile();
    // Closes and deletes the file.
    virtual ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // Removes a file this object still holds, then creates a new, empty file in `folder`
    // (a path of the store, platform/store_path.h, ending with a separator) named folder +
    // calling thread's id (8 hex
    // digits) + local date and time to the millisecond + ".txt". No name is handed out
    // twice in one run: a second name in the same millisecond on the same thread waits for
    // the next millisecond, and an existing file of that name is never replaced (the next
    // millisecond is taken). The file holds an exclusive flock while it is open, so the
    // cleanup round leaves it alone. A permanent failure ("path not usable") for a null
    // folder or one that does not lie below the root; for a failed creation the failure of
    // its errno as WriteFailure gives it. The object then holds no name, so it never deletes
    // a file it did not create.
    Outcome CreateUnique(const char* folder);

    // Takes every byte of the text for the file. The byte count; 0 for null or empty text
    // or no open file. A failed write (of a full buffer) or no memory closes the file and
    // gives 0, so later writes give 0 too; WriteFailure then says why.
    size_t Write(const char* text);
    // As Write(text), for `length` bytes that may hold NUL bytes (message data as received).
    size_t Write(const char* data, size_t length);

    // Writes the text and CR LF: its length + 2 (2 for an empty text); 0 for null, for no
    // open file or when a write fails (the file is then closed).
    size_t WriteLine(const char* text);

    // Writes the gathered bytes to the file. Succeeds when the file is open and holds every
    // byte taken so far; a failed write closes the file and gives WriteFailure, no open
    // file a permanent failure.
    Outcome Flush();

    // The bytes taken so far, flushed or not (low 32 bits); 0 when no file is open or the
    // file's size cannot be read.
    uint32_t Size() const;

    // The full name (the folder as given, then the file part); "" when none. Valid until
    // CreateUnique or Remove.
    const char* Name() const { return name_.c_str(); }

    bool IsOpen() const { return file_.IsOpen(); }

    // Why the write that closed the file failed, in the system's words: temporary with
    // reply code 452 when storage or inodes ran out, else temporary with 451. Success when
    // none failed since CreateUnique.
    Outcome WriteFailure() const;

    // Flushes and closes the file if one is open; the name stays.
    void Close();

    // Closes the file without flushing, deletes it and forgets the name.
    void Remove();

    // Composes a name: folder + file part.
    static std::string ComposeName(const char* folder, uint32_t threadId,
                                   const platform::LocalTime& time);

  private:
    // Closes the file and drops what is gathered, unwritten.
    void Discard();

    platform::File file_;
    // Bytes taken but not yet written; at most kFlushSize before a write empties it.
    std::string pending_;
    std::string name_;
    int writeError_ = 0;
};
