// The secrets export: the closed secret blocks of every page, opened, as one CSV or JSON file
// written whole over the target.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "pages/export_guard.hpp"
#include "pages/secret.hpp"
#include "pages/secret_lines.hpp"
#include "transfer/export.hpp"

namespace fs = std::filesystem;

namespace nuvrel::transfer {
namespace secrets_export_detail {
namespace {

using pages::PageError;

std::string_view trimmed(std::string_view s) {
    return base::utf8::trim(s);
}

// The field list of a block for the JSON form, or none when the block reads as one value.
std::optional<std::map<std::string, std::string>> field_list(std::string_view value) {
    // Fields win a tie: one "user: bob" line and one plain line give a list, while a second plain
    // line makes the block a single value. A repeated name keeps its last value and counts once,
    // and the map puts the names in sorted order.
    std::map<std::string, std::string> fields;
    std::size_t plain = 0;
    for (std::string_view line : pages::split_body_lines(value)) {
        const std::string_view s = trimmed(line);
        if (s.empty()) continue;
        const std::size_t colon = s.find(':');
        if (colon == std::string_view::npos) {
            ++plain;
            continue;
        }
        const std::string_view k = trimmed(s.substr(0, colon));
        // A name with a space must be a known label, or prose would pass for a field: "api key: x"
        // is one, "see also: x" is not. A single word needs no such check.
        if (k.empty() || (k.find(' ') != std::string_view::npos && !is_credential_field_label(k))) {
            ++plain;
            continue;
        }
        fields[std::string(k)] = std::string(trimmed(s.substr(colon + 1)));
    }
    if (fields.empty() || plain > fields.size()) return std::nullopt;
    return fields;
}

// Quotes only where a comma, quote or line break demands it, doubling each inner quote: a"b
// becomes "a""b". The pieces go straight into the SecretString, so no plain string holds the
// escaped value.
void append_csv_cell(base::SecretString& out, std::string_view cell) {
    if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(cell);
        return;
    }
    out.append("\"");
    for (std::size_t i = 0; i < cell.size();) {
        const std::size_t q = cell.find('"', i);
        if (q == std::string_view::npos) {
            out.append(cell.substr(i));
            break;
        }
        out.append(cell.substr(i, q + 1 - i));
        out.append("\"");
        i = q + 1;
    }
    out.append("\"");
}

// "I/O error: " and the writer's own text, which carries that prefix again.
PageError export_write_error(const base::IoError& e) {
    return PageError::io(base::IoError::other("I/O error: " + e.to_string()));
}

}  // namespace
}  // namespace secrets_export_detail

using namespace secrets_export_detail;

bool is_credential_field_label(std::string_view key) {
    static constexpr std::string_view labels[] = {
        "url",      "2fa",      "pin",      "host",     "port",       "totp",       "name",       "email",   "token",
        "notes",    "phone",    "secret",   "server",   "api key",    "api_key",    "account",    "address", "ssh key",
        "username", "password", "database", "recovery", "2fa backup", "access key", "secret key",
    };
    // The whole lowercased key is compared, so "API Key" matches and "my api key" does not.
    const std::string lower = base::utf8::to_lower(key);
    for (std::string_view l : labels)
        if (lower == l) return true;
    return false;
}

// Adds a row for each closed secret block that is not blank; rows is appended to, never cleared. A
// block still open at the end of the body gives no row, since one is made only at ":::".
void extract_secret_rows(const pages::PageMeta& meta, std::string_view body, std::vector<SecretExportRow>& rows) {
    pages::CodeFenceState fence;
    std::optional<std::string> label;
    base::SecretString content;
    for (std::string_view line : pages::split_body_lines(body)) {
        const std::string_view t = trimmed(line);
        // observe_fence_line has to come first because it updates fence: were fence.open tested
        // before it, the line closing a code fence would be skipped unseen and the fence would
        // never end.
        if (pages::observe_fence_line(fence, line) || fence.open) continue;
        if (t.size() >= 10 && t.starts_with(":::secret[")) {
            if (auto l = pages::parse_secret_fence_label(t)) {
                label = std::move(*l);
                content.wipe();
            }
        } else if (label && t == ":::") {
            // v is a view into content, so the row must take its copy before the wipe.
            const std::string_view v = trimmed(content.view());
            if (!v.empty()) rows.push_back({meta.title, meta.folder, std::move(*label), base::SecretString(v)});
            label.reset();
            content.wipe();
        } else if (label) {
            // The untrimmed line is added, which keeps inner indentation; empty lines before the
            // first text add nothing.
            if (!content.empty()) content.append("\n");
            content.append(line);
        }
    }
}

