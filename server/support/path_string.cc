/*
 * Holds a path text and its host mapping as heap copies that are freed together, so a cached
 * mapping never outlives the text it was made from.
 */
#include "server/support/path_string.h"

#include <string>

#include "platform/device_root.h"

#include "common/string_routines.h"

PathString::PathString(const char* text) { SetNarrow(text); }

PathString::~PathString() { Clear(); }

bool PathString::SetNarrow(const char* text) {
    Clear();
    if (text == nullptr) return false;
    narrow_ = StrDup(text);
    return narrow_ != nullptr;
}

const char* PathString::Narrow() const { return narrow_ != nullptr ? narrow_ : ""; }

const char* PathString::Wide() {
    if (host_ != nullptr) return host_;
    if (narrow_ == nullptr) return "";
    std::string host;
    // A failed mapping is not cached, so the next call tries it again.
    if (!platform::HostPath(narrow_, host)) return "";
    host_ = StrDup(host.c_str());
    return host_ != nullptr ? host_ : "";
}

void PathString::Clear() {
    StrFree(narrow_);
    StrFree(host_);
    narrow_ = nullptr;
    host_ = nullptr;
}
