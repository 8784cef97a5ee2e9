// Organisational domains (RFC 7489 3.2): the registrable domain of a name by the public
// suffix list the system carries (Debian's publicsuffix package), read with libpsl once and
// then shared by all threads.
#pragma once

#include <string>
#include <string_view>

// The organisational domain of `domain` in lower case: the public suffix the name ends in
// and one label more ("mail.example.co.uk" -> "example.co.uk"); the name itself when it is
// no longer than that or a public suffix itself; "" for an empty name.
std::string OrganizationalDomain(std::string_view domain);
