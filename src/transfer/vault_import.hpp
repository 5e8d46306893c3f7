#pragma once
// Turning import items into vault pages: the body of one credential page, the counts the
// interface sees, and the import run itself (duplicates, page writes, progress).
// Progress goes through a callback; every folder is checked before the first write.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "pages/page.hpp"
#include "transfer/import.hpp"

namespace nuvrel::transfer {

// Why a run stopped: the file (not read, not parsed) or a page (a folder refused, a write failed).
using ImportRunError = std::variant<ImportError, pages::PageError>;

// One secret block labelled by the title, the non-empty fields, then the notes; ":::" inside
// keys, values and notes written "\:\:\:" so nothing closes the block early.
std::string build_imported_credentials_page(const ImportItem& item);

struct ImportCounts {
    std::uint64_t imported = 0;
    std::uint64_t skipped = 0;
    std::uint64_t total = 0;
    bool operator==(const ImportCounts&) const = default;
};
// {"imported","skipped","total"}
std::string import_counts_json(const ImportCounts& counts);

struct ImportTaskInput {
    std::string path;
    ImportFormat format = ImportFormat::GenericCsv;
    // "overwrite", "import_as_new"; anything else skips duplicates.
    std::string strategy;
    std::optional<std::vector<CsvColumnMapping>> maps;
    std::filesystem::path vault_dir;
    // When set, given the pages written (as `written` holds them) batch by batch while the run
    // goes on, each page once and before the run returns, so that their indexing need not wait
    // for the last page.
    std::function<void(std::span<const pages::Page>)> on_written = {};
};

struct ImportTaskOutcome {
    // Pages created or overwritten, in item order; content is the body before encryption.
    std::vector<pages::Page> written;
    ImportCounts counts;
    // Set when the run stopped; the pages written before stay in `written`.
    std::optional<ImportRunError> error;
};

// Called after every tenth item and after the last.
using ImportProgress = std::function<void(const ImportCounts&)>;

// Parses the file and writes one page per item. Every item's folder is checked before the first
// write, so a bad folder writes nothing; a later write failure stops the run.
ImportTaskOutcome run_import_task(const ImportTaskInput& in, std::span<const std::uint8_t> key,
                                  const ImportProgress& progress, const base::Clock& clock = base::system_clock());

}  // namespace nuvrel::transfer
