/*
 * Rates the credentials in the vault's secret blocks and marks values that occur more than once.
 * scan_password_health decrypts a page, extract_credentials gathers the lines of its blocks and
 * close_block picks the credential fields from them. Ratings and values go into two parallel
 * lists; after the last page the values are grouped to set the reuse marks, and the summary is
 * counted. password_health_json then writes the report, which holds no secret values.
 */
#include "utilities/password_health.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "generator/strength.hpp"
#include "pages/listing.hpp"
#include "pages/secret.hpp"
#include "utilities/body_lines.hpp"

namespace nuvrel::utilities {
namespace {

constexpr std::string_view kOpenPrefix = ":::secret[";

// Turns one block's text into credentials. A lone line without a colon is taken whole as the
// secret, under the key "value"; otherwise only "key: value" lines with a credential key count,
// and other lines are ignored.
void close_block(std::string_view label, std::string_view text, std::vector<CredentialField>& out) {
    std::vector<std::string_view> lines;
    body_lines::each_line(text, [&](std::string_view l) { lines.push_back(l); });
    if (lines.size() == 1 && lines[0].find(':') == std::string_view::npos) {
        const std::string_view v = base::utf8::trim(lines[0]);
        if (!v.empty()) out.push_back({std::string(label), "value", base::SecretString(v)});
        return;
    }
    for (std::string_view l : lines) {
        // The first colon splits, so "password: a:b" gives the value "a:b".
        const std::size_t colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = base::utf8::trim(l.substr(0, colon));
        const std::string_view value = base::utf8::trim(l.substr(colon + 1));
        if (value.empty() || !is_credential_key(key)) continue;
        out.push_back({std::string(label), std::string(key), base::SecretString(value)});
    }
}

}  // namespace

// The whole key must match: "PWD" is accepted, "password2" is not. The rotation scan uses this
// test too, so a change here alters both reports.
bool is_credential_key(std::string_view key) {
    static constexpr std::array<std::string_view, 9> kKeys{"password", "pass",    "pwd",     "secret", "token",
                                                           "apikey",   "api_key", "api-key", "key"};
    const std::string lower = base::utf8::to_lower(key);
    for (auto k : kKeys)
        if (lower == k) return true;
    return false;
}

// Collects a block's lines in wiped storage and hands them to close_block at ":::". A block that
// is never closed yields nothing.
std::vector<CredentialField> extract_credentials(std::string_view body) {
    std::vector<CredentialField> out;
    bool in_block = false;
    std::string label;
    base::SecretString text;
    body_lines::each_unfenced_line(body, [&](std::string_view line, std::string_view t) {
        if (t.starts_with(kOpenPrefix)) {
            const std::size_t close = t.find(']', kOpenPrefix.size());
            if (close != std::string_view::npos) {
                label = std::string(t.substr(kOpenPrefix.size(), close - kOpenPrefix.size()));
                // Drops the lines of an earlier block that was still open.
                text.wipe();
                in_block = true;
                return;
            }
        }
        if (!in_block) return;
        if (t == ":::") {
            close_block(label, text.view(), out);
            text.wipe();
            in_block = false;
            return;
        }
        // The newline goes between lines only, so blank lines at the start of a block leave no
        // trace and a single secret after them still counts as a one-line block.
        if (!text.empty()) text.append("\n");
        text.append(line);
    });
    return out;
}

pages::PageResult<PasswordHealthReport> scan_password_health(const std::filesystem::path& vault_dir,
                                                             std::span<const std::uint8_t> key) {
    PasswordHealthReport report;
    // Every value stays in wiped storage until the scan returns; the map only points at them.
    std::vector<base::SecretString> values;
    for (const pages::Page& page : pages::load_all_pages(vault_dir)) {
        if (page.content.find(kOpenPrefix) == std::string::npos) continue;
        std::string plain = pages::decrypt_secret_blocks(page.content, key);
        auto fields = extract_credentials(plain);
        // The fields own copies by now, so the decrypted body can be wiped before they are rated.
        base::secure_zero(plain.data(), plain.size());
        for (auto& f : fields) {
            const generator::StrengthReport s = generator::estimate_password_strength(f.value.view());
            // entries[i] and values[i] must describe the same field, so both lists grow together
            // here. reused starts as false because it is known only after the last page.
            report.entries.push_back(
                {page.meta.title, page.path, f.label, s.score, s.label, s.crack_time_display, s.entropy_bits, false});
            values.push_back(std::move(f.value));
        }
    }
    // Filled only once values has stopped growing: a later push_back could relocate the strings
    // and leave the keys dangling.
    std::unordered_map<std::string_view, std::vector<std::size_t>> positions;
    for (std::size_t i = 0; i < values.size(); ++i) positions[values[i].view()].push_back(i);
    for (const auto& [value, at] : positions) {
        if (at.size() < 2) continue;
        for (std::size_t i : at) report.entries[i].reused = true;
        // Counts fields, not distinct values: one password held in three places adds 3.
        report.summary.reused_count += at.size();
    }
    // A score's counter starts at zero on first use.
    for (const auto& e : report.entries) ++report.summary.by_score[e.score];
    report.summary.total = report.entries.size();
    return report;
}

std::string password_health_json(const PasswordHealthReport& report) {
    using J = nlohmann::ordered_json;
    J entries = base::json::objects_of<J>(report.entries, [](J& j, const auto& e) {
        j["page_title"] = e.page_title;
        j["page_path"] = e.page_path;
        j["label"] = e.label;
        j["score"] = e.score;
        j["label_text"] = e.label_text;
        j["crack_time"] = e.crack_time;
        j["entropy_bits"] = e.entropy_bits;
        j["reused"] = e.reused;
    });
    J by_score = J::object();
    // JSON object keys must be strings; to_string writes the score as a number, so 3 becomes "3".
    for (const auto& [score, n] : report.summary.by_score) by_score[std::to_string(score)] = n;
    J out;
    out["entries"] = std::move(entries);
    // Indexing a null JSON value turns it into an object, so neither out nor "summary" is created
    // beforehand.
    out["summary"]["total"] = report.summary.total;
    out["summary"]["by_score"] = std::move(by_score);
    out["summary"]["reused_count"] = report.summary.reused_count;
    return base::json::compact(out);
}

}  // namespace nuvrel::utilities
