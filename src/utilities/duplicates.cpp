/*
 * Finds secret blocks that seem to describe the same login and turns them into a JSON report.
 * collect_duplicate_entries decrypts the pages that hold an opener and has collect_block_fields
 * cut the plain text into labelled field maps; from these it keeps the label, a user name and an
 * address. group_duplicates then compares those entries, and duplicate_report_json writes the
 * groups out. Grouping is greedy: later entries are measured against the seed alone and not
 * against other members, so the order of the entries can change the groups.
 */
#include "utilities/duplicates.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "browser/url_site.hpp"
#include "pages/listing.hpp"
#include "pages/secret.hpp"

namespace nuvrel::utilities {
namespace duplicates_detail {
namespace {

// Its length also marks where the label starts in collect_block_fields.
constexpr std::string_view kDuplicatesOpener = ":::secret[";

// Decodes UTF-8 so that the comparison counts characters and not bytes. A sequence that does not
// decode becomes the replacement character. The byte count is an upper bound for the reservation,
// since a scalar takes at least one byte.
std::u32string scalars(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(base::utf8::next(s, i).value_or(base::utf8::kReplacement));
    return out;
}

// Match marks of one text; labels and addresses are short, so they fit on the stack.
struct MatchFlags {
    // Up to 256 marks live here and longer texts use the heap. p may point into this very object,
    // so a MatchFlags must stay where it was built: a copy's p would still aim at the source's
    // buffer.
    char local[256];
    std::vector<char> heap;
    char* p;
    explicit MatchFlags(std::size_t n) {
        if (n <= sizeof local) {
            std::fill(local, local + n, 0);
            p = local;
        } else {
            heap.assign(n, 0);
            p = heap.data();
        }
    }
};

// Jaro similarity from 0 to 1: the mean of the matched share of a, the matched share of b, and the
// share of matches in the same order. "martha" and "marhta" have 6 matches and one transposition,
// so (1 + 1 + 5/6) / 3 = 0.944.
double jaro(const std::u32string& a, const std::u32string& b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    const std::size_t window = std::max(a.size(), b.size()) / 2;
    // Characters match only within this distance of each other: lengths 6 and 6 give window 3 and
    // range 2. Two one-character texts give window 0, where an unguarded unsigned subtraction
    // would wrap round.
    const std::size_t range = window > 0 ? window - 1 : 0;
    MatchFlags fa(a.size()), fb(b.size());
    char* flags_a = fa.p;
    char* flags_b = fb.p;
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t lo = i > range ? i - range : 0;
        const std::size_t hi = std::min(b.size(), i + range + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            // A character of b can be matched once, by the first free equal one in range, so
            // repeated letters are not counted twice.
            if (!flags_b[j] && a[i] == b[j]) {
                flags_a[i] = 1;
                flags_b[j] = 1;
                ++matches;
                break;
            }
        }
    }
    // Also keeps the division by m below from dividing by zero.
    if (matches == 0) return 0.0;
    std::size_t transpositions = 0;
    std::size_t j = 0;
    // Walks the matched characters of both texts in step. Both sides carry the same number of
    // marks, so the inner search for the next mark in b stops before b ends.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!flags_a[i]) continue;
        while (!flags_b[j]) ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    // A swapped pair shows up as two mismatches, so "th" against "ht" counts once.
    transpositions /= 2;
    const double m = static_cast<double>(matches);
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            (m - static_cast<double>(transpositions)) / m) /
           3.0;
}

double jaro_winkler_scalars(const std::u32string& a, const std::u32string& b) {
    const double sim = jaro(a, b);
    if (sim <= 0.7) return sim;
    std::size_t prefix = 0;
    while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    return sim + 0.1 * static_cast<double>(prefix) * (1.0 - sim);
}

void close_fields(std::string label, const std::vector<std::string_view>& lines, std::vector<BlockFields>& out) {
    BlockFields block;
    block.label = std::move(label);
    for (std::string_view l : lines) {
        const std::size_t colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view value = base::utf8::trim(l.substr(colon + 1));
        if (value.empty()) continue;
        block.fields.insert_or_assign(base::utf8::to_lower(base::utf8::trim(l.substr(0, colon))),
                                      base::SecretString(value));
    }
    out.push_back(std::move(block));
}

// The order of keys is the order of preference. They must be given in lower case, as close_fields
// stores them.
std::optional<std::string> first_field(const BlockFields& b, std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys)
        if (auto it = b.fields.find(std::string(k)); it != b.fields.end()) return std::string(it->second.view());
    return std::nullopt;
}

// The host a browser would reach for the address, or for a bare "bank.example" as an https
// address; "www." names the same site.
std::optional<std::string> site_host(std::string_view url) {
    auto host = browser::url_host(url);
    if (!host) host = browser::url_host("https://" + std::string(url));
    if (!host) return std::nullopt;
    std::string h = base::utf8::to_lower(*host);
    if (h.starts_with("www.") && h.size() > 4) h.erase(0, 4);
    return h;
}

// What a comparison needs of an entry, lower-cased and decoded once.
struct Prepared {
    // Scalars, ready for jaro_winkler_scalars, so the pairwise loop does not decode again.
    std::u32string label;
    std::optional<std::string> host;
    std::optional<std::string> username;
};

}  // namespace
}  // namespace duplicates_detail

