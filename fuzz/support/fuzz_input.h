// FuzzInput: a cursor over one fuzz input that the targets cut into the pieces they feed to
// the code under test (a length byte, a line, a part up to a marker, the rest). Reading past
// the end gives zeros and empty pieces, so every input is usable. The pieces point into the
// input and stay valid for the one run. Single thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size)
        : text_(reinterpret_cast<const char*>(data), size) {}

    bool Empty() const { return text_.empty(); }
    size_t Left() const { return text_.size(); }

    // The next byte, or 0 at the end.
    uint8_t Byte() {
        if (text_.empty()) return 0;
        const auto value = static_cast<uint8_t>(text_.front());
        text_.remove_prefix(1);
        return value;
    }

    // At most `count` bytes.
    std::string_view Bytes(size_t count) {
        const std::string_view piece = text_.substr(0, count);
        text_.remove_prefix(piece.size());
        return piece;
    }

    // The text up to `marker` (which is consumed but not returned), or the rest.
    std::string_view UpTo(std::string_view marker) {
        const size_t at = text_.find(marker);
        if (at == std::string_view::npos) return Rest();
        const std::string_view piece = text_.substr(0, at);
        text_.remove_prefix(at + marker.size());
        return piece;
    }

    // The next line without its LF (a CR before it is kept), or the rest.
    std::string_view Line() { return UpTo("\n"); }

    std::string_view Rest() {
        const std::string_view piece = text_;
        text_ = {};
        return piece;
    }

  private:
    std::string_view text_;
};
