/*
 * Cuts each embedded word list into views on first use and keeps the table for the rest of the
 * run.
 */
#include "generator/word_lists.hpp"

#include <array>
#include <cstddef>

namespace nuvrel::generator {
namespace {

// Takes the first N lines; a shorter text would leave empty words at the end. The views point into
// text, which must outlive them.
template <std::size_t N>
std::array<std::string_view, N> cut_lines(const char* text) {
    std::array<std::string_view, N> words;
    std::string_view rest(text);
    for (auto& w : words) {
        const auto end = rest.find('\n');
        w = rest.substr(0, end);
        rest.remove_prefix(end + 1);
    }
    return words;
}

}  // namespace

std::span<const std::string_view, 7776> eff_words() {
    static const auto words = cut_lines<7776>(detail::kEffText);
    return words;
}

std::span<const std::string_view, 2048> bip39_words() {
    static const auto words = cut_lines<2048>(detail::kBip39Text);
    return words;
}

}  // namespace nuvrel::generator
