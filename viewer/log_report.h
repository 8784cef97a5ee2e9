// The viewer's two commands over log files: --trace (every line of one message, with its
// conversation and bounces, or of every message of an address) and --summary (a day's
// counts). The files are the viewer's own log files ("INF:<22>Dec 16 ..."), syslog files in
// the same line form without the priority (rsyslog's mail.log) or journalctl's output
// (ParseLogLine reads them all); "-" is standard input. Both commands read their files as
// streams, line by line, each line cut at kKeptLineBytes (line_reader.h), so a file of any
// size, or a line of any length, takes bounded memory. Main thread only.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Reads `files` in the order given; prints to `out` every line of the message or
// conversation id, or of the address, `wanted` names, as it stands in its file (a cut line
// with its marker, ShownLine), in order. The files are read until a reading finds no new
// link (TraceSelection), usually twice; a stream such as standard input is first copied to
// an unnamed temporary file. Returns 0 when lines were printed, 1 when none matched, 2 when
// a file could not be read (named on `err`).
int TraceCommand(const std::string& wanted, const std::vector<std::string>& files, FILE* out,
                 FILE* err);

// Reads `files` and prints the summary of the lines of `day` ("YYYY-MM-DD"; a line without a
// year in its time stamp counts when month and day agree), or of every line when `day` is
// empty, reading each file once. A printed value is cut after 200 bytes ("..."), control
// bytes shown as "?"; each table tells at most 20000 values apart and counts the rest as
// "(others, not told apart)". Returns 0, or 2 when a file could not be read or `day` is not
// a date.
int SummaryCommand(const std::string& day, const std::vector<std::string>& files, FILE* out,
                   FILE* err);
