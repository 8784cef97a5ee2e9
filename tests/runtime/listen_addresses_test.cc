// The LISTENADDRESS text as the listeners and rundle read it.
#include "server/runtime/listen_addresses.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using List = std::vector<std::string>;

// Null, empty and blank-only text all split to both wildcard addresses, so an unset setting means
// IPv4 and IPv6. Otherwise the pieces keep their order and lose surrounding blanks and square
// brackets, and empty pieces vanish.
TEST(ListenAddresses, SplitAndLocalForm) {
    struct Row {
        const char* text;
        List listen;  // SplitListenAddresses
        List local;   // LocalServerAddresses
    } rows[] = {
        {nullptr, {"0.0.0.0", "::"}, {"127.0.0.1", "::1"}},
        {"", {"0.0.0.0", "::"}, {"127.0.0.1", "::1"}},
        {" , ,", {"0.0.0.0", "::"}, {"127.0.0.1", "::1"}},
        {"::1", {"::1"}, {"::1"}},
        {"127.0.0.1, ::1 ,[2001:db8::1],0.0.0.0",
         {"127.0.0.1", "::1", "2001:db8::1", "0.0.0.0"},
         {"127.0.0.1", "::1", "2001:db8::1", "127.0.0.1"}},
        {"\t::\t,", {"::"}, {"::1"}},
        {" 192.0.2.5 , :: ", {"192.0.2.5", "::"}, {"192.0.2.5", "::1"}},
    };
    for (const Row& row : rows) {
        const char* name = row.text != nullptr ? row.text : "(null)";
        EXPECT_EQ(SplitListenAddresses(row.text), row.listen) << name;
        EXPECT_EQ(LocalServerAddresses(SplitListenAddresses(row.text)), row.local) << name;
    }
}

}  // namespace
