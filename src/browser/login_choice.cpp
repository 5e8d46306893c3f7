/*
 * Decides which login among a page's secret blocks to fill in, working on spans the caller owns. A
 * label settles the choice alone; without one, blocks holding a password field become candidates,
 * and the host is consulted when several remain. The chosen block's fields are then gathered into
 * a map, while an ambiguous page yields an error listing the labels to choose from.
 */
#include "browser/login_choice.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace nuvrel::browser {

std::optional<std::string_view> block_url_field(std::span<const pages::SecretField> fields) {
    // Key order outranks field order: with fields "site" then "url", the "url" value is returned.
    // The view points into the field, so the fields must outlive it.
    for (std::string_view key : {"url", "site", "website"}) {
        const auto it =
            std::find_if(fields.begin(), fields.end(), [key](const pages::SecretField& f) { return f.key == key; });
        if (it != fields.end()) return it->value.view();
    }
    return std::nullopt;
}

std::map<std::string, base::SecretString> fields_to_map(std::span<const pages::SecretField> fields) {
    std::map<std::string, base::SecretString> out;
    // A plain insert would keep the first value of a repeated key.
    for (const auto& f : fields) out.insert_or_assign(f.key, f.value);
    return out;
}

const pages::SecretBlock* find_block_by_label(std::span<const pages::SecretBlock> blocks, std::string_view label) {
    const auto it =
        std::find_if(blocks.begin(), blocks.end(), [label](const pages::SecretBlock& b) { return b.label == label; });
    // Among equal labels the first block wins; the pointer refers into the caller's span.
    return it == blocks.end() ? nullptr : &*it;
}

std::vector<const pages::SecretBlock*> blocks_matching_host(std::span<const pages::SecretBlock* const> candidates,
                                                            std::string_view host) {
    std::vector<const pages::SecretBlock*> out;
    for (const auto* b : candidates) {
        const auto h = url_host(block_url_field(b->fields));
        if (h && *h == host) out.push_back(b);
    }
    return out;
}

std::expected<ChosenLogin, std::string> select_login_block(std::span<const pages::SecretBlock> blocks,
                                                           std::optional<std::string_view> label,
                                                           std::optional<std::string_view> host) {
    const auto chosen = [](const pages::SecretBlock& b) { return ChosenLogin{b.label, fields_to_map(b.fields)}; };
    if (label) {
        // A labelled block needs no password field, and an unknown label is an error with no
        // fallback to the host.
        if (const auto* b = find_block_by_label(blocks, *label)) return chosen(*b);
        return std::unexpected(fmt::format("no secret block labelled '{}' on this page", *label));
    }
    std::vector<const pages::SecretBlock*> candidates;
    for (const auto& b : blocks)
        if (std::any_of(b.fields.begin(), b.fields.end(),
                        [](const pages::SecretField& f) { return f.key == "password"; }))
            candidates.push_back(&b);
    if (candidates.empty()) return std::unexpected(std::string("no secret block on this page has a 'password' field"));
    // A sole candidate is taken without comparing its host.
    if (candidates.size() == 1) return chosen(*candidates.front());
    if (host) {
        const auto matching = blocks_matching_host(candidates, *host);
        // Two matches are as ambiguous as none: with three logins, two on the host, the error
        // counts and lists all three.
        if (matching.size() == 1) return chosen(*matching.front());
    }
    std::string labels;
    for (const auto* b : candidates) {
        if (!labels.empty()) labels += ", ";
        labels += b->label;
    }
    return std::unexpected(
        fmt::format("this page has {} logins; pass 'label' to choose one of: {}", candidates.size(), labels));
}

}  // namespace nuvrel::browser
