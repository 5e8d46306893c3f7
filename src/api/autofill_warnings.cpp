/*
 * Turns a credential's fields into advice lines when autofill could not use them. A non-empty
 * identity beside a non-empty password ends the check at once with no lines. Otherwise values that
 * combine both are reported first, then alias names, and a missing counterpart only if no combined
 * value was found. Names are compared in normalised form, while the messages quote them as given.
 */
#include "api/autofill_warnings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace nuvrel::api {
namespace {

namespace utf8 = base::utf8;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool has_alphabetic(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto c = utf8::next(text, i);
        // Bytes that do not decode yield no value and are passed over.
        if (c && utf8::is_alphabetic(*c)) return true;
    }
    return false;
}

}  // namespace

std::string normalised_field_name(std::string_view name) {
    return utf8::to_lower(utf8::trim(name));
}

std::string quoted_field_name(std::string_view name) {
    std::string out = "\"";
    for (std::size_t i = 0; i < name.size();) {
        // Undecodable bytes show up as the replacement character, so the message stays valid
        // UTF-8.
        const char32_t c = utf8::next(name, i).value_or(utf8::kReplacement);
        if (c == U'"' || c == U'\\') {
            out += '\\';
            utf8::append(out, c);
        } else if (c == U'\t') {
            out += "\\t";
        } else if (!utf8::is_printable(c)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
            utf8::append(out, c);
        }
    }
    out += '"';
    return out;
}

bool has_field_named(std::span<const FieldPair> fields, std::span<const std::string_view> names) {
    return std::any_of(fields.begin(), fields.end(), [&](const FieldPair& f) {
        // An empty value counts as no field at all. The names passed in must already be
        // normalised, since only the field's own name is converted here.
        if (f.second.empty()) return false;
        const std::string n = normalised_field_name(f.first);
        return std::find(names.begin(), names.end(), n) != names.end();
    });
}

bool holds_identity_and_secret(const FieldPair& field) {
    const std::string m = normalised_field_name(field.first);
    if (m == "email" || m == "username" || m == "website" || m == "site" || m == "url") return false;
    const std::string_view t = utf8::trim(field.second);
    if (contains(t, "://")) return false;
    const auto cut = t.find(" / ");
    if (cut == std::string_view::npos) return false;
    const std::string_view left = utf8::trim(t.substr(0, cut));
    const std::string_view right = utf8::trim(t.substr(cut + 3));
    // A second separator, as in "a / b / c", reads as a list and not as a pair.
    if (left.empty() || right.empty() || contains(right, " / ")) return false;
    // The left side must be one word of at least 3 bytes, and below it needs an @ or a letter: "12
    // / 2027" fails on length, "1234 / 5678" for want of a letter.
    if (contains(left, " ") || left.size() < 3) return false;
    return contains(left, "@") || has_alphabetic(left);
}

std::optional<std::string_view> alias_canonical_name(std::string_view m) {
    if (m == "pwd" || m == "pass" || m == "passwd") return "password";
    if (m == "user" || m == "login" || m == "e-mail" || m == "account" || m == "user name") return "username";
    if (m == "password" || m == "username" || m == "email") return std::nullopt;
    // Only names with a space or a parenthesis are searched for key words: "password (old)" gives
    // "password", while "password_hint" gives nothing.
    if (!contains(m, " ") && !contains(m, "(")) return std::nullopt;
    // Tested before the username words, so "username and password" counts as a password.
    if (contains(m, "password") || contains(m, "passphrase")) return "password";
    if (contains(m, "username") || contains(m, "user name") || contains(m, "email")) return "username";
    return std::nullopt;
}

std::vector<std::string> autofill_warnings(std::span<const FieldPair> fields) {
    static constexpr std::string_view kIdentity[] = {"username", "email"};
    static constexpr std::string_view kPassword[] = {"password"};
    const bool has_identity = has_field_named(fields, kIdentity);
    const bool has_password = has_field_named(fields, kPassword);
    std::vector<std::string> out;
    if (has_identity && has_password) return out;

    std::vector<const FieldPair*> combined;
    for (const auto& f : fields)
        if (!f.second.empty() && holds_identity_and_secret(f)) combined.push_back(&f);
    // Two combined fields give three lines: this count and one line for each.
    if (combined.size() >= 2)
        out.push_back(
            fmt::format("this block holds {} separate credentials; a block fills one login, so give each its own block",
                        combined.size()));
    for (const FieldPair* f : combined)
        out.push_back(
            fmt::format("the field {} holds an identity and a secret in one value; split it into separate "
                        "`username` and `password` fields",
                        quoted_field_name(f->first)));

    for (const auto& f : fields) {
        if (f.second.empty()) continue;
        // The result views a string literal, so it outlives the temporary name it was computed
        // from.
        const auto c = alias_canonical_name(normalised_field_name(f.first));
        if (!c) continue;
        // An alias beside a filled field of the real kind is left alone, such as "pass" next to
        // "password".
        if ((*c == "password" && has_password) || (*c == "username" && has_identity)) continue;
        out.push_back(
            fmt::format("the field {} looks like a credential field but is not one autofill looks for; "
                        "rename it to `{}` and move any explanation into a `notes` field",
                        quoted_field_name(f.first), *c));
    }

    // Splitting a combined value supplies both fields, so the missing one is not reported as well.
    if (combined.empty()) {
        if (has_password && !has_identity)
            out.push_back(
                "there is a password but no `username` or `email` field, so autofill has nothing to put in the "
                "identity box");
        if (has_identity && !has_password)
            out.push_back(
                "there is a username but no `password` field, so autofill has nothing to put in the password box");
    }
    return out;
}

}  // namespace nuvrel::api
