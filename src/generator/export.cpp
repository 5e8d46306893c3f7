/*
 * Renders generated values as JSON, CSV or plain text and writes them to a chosen file. Rendering
 * comes first, so an unknown format fails before the destination is looked at, and the vault check
 * comes before the write. Working copies of the values are zeroed along the way.
 */
#include "generator/export.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/json_text.hpp"
#include "base/secret.hpp"
#include "pages/export_guard.hpp"

namespace nuvrel::generator {

std::expected<std::string, std::string> render_generated(const std::vector<std::string>& values,
                                                         std::string_view format) {
    std::string out;
    if (format == "json") {
        nlohmann::ordered_json arr = values;
        out = base::json::pretty(arr);
        // The array holds its own copies of the values, zeroed once the text has been made from
        // them.
        for (auto& v : arr) base::secure_zero(v.get_ref<std::string&>().data(), v.get_ref<std::string&>().size());
    } else if (format == "csv") {
        out = "value\n";
        for (const auto& v : values) {
            // The guard sees the raw value, before any quoting. Every cell is then quoted and
            // inner quotes doubled, so a"b is written as "a""b" and a comma stays inside its cell.
            std::string cell = pages::guard_csv_cell(v);
            out += '"';
            for (char c : cell) {
                if (c == '"') out += '"';
                out += c;
            }
            out += "\"\n";
            base::secure_zero(cell.data(), cell.size());
        }
    } else if (format == "txt") {
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Line breaks go between values only, with none after the last.
            if (i) out += '\n';
            out += values[i];
        }
    } else {
        return std::unexpected(fmt::format("Unknown export format: {}", format));
    }
    return out;
}

std::expected<void, std::string> export_generated(const std::vector<std::string>& values,
                                                  const std::filesystem::path& file_path, std::string_view format,
                                                  const std::optional<std::filesystem::path>& vault_dir) {
    auto content = render_generated(values, format);
    NUVREL_CHECK(content);
    // Copy first, then zero the plain string; the write below reads from the held copy.
    base::SecretString held(*content);
    base::secure_zero(content->data(), content->size());
    if (vault_dir) {
        if (auto inside = pages::ensure_export_outside_vault(*vault_dir, file_path); !inside)
            return std::unexpected(inside.error().to_string());
    }
    if (auto w = base::atomic_write(file_path, held.view()); !w) return std::unexpected(w.error().to_string());
    return {};
}

}  // namespace nuvrel::generator
