// Text that came from outside (a remote server's reply, a queue file) made safe to keep on
// one line of a key/value file, the log or an administrator's terminal. Pure function.
#pragma once

#include <string>
#include <string_view>

// `text` with every byte outside printable ASCII (32..126) shown as "?": CR, LF, TAB and the
// other control bytes, DEL, and every byte from 128 up (the C1 controls of 8-bit terminals
// and the bytes of UTF-8 sequences, which a reply may not carry without SMTPUTF8).
std::string PrintableLine(std::string_view text);
