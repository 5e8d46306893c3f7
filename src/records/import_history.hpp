#pragma once
// The import history "import-history.json" (plain, newest 200): one record per import, with the
// counts the interface reports for it. Only the interface adds records.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "base/json.hpp"

namespace nuvrel::records {

inline constexpr std::size_t kImportHistoryCap = 200;

struct ImportRecord {
    std::string timestamp;
    std::string source;
    std::optional<std::string> filename;
    std::uint32_t items_imported = 0;
    std::uint32_t pages_created = 0;
    std::uint32_t secrets_imported = 0;
    std::uint32_t duplicates_skipped = 0;
    std::uint32_t failures = 0;
    std::optional<std::string> file_hash;
    std::string target_folder;
    friend bool operator==(const ImportRecord&, const ImportRecord&) = default;
};

// One record by the reading rules (object in any key order, or the array of its ten values).
std::expected<ImportRecord, base::json::JsonError> read_import_record(const base::json::Value& v);

// Oldest first; a missing file, or one that is not wholly a list of records, gives none.
std::vector<ImportRecord> load_import_history(const std::filesystem::path& vault_dir);
// Compact JSON array, ten keys per record in field order.
std::string import_history_json(const std::vector<ImportRecord>& list);

// Appends the record after whatever the file holds, each old element as it was, and keeps the
// newest 200.
std::expected<void, base::IoError> append_import_record(const std::filesystem::path& vault_dir,
                                                        const ImportRecord& record);

}  // namespace nuvrel::records
