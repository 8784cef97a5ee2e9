// HeaderSection: the header section of a message as it is stored (lines ending in CR LF),
// fed in pieces as they arrive and kept up to `limit` bytes, then split into its fields
// once, for every reader at intake that needs the whole section: the DKIM signer and
// verifier, and the author reader of DMARC (ReadMessageAuthor over Text()). The section
// ends at the first empty line (a message that starts with one has none); the bytes after
// it go to the body sink given to Feed. A section that grows past `limit` is dropped and
// TooLarge says so. Fault names the first line that is neither a field nor a fold. Belongs
// to one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One header field of a header section: its name in lower case, and where it stands
// (from the name to before its final CR LF, folds included).
struct HeaderField {
    std::string name;
    size_t start = 0, length = 0;
};

class HeaderSection {
  public:
    explicit HeaderSection(size_t limit) : limit_(limit) {}

    // The next piece; what lies past the header section goes to `body` (possibly in two
    // calls). Nothing more is kept once the section is found too large.
    void Feed(std::string_view data, const std::function<void(std::string_view)>& body);
    // The last piece has been fed: a message that is all header fields ends its header here.
    void EndOfInput();

    bool Complete() const { return complete_; }
    bool TooLarge() const { return tooLarge_; }
    // "" or "a header line has no colon", "the header section starts with a folded line".
    const std::string& Fault() const { return fault_; }
    const std::string& Text() const { return text_; }
    const std::vector<HeaderField>& Fields() const { return fields_; }
    std::string_view FieldText(const HeaderField& field) const {
        return std::string_view(text_).substr(field.start, field.length);
    }

  private:
    void Split(size_t end);

    size_t limit_;
    std::string text_;
    bool complete_ = false;
    bool tooLarge_ = false;
    std::string fault_;
    std::vector<HeaderField> fields_;
};
