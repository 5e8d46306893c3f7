#pragma once
// What the memory text rules share: the line split that keeps line feeds, and the wipe of a
// decrypted text held in an ordinary string (the type the page functions take and give).
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace nuvrel::memory {

// Lines that keep their line feed; the last may have none.
std::vector<std::string_view> keep_lf_lines(std::string_view text);

// Wipes the whole buffer of `text` when the scope ends, whichever way it is left. Declared
// after the string it guards, so the wipe comes before the string releases its memory.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text) noexcept : text_(text) {}
    ~WipeOnExit() { base::secure_zero(text_.data(), text_.capacity()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& text_;
};

}  // namespace nuvrel::memory
