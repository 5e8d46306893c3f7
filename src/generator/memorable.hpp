/*
 * Declares the options, JSON readers and compose functions for memorable passwords and PINs. The
 * usual path is to read the options, then compose from them.
 */
#pragma once
// Passwords meant to be remembered (pronounceable syllables or capitalised words with joints)
// and numeric PINs.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "generator/generated_value.hpp"

namespace nuvrel::generator {

// The overloads take it by reference only, so this declaration is enough and draws.hpp stays out
// of the header.
class RandomDraws;

enum class MemorableStyle { Pronounceable, Pattern };

struct MemorableOptions {
    MemorableStyle style = MemorableStyle::Pronounceable;
    // An empty count lets compose_memorable choose its default; the count belonging to the other
    // style is ignored.
    std::optional<std::size_t> syllable_count;
    std::optional<std::size_t> word_count;
};

struct PinOptions {
    std::size_t length = 0;
};

std::expected<MemorableOptions, base::json::JsonError> read_memorable_options(const base::json::Value& v);
std::expected<PinOptions, base::json::JsonError> read_pin_options(const base::json::Value& v);

std::expected<GeneratedValue, std::string> compose_memorable(const MemorableOptions& options);
std::expected<GeneratedValue, std::string> compose_memorable(const MemorableOptions& options, RandomDraws& draws);
std::expected<GeneratedValue, std::string> compose_pin(std::size_t length);
std::expected<GeneratedValue, std::string> compose_pin(std::size_t length, RandomDraws& draws);

}  // namespace nuvrel::generator