base::SecretString render_secrets_csv(std::span<const SecretExportRow> rows) {
    base::SecretString out("page,folder,label,value\n");
    for (const SecretExportRow& r : rows) {
        const std::string_view cells[] = {r.page, r.folder, r.label, r.value.view()};
        for (std::size_t i = 0; i < 4; ++i) {
            if (i) out.append(",");
            // The guard gets the bare cell, and quoting comes after it, so that it also covers
            // whatever the guard changed.
            base::SecretString guarded(pages::guard_csv_cell(cells[i]));
            append_csv_cell(out, guarded.view());
        }
        out.append("\n");
    }
    return out;
}

base::SecretString render_secrets_json(std::span<const SecretExportRow> rows) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const SecretExportRow& r : rows) {
        nlohmann::ordered_json e;
        e["page"] = r.page;
        e["folder"] = r.folder;
        e["label"] = r.label;
        if (auto fields = field_list(r.value.view())) {
            nlohmann::ordered_json f = nlohmann::ordered_json::object();
            for (auto& [k, v] : *fields) {
                f[k] = v;
                base::secure_zero(v.data(), v.size());
            }
            e["fields"] = std::move(f);
        } else {
            e["value"] = std::string(r.value.view());
        }
        arr.push_back(std::move(e));
    }
    std::string text = base::json::pretty(arr);
    // out copies text, so text can be zeroed only afterwards. The loop below zeroes the strings
    // still held in arr and must follow pretty, which reads them. It takes each member of a nested
    // object for a string, so "fields" must hold nothing else.
    base::SecretString out(text);
    base::secure_zero(text.data(), text.size());
    for (auto& e : arr) {
        for (auto& [k, v] : e.items()) {
            if (v.is_string()) base::secure_zero(v.get_ref<std::string&>().data(), v.get_ref<std::string&>().size());
            if (v.is_object())
                for (auto& f : v) base::secure_zero(f.get_ref<std::string&>().data(), f.get_ref<std::string&>().size());
        }
    }
    return out;
}

pages::PageResult<ExportResult> export_secrets_only(const fs::path& vault_dir, const std::string& file_path,
                                                    std::string_view format,
                                                    const std::function<std::optional<base::SecretBytes>()>& key_of) {
    NUVREL_CHECK(pages::ensure_export_outside_vault(vault_dir, file_path));
    // Fetched once for the whole walk; without a key the export stops before any page is read.
    const std::optional<base::SecretBytes> key = key_of();
    if (!key) return std::unexpected(PageError::vault_not_open());
    std::vector<SecretExportRow> rows;
    ExportResult result;
    result.file_path = file_path;
    walk_export_pages(vault_dir, [&](ExportPage& p) {
        // body lives only for this call, so the rows have to own their values. Comparing the row
        // count before and after counts a page once however many secrets it has, and not at all
        // when it has none.
        const base::SecretString body = exported_body(p.page.meta, p.page.body, *key);
        const std::size_t before = rows.size();
        extract_secret_rows(p.page.meta, body.view(), rows);
        if (rows.size() > before) ++result.pages_exported;
    });
    result.secrets_exported = rows.size();
    base::SecretString text;
    // An unknown format is refused after the walk but before the write, so the target stays as it
    // was.
    if (format == "json")
        text = render_secrets_json(rows);
    else if (format == "csv")
        text = render_secrets_csv(rows);
    else
        return std::unexpected(PageError::invalid_frontmatter("unknown export format: " + std::string(format)));
    NUVREL_CHECK_MAP(base::atomic_write(file_path, text.view()), export_write_error);
    return result;
}

}  // namespace nuvrel::transfer
