// The id of one conversation, at the start of every log line about it: the protocol's letter
// ("S" for SMTP, "P" for POP3) and 8 upper-case hex digits, such as "S00A3F21C". No two
// conversations of a running server share one (until 2^32 of them), and ids of another run
// are unlikely to repeat (they start from the time and process of the run). Thread safe.
#pragma once

#include <cstdint>

// Room for an id and its NUL.
inline constexpr int kConversationIdSize = 10;

// The next id of kind `letter` into `out`.
void NewConversationId(char letter, char (&out)[kConversationIdSize]);

// The id of number `count` of a run that started at `seed` (the part of NewConversationId
// that tests can see): distinct counts give distinct ids.
void FormatConversationId(char letter, uint32_t seed, uint32_t count,
                          char (&out)[kConversationIdSize]);
