#pragma once
// The two published passphrase word lists, word for word in their published order
// (generated from Debian's packages by tools/gen_wordlists.py).
#include <span>
#include <string_view>

namespace nuvrel::generator {

// Views into one read-only text per list, made on first use: tables of views in the program
// would have every page of them relocated at each start.
std::span<const std::string_view, 7776> eff_words();
std::span<const std::string_view, 2048> bip39_words();

namespace detail {
// One word a line, each line ended.
extern const char kEffText[];
extern const char kBip39Text[];
}  // namespace detail

}  // namespace nuvrel::generator
