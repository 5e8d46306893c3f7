/*
 * Writes secret references, finds and parses them in text, and picks the value they name out of an
 * API reply. On the reading side, find_secret_references cuts each candidate out of the text and
 * hands it to parse_secret_reference, which splits on the raw separators before decoding the
 * parts. select_secret_field then matches the parsed reference against the blocks that
 * secret_value_from_reply took from the reply. Writing and reading depend on each other: the bytes
 * that separate parts or end a reference must be ones the encoder escapes.
 */
#include "api_client/secret_references.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/utf8.hpp"

namespace nuvrel::api_client {
namespace {

constexpr std::string_view kScheme = "nuvrel://secret/";

// The bytes written unescaped. None of them is a separator ("?", "#", "&", "=", "%") or a byte
// that ends_reference stops at, so an encoded part can neither split a reference nor cut it short;
// keep that true when adding one.
bool kept(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Tells whether the character at byte i ends a reference in running text: white space, a quote, or
// closing punctuation as found around values in configuration files. The caller steps byte by
// byte, which is fine in UTF-8 because a continuation byte never equals one of the lead bytes
// tested here.
bool ends_reference(std::string_view text, std::size_t i, std::size_t& width) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    width = 1;
    if (c < 0x80) {
        return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == '"' || c == '\'' || c == ')' || c == ',' || c == ';' ||
               c == '<' || c == '>' || c == ']' || c == '`' || c == '}';
    }
    // Unicode white space beyond ASCII: U+0085, U+00A0, U+1680, U+2000-200A, U+2028/2029, U+202F,
    // U+205F, U+3000.
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (c == 0xC2 && i + 1 < text.size()) {
        width = 2;
        return at(1) == 0x85 || at(1) == 0xA0;
    }
    if (c == 0xE1 && i + 2 < text.size() && at(1) == 0x9A && at(2) == 0x80) return width = 3, true;
    if (c == 0xE2 && i + 2 < text.size()) {
        // The last byte is 0x80 plus the low six bits of the code point: U+2028 ends in A8 and
        // U+202F in AF.
        if (at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) return width = 3, true;
        if (at(1) == 0x81 && at(2) == 0x9F) return width = 3, true;
    }
    if (c == 0xE3 && i + 2 < text.size() && at(1) == 0x80 && at(2) == 0x80) return width = 3, true;
    return false;
}

}  // namespace

std::string percent_encode_reference(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (kept(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Without a label the "?block=" part is left out, which select_secret_field accepts only when the
// page has exactly one block.
std::string format_secret_reference(std::string_view page, std::optional<std::string_view> label,
                                    std::string_view field) {
    std::string out(kScheme);
    out += percent_encode_reference(page);
    if (label) {
        out += "?block=";
        out += percent_encode_reference(*label);
    }
    out += '#';
    out += percent_encode_reference(field);
    return out;
}

// The label always becomes a set optional here, so even an empty one writes "?block=".
std::string secret_reference_for(std::string_view page, std::string_view label, std::string_view field) {
    return format_secret_reference(page, label, field);
}

std::string secret_reference_prefix(std::string_view page, std::string_view label) {
    // "f" is a placeholder that encodes to exactly one byte, so removing the last byte leaves the
    // text ending in "#". A caller appends an encoded field name; the prefix alone does not parse,
    // since its field is empty.
    std::string r = format_secret_reference(page, label, "f");
    r.pop_back();
    return r;
}

std::expected<std::string, std::string> percent_decode_reference(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A "%" without two hex digits after it is copied as it stands, so "100%" decodes to
        // itself. For "%C3" the digits are 12 and 3, giving 12 * 16 + 3 = 195, the byte 0xC3.
        if (in[i] == '%' && i + 2 < in.size()) {
            const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    // Checked on the whole result, because one character may be spread over several escapes:
    // "%C3%A9" passes, "%C3" alone does not.
    if (!base::utf8::is_valid(out))
        return std::unexpected(std::string("reference is not valid UTF-8 after decoding: invalid UTF-8 sequence"));
    return out;
}

std::expected<SecretReference, std::string> parse_secret_reference(std::string_view text) {
    if (text.size() < kScheme.size() || !text.starts_with(kScheme))
        return std::unexpected(fmt::format("not a secret reference (expected {}...): {}", kScheme, text));
    const std::string_view rest = text.substr(kScheme.size());
    // The first "#" splits before "?" is looked for, so a "?" or another "#" after it belongs to
    // the field.
    const auto hash = rest.find('#');
    if (hash == std::string_view::npos) return std::unexpected(fmt::format("reference has no #field: {}", text));
    // All splitting is done on the still encoded text; decoding first would turn an escaped "%23"
    // in a page name into a separator.
    const std::string_view before = rest.substr(0, hash), field_part = rest.substr(hash + 1);
    const auto q = before.find('?');
    const std::string_view page_part = before.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : before.substr(q + 1);
    SecretReference ref;
    auto page = percent_decode_reference(page_part);
    NUVREL_CHECK(page);
    auto field = percent_decode_reference(field_part);
    NUVREL_CHECK(field);
    if (page->empty() || field->empty())
        return std::unexpected(fmt::format("reference needs a page and a field: {}", text));
    ref.page = std::move(*page);
    ref.field = std::move(*field);
    std::string_view qs = query;
    // Walks the "&"-separated options. Empty pieces are skipped, any name but "block" is an error,
    // and when "block" is repeated the last one wins.
    while (true) {
        const auto amp = qs.find('&');
        const std::string_view piece = qs.substr(0, amp);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos || piece.substr(0, eq) != "block")
                return std::unexpected(fmt::format("unknown reference option '{}' in {}", piece, text));
            auto label = percent_decode_reference(piece.substr(eq + 1));
            NUVREL_CHECK(label);
            // "?block=" sets an empty label, which is not the same as no label:
            // select_secret_field then looks for a block whose label is empty.
            ref.block = std::move(*label);
        }
        if (amp == std::string_view::npos) break;
        qs.remove_prefix(amp + 1);
    }
    return ref;
}

// Gives the references in text order with byte offsets, start included and end excluded. One
// malformed reference fails the whole call, even a bare scheme in prose, since it has no "#".
std::expected<std::vector<FoundSecretReference>, std::string> find_secret_references(std::string_view text) {
    std::vector<FoundSecretReference> out;
    std::size_t pos = 0;
    while (true) {
        const auto start = text.find(kScheme, pos);
        if (start == std::string_view::npos) return out;
        // No byte of the scheme ends a reference, so end lands at least past the scheme and each
        // round moves pos forward.
        std::size_t end = start, width = 1;
        while (end < text.size() && !ends_reference(text, end, width)) ++end;
        auto ref = parse_secret_reference(text.substr(start, end - start));
        NUVREL_CHECK(ref);
        out.push_back({start, end, std::move(*ref)});
        pos = end;
    }
}

// A reply without an "items" array gives an empty list rather than an error; select_secret_field
// then reports that the page has no secret block.
std::expected<std::vector<ReplySecretBlock>, std::string> secret_value_from_reply(const nlohmann::ordered_json& reply) {
    std::vector<ReplySecretBlock> out;
    if (!reply.is_object() || !reply.contains("items") || !reply["items"].is_array()) return out;
    for (const auto& item : reply["items"]) {
        ReplySecretBlock b;
        // operator[] on a const JSON object requires the key to exist, so contains() comes first.
        if (item.is_object() && item.contains("label") && item["label"].is_string())
            b.label = item["label"].get<std::string>();
        if (item.is_object() && item.contains("fields") && item["fields"].is_object()) {
            const auto& f = item["fields"];
            // Only the JSON value true counts, so a text field that happens to be called
            // "redacted" is read like any other. One redacted block fails the whole reply.
            if (f.contains("redacted") && f["redacted"] == true)
                return std::unexpected(
                    std::string("this token has Notes scope; a secret reference needs a Secrets-scope token"));
            for (const auto& [name, value] : f.items())
                if (value.is_string()) b.fields.emplace(name, base::SecretString(value.get_ref<const std::string&>()));
        }
        // An item without a usable label or fields is still added, as a block with empty ones, so
        // it counts when select_secret_field decides whether a label is needed.
        out.push_back(std::move(b));
    }
    return out;
}

std::string no_secret_block_text(std::string_view page, std::string_view label) {
    return fmt::format("page {} has no secret block '{}'", page, label);
}

// Labels and field names must match exactly, byte for byte. The error texts list labels or field
// names to choose from, but never a value.
std::expected<base::SecretString, std::string> select_secret_field(const SecretReference& ref,
                                                                   const std::vector<ReplySecretBlock>& blocks) {
    const ReplySecretBlock* block = nullptr;
    if (ref.block) {
        // If two blocks share a label, the first in the reply is taken.
        for (const auto& b : blocks)
            if (b.label == *ref.block) {
                block = &b;
                break;
            }
        if (!block) return std::unexpected(no_secret_block_text(ref.page, *ref.block));
    } else if (blocks.empty()) {
        return std::unexpected(fmt::format("page {} has no secret block", ref.page));
    } else if (blocks.size() == 1) {
        block = &blocks.front();
    } else {
        std::string labels;
        for (std::size_t i = 0; i < blocks.size(); ++i) labels += (i ? ", " : "") + blocks[i].label;
        return std::unexpected(fmt::format("page {} has {} secret blocks; add ?block=<label> to choose one of: {}",
                                           ref.page, blocks.size(), labels));
    }
    auto it = block->fields.find(ref.field);
    if (it != block->fields.end()) return it->second;
    std::string names;
    for (const auto& [name, _] : block->fields) names += (names.empty() ? "" : ", ") + name;
    return std::unexpected(fmt::format("secret block '{}' on {} has no field '{}' (fields: {})", block->label, ref.page,
                                       ref.field, names));
}

}  // namespace nuvrel::api_client
