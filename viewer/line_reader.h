// LineReader: the lines of an open file, read in blocks, for the commands that go through
// log files of any size. Each line is given with at most kKeptLineBytes of its text; the
// rest of a longer line is read past and only counted, so that neither a large file nor one
// huge line is ever held whole. A line ends at LF (a CR before it is no part of the line);
// the last line needs none. The reader does not own the descriptor. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// How much of a line the commands keep, parse and print.
inline constexpr size_t kKeptLineBytes = 4096;

struct ReadLine {
    std::string_view text;  // the kept start of the line (valid until the next Next)
    uint64_t length = 0;    // the whole line's length in bytes, without its line end
    bool Cut() const { return length > text.size(); }
};

class LineReader {
  public:
    explicit LineReader(int fd);

    // The next line; false at the end of the file or after a read error (Error()).
    bool Next(ReadLine* line);
    // The errno of a failed read, 0 when none failed.
    int Error() const { return error_; }

  private:
    bool Fill();

    int fd_;
    std::vector<char> block_;
    size_t start_ = 0;
    size_t end_ = 0;
    bool atEnd_ = false;
    int error_ = 0;
    std::string kept_;
};

// The line as the commands print it: the kept text, and for a cut line the marker
// " [cut: 4096 of N bytes shown]".
std::string ShownLine(const ReadLine& line);