// Reads the body line by line with two flags, fenced and open. A block is emitted only at its
// ":::" line: one still open at the end is dropped, and a new opener discards the lines gathered
// before it.
std::vector<BlockFields> collect_block_fields(std::string_view body) {
    std::vector<BlockFields> out;
    bool fenced = false;
    bool open = false;
    std::string label;
    std::vector<std::string_view> lines;
    std::size_t i = 0;
    // A body ending in a newline leads to one last empty line at i == size, which substr permits;
    // the break below ends the loop.
    while (i <= body.size()) {
        const std::size_t j = body.find('\n', i);
        std::string_view line = body.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view t = base::utf8::trim(line);
        // Tested before anything else, so a fence inside an open block hides its lines from that
        // block too.
        if (t.starts_with("```") || t.starts_with("~~~")) {
            fenced = !fenced;
        } else if (!fenced) {
            // An opener without "]" is not an opener; inside an open block it is kept as an
            // ordinary line.
            const std::size_t close = t.starts_with(duplicates_detail::kDuplicatesOpener)
                                          ? t.find(']', duplicates_detail::kDuplicatesOpener.size())
                                          : std::string_view::npos;
            if (close != std::string_view::npos) {
                label = std::string(t.substr(duplicates_detail::kDuplicatesOpener.size(),
                                             close - duplicates_detail::kDuplicatesOpener.size()));
                lines.clear();
                open = true;
            } else if (open && t == ":::") {
                // The label is moved out here and assigned again by the next opener before it is
                // read.
                duplicates_detail::close_fields(std::move(label), lines, out);
                lines.clear();
                open = false;
            } else if (open) {
                // These views point into body, which must outlive the loop; close_fields copies
                // what it keeps.
                lines.push_back(line);
            }
        }
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    return out;
}

double jaro_winkler(std::string_view a, std::string_view b) {
    return duplicates_detail::jaro_winkler_scalars(duplicates_detail::scalars(a), duplicates_detail::scalars(b));
}

// Compares each seed with the later free entries, so the work grows with the square of the entry
// count when little matches. prep runs parallel to entries, and one index serves both.
std::vector<DuplicateGroup> group_duplicates(const std::vector<DuplicateEntry>& entries) {
    namespace d = duplicates_detail;
    std::vector<d::Prepared> prep;
    prep.reserve(entries.size());
    for (const auto& e : entries) {
        d::Prepared p;
        p.label = d::scalars(base::utf8::to_lower(e.label));
        if (e.url) p.host = d::site_host(*e.url);
        if (e.username) p.username = base::utf8::to_lower(*e.username);
        prep.push_back(std::move(p));
    }
    std::vector<char> taken(entries.size(), 0);
    std::vector<DuplicateGroup> groups;
    for (std::size_t s = 0; s < entries.size(); ++s) {
        if (taken[s]) continue;
        taken[s] = 1;
        std::vector<std::size_t> members{s};
        for (std::size_t o = s + 1; o < entries.size(); ++o) {
            if (taken[o]) continue;
            const d::Prepared &a = prep[s], &b = prep[o];
            const bool both_users = a.username && b.username;
            const bool same_user = both_users && *a.username == *b.username;
            // Two sites decide by their hosts: addresses that only look alike ("https://….example")
            // are other sites, and other user names on one site are other accounts.
            bool joins;
            if (a.host && b.host) {
                // A user name missing on either side does not block the match; only two different
                // names do.
                joins = *a.host == *b.host && (!both_users || same_user);
            } else {
                // Reached when at least one side has no host. "bank" and "bank login" score 0.88
                // and join on labels alone; "mail" and "gmail work" score 0.8 and need the same
                // user name as well.
                const double sim = d::jaro_winkler_scalars(a.label, b.label);
                joins = sim >= 0.85 || (same_user && sim >= 0.7);
            }
            if (!joins) continue;
            taken[o] = 1;
            members.push_back(o);
        }
        // A seed that found no partner is no duplicate and gives no group.
        if (members.size() < 2) continue;
        DuplicateGroup g;
        g.key = entries[s].label;
        for (std::size_t m : members) g.entries.push_back(entries[m]);
        groups.push_back(std::move(g));
    }
    return groups;
}

std::vector<DuplicateEntry> collect_duplicate_entries(const std::filesystem::path& vault_dir,
                                                      std::span<const std::uint8_t> key) {
    std::vector<DuplicateEntry> entries;
    for (const pages::Page& page : pages::load_all_pages(vault_dir)) {
        // A cheap test on the stored text that spares decryption for pages without blocks.
        if (page.content.find(duplicates_detail::kDuplicatesOpener) == std::string::npos) continue;
        std::string plain = pages::decrypt_secret_blocks(page.content, key);
        auto blocks = collect_block_fields(plain);
        // Wiped only after parsing, because the parser reads views into plain; the blocks hold
        // their own copies.
        base::secure_zero(plain.data(), plain.size());
        for (const auto& b : blocks)
            entries.push_back({page.meta.title, page.path, b.label,
                               duplicates_detail::first_field(b, {"username", "user", "email"}),
                               duplicates_detail::first_field(b, {"url", "site", "domain"})});
    }
    return entries;
}

std::string duplicate_report_json(const std::vector<DuplicateGroup>& groups) {
    using J = nlohmann::ordered_json;
    // A missing user name or address is written as null, so the entries all have the same keys.
    auto opt = [](const std::optional<std::string>& s) { return s ? J(*s) : J(nullptr); };
    J list = base::json::objects_of<J>(groups, [&](J& gj, const auto& g) {
        gj["key"] = g.key;
        gj["entries"] = base::json::objects_of<J>(g.entries, [&](J& j, const auto& e) {
            j["page_title"] = e.page_title;
            j["page_path"] = e.page_path;
            j["label"] = e.label;
            j["username"] = opt(e.username);
            j["url"] = opt(e.url);
        });
    });
    J out = J::object();
    out["groups"] = std::move(list);
    return base::json::compact(out);
}

}  // namespace nuvrel::utilities
