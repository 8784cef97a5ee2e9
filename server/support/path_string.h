// PathString: a path in the device's system form ("\tolvane\local\bob\") together with
// its host form below the device root, mapped on first use and cached. The mapping is the
// check that a path is usable at all: it fails for a path that would leave the root ("."
// or ".." components), an empty inner component, or more than platform::kMaxSystemPath
// characters.
// Belongs to one thread.
#pragma once

class PathString {
  public:
    PathString() = default;
    // As SetNarrow; a failure leaves the object empty.
    explicit PathString(const char* text);
    virtual ~PathString();
    PathString(const PathString&) = delete;
    PathString& operator=(const PathString&) = delete;

    // Releases both forms and keeps a copy of `text`. False for null or when memory is
    // short (the object is then empty).
    bool SetNarrow(const char* text);

    // The system-form text; "" (never null) when none is held.
    const char* Narrow() const;

    // The host path of the text, mapped below the device root and cached until the text
    // changes; "" (never null) when nothing is held, the mapping fails or memory is short.
    // The pointer stays valid until the next SetNarrow, Clear or destruction.
    const char* Wide();

    // True when a text is held and maps to a host path.
    bool IsMappable() { return Wide()[0] != '\0'; }

    // Releases both forms.
    void Clear();

  private:
    char* narrow_ = nullptr;  // owned (StrDup)
    char* host_ = nullptr;    // owned (StrDup); cache of narrow_'s mapping
};
