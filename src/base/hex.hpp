#pragma once
// One hexadecimal digit's value, for the parsers that read escapes, ids and keys by hand.

namespace nuvrel::base {

// 0 to 15, or -1 for anything but 0-9, a-f, A-F.
constexpr int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace nuvrel::base
