#include "server/mailauth/public_suffix.h"

#include <libpsl.h>

#include "common/ascii_case.h"

#include "server/mailauth/dkim_text.h"

namespace {

// The newest of the system's list (psl_dist_filename(): Debian's public_suffix_list.dafsa)
// and the one built into libpsl; kept for the life of the process.
const psl_ctx_t* List() {
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return list;
}

}  // namespace

std::string OrganizationalDomain(std::string_view domain) {
    std::string name = LowerAscii(domain);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return "";
    const psl_ctx_t* context = List();
    if (context == nullptr) return name;
    const char* registrable = psl_registrable_domain(context, name.c_str());
    return registrable != nullptr ? std::string(registrable) : name;
}
