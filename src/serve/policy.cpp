/*
 * Turns a TOML policy into rules and decides requests by them. Loading goes from the file's bytes
 * through the UTF-8 check and the parser to one Rule per element of `rule`; the first error ends
 * it with a message, so a half-read policy is never returned. A request is allowed when a single
 * rule fits its client, its action and its target, and denied otherwise. Clients' names are
 * counted by a function of the caller, so this code keeps no state of its own.
 */
#include "serve/policy.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <optional>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace nuvrel::serve {
namespace {

using Fail = std::unexpected<std::string>;

// How the deserializer names a value it did not expect.
std::string unexpected_kind(const toml::node& n) {
    if (n.is_table()) return "map";
    if (n.is_array()) return "sequence";
    // as_string and its siblings return pointers, so an empty string, 0 or false is still
    // recognised by its type.
    if (auto s = n.as_string()) return fmt::format("string \"{}\"", s->get());
    if (auto i = n.as_integer()) return fmt::format("integer `{}`", i->get());
    if (auto f = n.as_floating_point()) return fmt::format("floating point `{}`", f->get());
    if (auto b = n.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
    return "a date-time";
}

std::string invalid_type(const toml::node& n, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected_kind(n), expected);
}

std::expected<std::string, std::string> read_string(const toml::node& n) {
    if (auto s = n.as_string()) return s->get();
    return Fail(invalid_type(n, "a string"));
}

// A lone string is not taken as a list of one: `actions = "read"` fails with: invalid type: string
// "read", expected a sequence.
std::expected<std::vector<std::string>, std::string> read_strings(const toml::node& n) {
    const auto* arr = n.as_array();
    if (!arr) return Fail(invalid_type(n, "a sequence"));
    std::vector<std::string> out;
    for (const auto& e : *arr) {
        auto s = read_string(e);
        if (!s) return Fail(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

// Accepts a table with named keys or an array of exactly three elements. Only presence and type
// are checked here; empty values are left to load_serve_policy, which can name the rule by its
// number.
std::expected<Rule, std::string> read_rule(const toml::node& n) {
    Rule r;
    if (const auto* arr = n.as_array()) {
        // The positional form: client, actions, targets.
        if (arr->size() < 3)
            return Fail(fmt::format("invalid length {}, expected struct Rule with 3 elements", arr->size()));
        if (arr->size() > 3)
            return Fail(fmt::format("invalid length {}, expected fewer elements in array", arr->size()));
        auto c = read_string(*arr->get(0));
        if (!c) return Fail(c.error());
        auto a = read_strings(*arr->get(1));
        if (!a) return Fail(a.error());
        auto t = read_strings(*arr->get(2));
        if (!t) return Fail(t.error());
        return Rule{std::move(*c), std::move(*a), std::move(*t)};
    }
    const auto* tbl = n.as_table();
    if (!tbl) return Fail(invalid_type(n, "struct Rule"));
    // TOML refuses a repeated key itself; only the shape is left to check here.
    bool has_client = false, has_actions = false, has_targets = false;
    // Keys other than these three are passed over without an error.
    for (const auto& [key, value] : *tbl) {
        if (key.str() == "client") {
            auto c = read_string(value);
            if (!c) return Fail(c.error());
            r.client = std::move(*c);
            has_client = true;
        } else if (key.str() == "actions") {
            auto a = read_strings(value);
            if (!a) return Fail(a.error());
            r.actions = std::move(*a);
            has_actions = true;
        } else if (key.str() == "targets") {
            auto t = read_strings(value);
            if (!t) return Fail(t.error());
            r.targets = std::move(*t);
            has_targets = true;
        }
    }
    // Presence has its own flags because an empty value looks like the default: `actions = []`
    // passes here and is refused by load_serve_policy.
    if (!has_client) return Fail("missing field `client`");
    if (!has_actions) return Fail("missing field `actions`");
    if (!has_targets) return Fail("missing field `targets`");
    return r;
}

// Gives one unit per code point, so that glob_match steps over whole characters and not single
// bytes.
std::u32string code_points(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // next moves i, so the start is kept to find the offending byte. Its unit lies above the
        // last code point, 0x10FFFF: byte 0xFF becomes 0x1100FF, which no real character equals.
        const std::size_t at = i;
        auto cp = base::utf8::next(s, i);
        // An ill-formed byte stays a unit of its own, equal only to the same byte.
        out.push_back(cp ? *cp : static_cast<char32_t>(0x110000 + static_cast<unsigned char>(s[at])));
    }
    return out;
}

// "*" and ids are settled without a count, which may cost the caller a file read. A name counts
// with exactly one carrier: with 2 the rule could mean either client, and with 0 the name is
// unconfirmed.
bool concerns(const Rule& r, std::string_view id, std::string_view name, const NameCarriers& carriers) {
    if (r.client == "*" || r.client == id) return true;
    return r.client == name && carriers(name) == 1;
}

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
    for (const auto& p : patterns)
        if (glob_match(p, text)) return true;
    return false;
}

}  // namespace

std::expected<std::vector<Rule>, std::string> parse_serve_policy(std::string_view text) {
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return Fail(fmt::format("{} at line {}, column {}", e.description(), at.line, at.column));
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    std::vector<Rule> rules;
    const toml::node* rule = doc.get("rule");
    // A document without `rule` is valid and yields no rules, under which policy_allows denies
    // every request.
    if (!rule) return rules;
    const auto* arr = rule->as_array();
    // A single `[rule]` table in place of `[[rule]]` ends here, as a map where a sequence is
    // expected.
    if (!arr) return Fail(invalid_type(*rule, "a sequence"));
    for (const auto& e : *arr) {
        auto r = read_rule(e);
        if (!r) return Fail(r.error());
        rules.push_back(std::move(*r));
    }
    return rules;
}

std::expected<std::vector<Rule>, std::string> load_serve_policy(const std::filesystem::path& path) {
    const std::string shown = base::utf8::lossy(path.native());
    auto text = base::read_file(path);
    if (!text) return Fail(fmt::format("cannot read policy {}: {}", shown, text.error().to_string()));
    if (auto bad = base::utf8::utf8_error(*text))
        return Fail(fmt::format("cannot read policy {}: stream did not contain valid UTF-8", shown));
    auto rules = parse_serve_policy(*text);
    if (!rules) return Fail("policy file: " + rules.error());
    for (std::size_t i = 0; i < rules->size(); ++i) {
        const Rule& r = (*rules)[i];
        // The trim serves the test only. The client is kept as written, so " ci" passes but does
        // not match a client named "ci".
        if (base::utf8::trim(r.client).empty()) return Fail(fmt::format("policy rule {} has an empty client", i + 1));
        // An empty list matches nothing, so such a rule could never grant anything.
        if (r.actions.empty() || r.targets.empty())
            return Fail(
                fmt::format("policy rule {} for '{}' needs at least one action and one target", i + 1, r.client));
    }
    return rules;
}

// Walks both texts once and remembers only the latest star. Going back to an earlier one is not
// needed, since the latest can take up any characters the earlier would have.
bool glob_match(std::string_view pattern_text, std::string_view text_bytes) {
    const std::u32string p = code_points(pattern_text);
    const std::u32string t = code_points(text_bytes);
    std::size_t pi = 0, ti = 0;
    std::optional<std::size_t> star;
    std::size_t mark = 0;
    while (ti < t.size()) {
        // Tested before the literal case, so that a star in the pattern stays a wildcard even
        // where the text has a star too.
        if (pi < p.size() && p[pi] == U'*') {
            star = pi++;
            mark = ti;
        } else if (pi < p.size() && p[pi] == t[ti]) {
            ++pi;
            ++ti;
        } else if (star) {
            // The star takes one more character and the rest of the pattern is tried again. With
            // "a*c" on "abcc", the star first takes "b", the first "c" matches but text is left
            // over, so it takes "bc" and the last "c" ends the match.
            pi = *star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    // Stars left over match the empty run; any other leftover means the text was too short.
    return pi == p.size();
}

std::expected<void, std::string> check_rule_names(const std::vector<Rule>& rules, const NameCarriers& carriers) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].client == "*") continue;
        // A count of 0 passes, since the client may be an id or a name not registered yet.
        // policy_allows counts again when a request comes in.
        const std::size_t n = carriers(rules[i].client);
        if (n > 1)
            return Fail(fmt::format("policy rule {} names '{}', which {} clients carry; name the client by its id",
                                    i + 1, rules[i].client, n));
    }
    return {};
}

api::PolicyDecision policy_allows(const std::vector<Rule>& rules, std::string_view client_id,
                                  std::string_view client_name, std::string_view action, std::string_view target,
                                  const NameCarriers& carriers) {
    // Rules only grant, so their order does not change the answer. Action and target must fit the
    // same rule: "read" on "x" and "write" on "y" in two rules do not allow "write" on "x".
    for (const Rule& r : rules)
        if (concerns(r, client_id, client_name, carriers) && any_match(r.actions, action) &&
            any_match(r.targets, target))
            return api::PolicyAllow{};
    return api::PolicyDeny{fmt::format("policy does not allow {} on {} for client '{}'", action, target, client_name)};
}

}  // namespace nuvrel::serve
