/*
 * Declares the passphrase options, their JSON reader and the compose functions, one of which lets
 * the caller supply the random draws.
 */
#pragma once
// Passphrases of 3 to 12 words from one of the two published lists.
#include <cstddef>
#include <expected>
#include <string>

#include "base/json.hpp"
#include "generator/generated_value.hpp"

namespace nuvrel::generator {

class RandomDraws;

enum class PassphraseWordList { Eff, Bip39 };

struct PassphraseOptions {
    // Not checked on reading: compose_passphrase moves it into 3 to 12, so the 0 here would give
    // three words.
    std::size_t word_count = 0;
    std::string separator = "-";
    bool capitalize = false;
    bool include_number = false;
    PassphraseWordList word_list = PassphraseWordList::Eff;
};

std::expected<PassphraseOptions, base::json::JsonError> read_passphrase_options(const base::json::Value& v);

std::expected<GeneratedValue, std::string> compose_passphrase(const PassphraseOptions& options);
std::expected<GeneratedValue, std::string> compose_passphrase(const PassphraseOptions& options, RandomDraws& draws);

}  // namespace nuvrel::generator
