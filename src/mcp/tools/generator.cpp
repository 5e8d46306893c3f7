// Passwords, passphrases, PINs and UUIDs made in this process; nothing goes to the local API.
#include <fmt/format.h>

#include <algorithm>

#include "base/expected.hpp"
#include "generator/bulk.hpp"
#include "generator/memorable.hpp"
#include "generator/passphrase.hpp"
#include "generator/password.hpp"
#include "generator/strength.hpp"
#include "mcp/tool_kit.hpp"

namespace nuvrel::mcp {
namespace {

using nlohmann::ordered_json;

// Shared by the rows of generate_password and generate_bulk. The words must match the type names
// that both handlers compare against.
constexpr const char* kGenType = "Generation type: password, passphrase, memorable, pin, uuid";

// The check stands before *g because only a successful result may be dereferenced. The reply is
// the generator's own JSON text, parsed.
Outcome generated(std::expected<generator::GeneratedValue, std::string> g) {
    NUVREL_CHECK(g);
    return ordered_json::parse(generator::to_json_text(*g));
}

// Used for single and bulk passwords alike, so a change here alters both. Options not set keep
// their defaults.
generator::PasswordOptions password_options(std::size_t length) {
    generator::PasswordOptions o;
    o.length = length;
    o.special = true;
    return o;
}

// The caller chooses words, separator and list; capitals without an added number are fixed for
// single and bulk passphrases.
generator::PassphraseOptions passphrase_options(std::size_t words, std::string separator, bool bip39) {
    generator::PassphraseOptions o;
    o.word_count = words;
    o.separator = std::move(separator);
    o.capitalize = true;
    o.include_number = false;
    o.word_list = bip39 ? generator::PassphraseWordList::Bip39 : generator::PassphraseWordList::Eff;
    return o;
}

// A pin defaults to 6 digits, a passphrase to 5 words and a password to 20 characters. The
// password line at the end also takes every type that no branch matched, so this tool never
// refuses a type.
Outcome generate_password(const ToolCall& t) {
    const auto& args = t.args;
    const auto type = text(args, "type").value_or("password");
    if (type == "pin") return generated(generator::compose_pin(count(args, "length").value_or(6)));
    if (type == "uuid") {
        auto u = generator::generate_uuid_v4();
        NUVREL_CHECK(u);
        return ordered_json{{"value", *u}};
    }
    if (type == "memorable") {
        generator::MemorableOptions o;
        // text returns an optional, and an empty one never equals a string, so absence means
        // Pronounceable.
        o.style = text(args, "style") == "pattern" ? generator::MemorableStyle::Pattern
                                                   : generator::MemorableStyle::Pronounceable;
        // Here "length" sets the number of syllables; the option is touched only when the argument
        // is a non-negative integer.
        if (auto n = count(args, "length")) o.syllable_count = *n;
        if (auto n = count(args, "word_count")) o.word_count = *n;
        return generated(generator::compose_memorable(o));
    }
    if (type == "passphrase")
        return generated(generator::compose_passphrase(passphrase_options(count(args, "word_count").value_or(5),
                                                                          text(args, "separator").value_or("-"),
                                                                          text(args, "word_list") == "bip39")));
    return generated(generator::compose_password(password_options(count(args, "length").value_or(20))));
}

// An empty password is still evaluated; only a missing or non-string one is refused.
Outcome check_password_strength(const ToolCall& t) {
    auto p = text(t.args, "password");
    if (!p) return std::unexpected("Missing 'password' parameter");
    return ordered_json::parse(generator::to_json_text(generator::estimate_password_strength(*p)));
}

// Gives plain strings in an array, and stops at the first failure without returning the items made
// so far.
Outcome generate_bulk(const ToolCall& t) {
    const auto& args = t.args;
    const auto type = text(args, "type");
    if (!type) return std::unexpected("Missing 'type' parameter");
    std::uint64_t n = count(args, "count").value_or(10);
    // Bounds the work of one call: 0 is raised to 1 and 2000 lowered to 1000.
    n = std::clamp<std::uint64_t>(n, 1, 1000);
    const auto length = count(args, "length").value_or(20);
    const auto words = count(args, "word_count").value_or(5);
    // Lets the else branch in the loop stand for "passphrase" alone; a new type must be added both
    // here and there.
    if (*type != "pin" && *type != "uuid" && *type != "password" && *type != "memorable" && *type != "passphrase")
        return std::unexpected(fmt::format("Unknown type: {}", *type));
    ordered_json out = ordered_json::array();
    for (std::uint64_t i = 0; i < n; ++i) {
        // Starts as an error only to have a state; every path that reaches the check below assigns
        // it first.
        std::expected<generator::GeneratedValue, std::string> g = std::unexpected(std::string());
        if (*type == "uuid") {
            auto u = generator::generate_uuid_v4();
            NUVREL_CHECK(u);
            out.push_back(*u);
            // The UUID is already in the list, and g still holds the filler error, so the check
            // below must be skipped.
            continue;
        }
        if (*type == "pin") {
            g = generator::compose_pin(length);
        } else if (*type == "password") {
            g = generator::compose_password(password_options(length));
        } else if (*type == "memorable") {
            generator::MemorableOptions o;
            // Fixed at 4 syllables and 2 words, whatever length or word_count the client sends.
            o.syllable_count = 4;
            o.word_count = 2;
            g = generator::compose_memorable(o);
        } else {
            // Separator and word list are fixed for bulk use; only the word count comes from the
            // client.
            g = generator::compose_passphrase(passphrase_options(words, "-", false));
        }
        NUVREL_CHECK(g);
        // The characters are copied, since g is gone at the end of this turn.
        out.push_back(std::string(g->value.view()));
    }
    return out;
}

}  // namespace

// Ties each handler above to its name and schema. The property names must be the keys that the
// handler reads, as nothing else connects the two.
void add_generator_tools(ToolTable& table) {
    ordered_json gen_type = prop("string", kGenType);
    // This only informs the client. The default that takes effect is the value_or in
    // generate_password, so the two must stay equal.
    gen_type["default"] = "password";
    // The ranges in these texts are for the reader; the handler hands the numbers to the
    // generators unchanged.
    table.add({"generate_password", "Generate a password, passphrase, memorable password, PIN, or UUID",
               input_schema({{"type", gen_type},
                             {"length", prop("number", "Password length (4-128) or PIN digits (4-12)")},
                             {"word_count", prop("number", "Passphrase word count (3-12)")},
                             {"separator", prop("string", "Passphrase separator (default: -)")},
                             {"word_list", prop("string", "Passphrase word list: eff or bip39")},
                             {"style", prop("string", "Memorable style: pronounceable or pattern")}}),
               generate_password, Listed::Always});
    table.add({"check_password_strength",
               "Check the strength of a password \u2014 returns score, entropy, crack time, and suggestions",
               input_schema({{"password", prop("string", "The password to evaluate"), true}}), check_password_strength,
               Listed::Always});
    table.add({"generate_bulk", "Generate multiple passwords/passphrases/PINs/UUIDs at once",
               input_schema({{"type", prop("string", kGenType), true},
                             {"count", prop("number", "How many to generate (1-1000)"), true},
                             {"length", prop("number", "Password length or PIN digits")},
                             {"word_count", prop("number", "Passphrase word count")}}),
               generate_bulk, Listed::Always});
}

}  // namespace nuvrel::mcp
