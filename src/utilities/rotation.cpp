/*
 * Lists the credentials whose age has reached a limit in days. One walk over the vault sorts pages
 * into two kinds: history pages fill a map from password to its latest generation time, and other
 * pages supply candidates dated by their last update. Only after the walk are the candidates
 * looked up in that map, since a history page may come after the page that uses its password. The
 * due ones are then sorted, oldest first, and rotation_report_json writes them out without their
 * values.
 */
#include "utilities/rotation.hpp"

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "pages/listing.hpp"
#include "pages/secret.hpp"
#include "utilities/password_health.hpp"

namespace nuvrel::utilities {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// Folds A to Z only; other bytes must be equal as they stand.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Whole seconds from `from` to `to`, truncated toward zero, then whole days the same way.
std::int64_t age_in_days(const base::UtcDateTime& from, const base::UtcDateTime& to) {
    // The seconds are corrected when the fractions point the other way. From 10.9 s to 86410.1 s
    // the difference is 86400, but only 86399 whole seconds have passed, so the age is 0 days and
    // not 1.
    std::int64_t secs = to.unix_seconds() - from.unix_seconds();
    const std::int64_t nanos = static_cast<std::int64_t>(to.nanos()) - static_cast<std::int64_t>(from.nanos());
    if (secs > 0 && nanos < 0) --secs;
    if (secs < 0 && nanos > 0) ++secs;
    return secs / kSecondsPerDay;
}

// The blocks of a page with its secrets decrypted; the decrypted body is wiped at once.
std::vector<pages::SecretBlock> decrypted_blocks(const pages::Page& page, std::span<const std::uint8_t> key) {
    std::string plain = pages::decrypt_secret_blocks(page.content, key);
    auto blocks = pages::parse_secret_blocks(plain);
    base::secure_zero(plain.data(), plain.size());
    return blocks;
}

}  // namespace

// Either the folder or the tag is enough, and both are compared exactly, case included.
bool is_generated_history_page(const pages::Page& page) {
    if (page.meta.folder == "Generated password history") return true;
    return std::ranges::find(page.meta.tags, "generated-password-history") != page.meta.tags.end();
}

pages::PageResult<RotationReport> scan_rotation_due(const std::filesystem::path& vault_dir,
                                                    std::span<const std::uint8_t> key, std::uint32_t max_age_days,
                                                    const base::UtcDateTime& now) {
    RotationReport report;
    report.max_age_days = max_age_days;
    // A limit of zero turns the check off: the vault is not read and nothing is due.
    if (max_age_days == 0) return report;
    // One pass, a page at a time: of a page only its credential fields are kept (with their
    // values, to be matched against the history once the whole vault has been seen).
    struct Candidate {
        RotationStatus status;
        // Kept apart from status, so the value is used for the lookup but does not reach the
        // report.
        base::SecretString value;
    };
    std::vector<Candidate> candidates;
    // Value to the latest time it was generated. Keys point into `held`, which keeps them wiped.
    std::deque<base::SecretString> held;
    // The views stay valid because a deque does not move its other elements when one is added or
    // removed at the end; a vector could.
    std::unordered_map<std::string_view, base::UtcDateTime> generated;
    pages::for_each_page(vault_dir, [&](const pages::Page& page) {
        if (is_generated_history_page(page)) {
            for (auto& block : decrypted_blocks(page, key)) {
                auto pw = std::ranges::find_if(block.fields, [](const auto& f) { return f.key == "password"; });
                if (pw == block.fields.end()) continue;
                // The page's update time stands in when the block has no "generated" field or its
                // text does not parse.
                base::UtcDateTime at = page.meta.updated_at;
                auto gen = std::ranges::find_if(block.fields, [](const auto& f) { return f.key == "generated"; });
                if (gen != block.fields.end())
                    if (auto t = base::UtcDateTime::parse_rfc3339(gen->value.view())) at = *t;
                // Stored before the lookup, so that a new key views the copy in held and not the
                // block, which is about to go.
                held.push_back(std::move(pw->value));
                auto [it, fresh] = generated.try_emplace(held.back().view(), at);
                if (fresh) continue;
                if (at > it->second) it->second = at;
                // The existing key views an older equal element, so the one just added is surplus
                // and can go.
                held.pop_back();
            }
            // History pages supply dates only; their own passwords are not candidates.
            return;
        }
        if (page.content.find(":::secret[") == std::string::npos) return;
        for (auto& block : decrypted_blocks(page, key)) {
            // One such field exempts the whole block, whatever its other fields hold; " Never "
            // counts too.
            const bool never = std::ranges::any_of(block.fields, [](const auto& f) {
                return f.key == "url_match" && ascii_iequals(base::utf8::trim(f.value.view()), "never");
            });
            if (never) continue;
            for (auto& f : block.fields) {
                if (!is_credential_key(f.key) || base::utf8::trim(f.value.view()).empty()) continue;
                // Starts with the page's update time as a fallback; since, basis and age_days are
                // settled after the walk.
                candidates.push_back(
                    {{page.path, page.meta.title, block.label, f.key, page.meta.updated_at, 0, "page_updated"},
                     std::move(f.value)});
            }
        }
    });

    for (Candidate& c : candidates) {
        RotationStatus& s = c.status;
        // A recorded generation time replaces the page date even when it is older, since editing a
        // page does not renew its password.
        if (auto it = generated.find(c.value.view()); it != generated.end()) {
            s.since = it->second;
            s.basis = "generated";
        }
        s.age_days = age_in_days(s.since, now);
        // The limit itself counts: with 90 days, an age of exactly 90 is due. A since later than
        // now gives an age of zero or less, which is not due as the limit is at least 1 here.
        if (s.age_days >= static_cast<std::int64_t>(max_age_days)) report.due.push_back(std::move(s));
    }
    // Equal ages are ordered by page path, and the stable sort keeps fields of one page in the
    // order they were read.
    std::ranges::stable_sort(report.due, [](const RotationStatus& a, const RotationStatus& b) {
        if (a.age_days != b.age_days) return a.age_days > b.age_days;
        return a.page_path < b.page_path;
    });
    return report;
}

// Ordered JSON keeps the keys in the order written here.
std::string rotation_report_json(const RotationReport& report) {
    using J = nlohmann::ordered_json;
    J due = base::json::objects_of<J>(report.due, [](J& j, const auto& s) {
        j["page_path"] = s.page_path;
        j["page_title"] = s.page_title;
        j["label"] = s.label;
        j["field"] = s.field;
        j["since"] = s.since.to_rfc3339();
        j["age_days"] = s.age_days;
        j["basis"] = s.basis;
    });
    J out;
    out["max_age_days"] = report.max_age_days;
    out["due"] = std::move(due);
    return base::json::compact(out);
}

}  // namespace nuvrel::utilities
