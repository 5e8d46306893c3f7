#pragma once
// Random passwords: one character of every enabled class, the rest from the pool of all of
// them, shuffled, with an optional cap on the number of symbols.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "generator/generated_value.hpp"

namespace nuvrel::generator {

class RandomDraws;

inline constexpr std::string_view kDefaultSymbols = "!@#$%^&*()-_=+[]{}|;:,.<>?/~";

struct PasswordOptions {
    std::size_t length = 0;
    bool uppercase = true;
    bool lowercase = true;
    bool numbers = true;
    bool special = false;
    bool exclude_ambiguous = false;
    bool exclude_problematic = false;
    std::optional<std::string> custom_special;
    std::optional<std::size_t> max_symbols;
};

std::expected<PasswordOptions, base::json::JsonError> read_password_options(const base::json::Value& v);

std::expected<GeneratedValue, std::string> compose_password(const PasswordOptions& options);
std::expected<GeneratedValue, std::string> compose_password(const PasswordOptions& options, RandomDraws& draws);

bool is_excluded_char(char32_t c, const PasswordOptions& options);
std::vector<char32_t> build_char_class(std::string_view source, const PasswordOptions& options);

}  // namespace nuvrel::generator
