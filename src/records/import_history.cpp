/*
 * Import records are read strictly and appended loosely. Loading parses the whole text into
 * ImportRecord values, and one element that does not read empties the result. Appending never
 * builds that typed list: it turns the new record into a JSON value and hands it to
 * append_to_store with the cap. An empty load therefore does not prove that the file holds
 * nothing.
 */
#include "records/import_history.hpp"

#include "base/expected.hpp"
#include "base/json_fields.hpp"
#include "records/list_store.hpp"
#include "records/store.hpp"
#include "records/untyped_append.hpp"

namespace nuvrel::records {

namespace fs = std::filesystem;
namespace json = base::json;

namespace import_history_detail {
namespace {

constexpr std::string_view kImportHistoryFile = "import-history.json";

// These keys must stay the names read_import_record asks for, since what is appended here is what
// a later load reads. An absent filename or file_hash goes through text_or_null, so all ten keys
// are present in each record.
json::Value record_value(const ImportRecord& r) {
    return json::Value::object({
        {"timestamp", json::Value::string(r.timestamp), {}},
        {"source", json::Value::string(r.source), {}},
        {"filename", text_or_null(r.filename), {}},
        {"items_imported", json::Value::unsigned_integer(r.items_imported), {}},
        {"pages_created", json::Value::unsigned_integer(r.pages_created), {}},
        {"secrets_imported", json::Value::unsigned_integer(r.secrets_imported), {}},
        {"duplicates_skipped", json::Value::unsigned_integer(r.duplicates_skipped), {}},
        {"failures", json::Value::unsigned_integer(r.failures), {}},
        {"file_hash", text_or_null(r.file_hash), {}},
        {"target_folder", json::Value::string(r.target_folder), {}},
    });
}

}  // namespace
}  // namespace import_history_detail

// The array form carries no key names, so the order of these calls has to remain the order of the
// ten values.
std::expected<ImportRecord, json::JsonError> read_import_record(const json::Value& v) {
    return json::read_record<ImportRecord>(v, "struct ImportRecord", true, [](auto& rd, auto& r) {
        rd.required("timestamp", r.timestamp);
        rd.required("source", r.source);
        rd.optional("filename", r.filename);
        rd.required("items_imported", r.items_imported);
        rd.required("pages_created", r.pages_created);
        rd.required("secrets_imported", r.secrets_imported);
        rd.required("duplicates_skipped", r.duplicates_skipped);
        rd.required("failures", r.failures);
        rd.optional("file_hash", r.file_hash);
        rd.required("target_folder", r.target_folder);
    });
}

std::vector<ImportRecord> load_import_history(const fs::path& vault_dir) {
    return load_list(vault_dir, import_history_detail::kImportHistoryFile,
                     [](std::string_view text) { return parse_list(text, read_import_record); });
}

// An empty list gives an empty array. This text is compact, while the stored file is written with
// the Pretty layout.
std::string import_history_json(const std::vector<ImportRecord>& list) {
    std::vector<json::Value> items;
    items.reserve(list.size());
    for (const auto& r : list) items.push_back(import_history_detail::record_value(r));
    return json_text(json::Value::array(std::move(items)), JsonLayout::Compact);
}

std::expected<void, base::IoError> append_import_record(const fs::path& vault_dir, const ImportRecord& record) {
    return append_to_store(vault_dir, import_history_detail::kImportHistoryFile,
                           import_history_detail::record_value(record), kImportHistoryCap, JsonLayout::Pretty);
}

}  // namespace nuvrel::records
