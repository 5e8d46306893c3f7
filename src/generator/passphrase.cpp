/*
 * Draws words from the chosen list and joins them with the separator into one secret, with its
 * entropy in bits. Options come from JSON through a field table, and their word count is clamped
 * only when composing. Until they are joined, the words lie in ordinary strings, so each way out
 * of the composing function after the first draw has to wipe them.
 */
#include "generator/passphrase.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "base/expected.hpp"
#include "base/json_fields.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "generator/draws.hpp"
#include "generator/word_lists.hpp"

namespace nuvrel::generator {
namespace {

std::span<const std::string_view> words_of(PassphraseWordList l) {
    if (l == PassphraseWordList::Bip39) return bip39_words();
    return eff_words();
}

// Upper-cases the first character only (Unicode mapping).
std::string capitalized(std::string_view w) {
    // i moves past the whole first character, which may be several bytes long. If none can be
    // read, as in an empty word, the text comes back unchanged.
    std::size_t i = 0;
    if (!base::utf8::next(w, i)) return std::string(w);
    return base::utf8::to_upper(w.substr(0, i)) + std::string(w.substr(i));
}

std::expected<PassphraseWordList, base::json::JsonError> read_word_list(const base::json::Value& v) {
    auto k = base::json::read_variant(v, {"eff", "bip39"});
    NUVREL_CHECK(k);
    return *k == 0 ? PassphraseWordList::Eff : PassphraseWordList::Bip39;
}

// Fields marked Optional keep the struct's defaults when they are absent; word_count is the one
// listed without that mark.
constexpr base::json::Record kPassphraseOptions{
    "struct PassphraseOptions",
    base::json::kObjectOnly,
    base::json::field("word_count", &PassphraseOptions::word_count),
    base::json::field("separator", &PassphraseOptions::separator, base::json::Presence::Optional),
    base::json::field("capitalize", &PassphraseOptions::capitalize, base::json::Presence::Optional),
    base::json::field("include_number", &PassphraseOptions::include_number, base::json::Presence::Optional),
    base::json::field("word_list", &PassphraseOptions::word_list, base::json::Presence::Optional,
                      base::json::reading(read_word_list)),
};

}  // namespace

std::expected<PassphraseOptions, base::json::JsonError> read_passphrase_options(const base::json::Value& v) {
    return kPassphraseOptions.read(v);
}

std::expected<GeneratedValue, std::string> compose_passphrase(const PassphraseOptions& o) {
    RandomDraws draws;
    return compose_passphrase(o, draws);
}

std::expected<GeneratedValue, std::string> compose_passphrase(const PassphraseOptions& o, RandomDraws& draws) {
    const std::size_t n = std::clamp<std::size_t>(o.word_count, 3, 12);
    const auto list = words_of(o.word_list);
    std::vector<std::string> words;
    // Room for all the words up front: growing the vector would move short strings and leave their
    // characters behind in freed memory that wipe cannot reach.
    words.reserve(n);
    auto wipe = [&words] {
        for (auto& w : words) base::secure_zero(w.data(), w.size());
    };
    for (std::size_t k = 0; k < n; ++k) {
        auto idx = draws.pick_random_word_index(list.size());
        // The comma runs wipe before the error is returned, so the words drawn so far do not stay
        // in memory.
        if (!idx) return wipe(), std::unexpected(idx.error());
        words.push_back(o.capitalize ? capitalized(list[*idx]) : std::string(list[*idx]));
    }
    // A word from the EFF list of 7776 is worth about 12.92 bits and one from the BIP39 list of
    // 2048 exactly 11, so four EFF words give about 51.7. Capitals and separator add nothing,
    // being fixed by the options.
    double bits = std::log2(static_cast<double>(list.size())) * static_cast<double>(n);
    if (o.include_number) {
        auto w = draws.pick_random_word_index(n);
        if (!w) return wipe(), std::unexpected(w.error());
        auto d = draws.below_u32(10);
        if (!d) return wipe(), std::unexpected(d.error());
        // The digit goes at the end of one randomly drawn word. Only the digit's own 10 choices
        // are added to the bits, not the choice of word.
        words[*w].push_back(static_cast<char>('0' + *d));
        bits += std::log2(10.0);
    }
    base::SecretString value;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (k) value.append(o.separator);
        value.append(words[k]);
    }
    wipe();
    return make_generated(std::move(value), bits);
}

}  // namespace nuvrel::generator
