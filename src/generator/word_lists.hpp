#pragma once
// The two published passphrase word lists, word for word in their published order
// (generated from Debian's packages by tools/gen_wordlists.py).
#include <array>
#include <string_view>

namespace nuvrel::generator {

extern const std::array<std::string_view, 7776> kEffWords;
extern const std::array<std::string_view, 2048> kBip39Words;

}  // namespace nuvrel::generator
