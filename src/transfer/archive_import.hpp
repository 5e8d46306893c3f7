#pragma once
// A zip archive (ours, with or without its password, or any other) into the vault: unpacked
// into a private folder outside the vault, then imported as a markdown folder under
// "imported-YYYYMMDD".
// The folder is a locked `import-XXXXXX` in the runtime folder beside the SSH agent's socket;
// entry and byte limits are checked before extracting.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pages/page.hpp"
#include "transfer/folder_import.hpp"

namespace nuvrel::transfer {

inline constexpr std::uint64_t kZipImportByteLimit = 268435456;
inline constexpr std::uint64_t kZipImportEntryLimit = 100000;

// "I/O error: invalid zip: " and the reader's text.
pages::PageError invalid_zip_error(std::string_view reader_text);

// Unpacks the archive into `dest` (an existing private folder). Entries whose names climb out,
// are absolute or carry a drive prefix are passed over; links are written as the text they
// hold. More entries or declared bytes than the limits are refused before anything is written,
// and an entry delivering more than it declared fails.
pages::PageResult<void> extract_zip_archive(const std::filesystem::path& zip_path,
                                            std::optional<std::string_view> password,
                                            const std::filesystem::path& dest);

// The whole zip import. `work_root` is the private runtime folder that holds the per-import
// folders ("import-XXXXXX", each locked while in use; unlocked ones left by a crash are removed
// first). Nothing of the archive stays there afterwards.
pages::PageResult<FolderImportResult> import_zip_archive(const std::filesystem::path& vault_dir,
                                                         std::span<const std::uint8_t> key,
                                                         const std::filesystem::path& zip_path,
                                                         std::optional<std::string_view> password,
                                                         const std::filesystem::path& work_root);

// The per-import folders' home: "nuvrel" in the user's runtime folder, beside the SSH agent's
// socket; private, outside every synced folder, and gone at logout.
std::filesystem::path zip_import_work_root();

// "imported-" and today's local date as "%Y%m%d".
std::string zip_import_folder_name();

}  // namespace nuvrel::transfer
