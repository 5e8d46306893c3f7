// The import commands that need no vault: the column proposal for a CSV file and the preview
// of the items a file would give. Their errors are the {"Import": ...} object.
#include "transfer/import.hpp"

#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/register.hpp"

namespace nuvrel::commands {
namespace {

std::unexpected<std::string> import_failure(std::string_view message) {
    return json_failure(transfer::import_error_json(message));
}

std::expected<transfer::ImportFormat, std::string> format_arg(Call& c) {
    return c.arg_record<transfer::ImportFormat>(
        "format", [](const JsonValue& v) -> std::expected<transfer::ImportFormat, std::string> {
            if (!v.is_string()) return std::unexpected(std::string("invalid type: expected a format name"));
            const auto& s = v.get_ref<const std::string&>();
            if (auto f = transfer::parse_import_format(s)) return *f;
            return std::unexpected("unknown variant `" + s +
                                   "`, expected one of `LastPass`, `OnePassword`, `RoboForm`, `KeePass`, "
                                   "`GenericCsv`, `Markdown`, `NuvrelJson`");
        });
}

using Mappings = std::optional<std::vector<transfer::CsvColumnMapping>>;

std::expected<Mappings, std::string> mappings_arg(Call& c) {
    auto m = c.member("columnMappings", true);
    if (!m) return std::unexpected(m.error());
    if (!*m) return Mappings{};
    const JsonValue& v = **m;
    if (!v.is_array()) return std::unexpected(c.invalid_args("columnMappings", "invalid type: expected a sequence"));
    std::vector<transfer::CsvColumnMapping> out;
    for (const auto& e : v) {
        const auto h = e.is_object() ? e.find("header") : e.end();
        const auto r = e.is_object() ? e.find("role") : e.end();
        if (!e.is_object() || h == e.end() || r == e.end() || !h->is_string() || !r->is_string())
            return std::unexpected(
                c.invalid_args("columnMappings", "each mapping is an object with the strings `header` and `role`"));
        out.push_back({h->get<std::string>(), r->get<std::string>()});
    }
    return Mappings{std::move(out)};
}

}  // namespace

void register_import_commands(Bindings& b) {
    b.bind("detect_csv_columns", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("filePath"));
        if (auto refused = transfer::check_import_extension(path, transfer::ImportFormat::GenericCsv))
            return import_failure(*refused);
        auto text = transfer::read_import_text(path, "CSV");
        if (!text) return import_failure(text.error().command_text());
        auto cols = transfer::detect_columns_text(*text);
        if (!cols) return import_failure(cols.error().command_text());
        nlohmann::ordered_json arr = nlohmann::ordered_json::array();
        for (const auto& col : *cols)
            arr.push_back({{"header", col.header}, {"role", transfer::role_name(col.role.kind)}});
        return to_json_text(arr);
    });

    b.bind("preview_import", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("filePath"));
        NUVREL_TRY(format, format_arg(c));
        NUVREL_TRY(maps, mappings_arg(c));
        if (auto refused = transfer::check_import_extension(path, format)) return import_failure(*refused);
        auto items = transfer::parse_import_file(path, format, maps);
        if (!items) return import_failure(items.error().command_text());
        return transfer::items_json_text(*items);
    });
}

}  // namespace nuvrel::commands
