#pragma once
// The frame every record store in `.securenotes/internal` shares: where a store's file lies,
// reading it whole in its plain or encrypted form, and one locked read-change-write that never
// replaces a file it could not use (that file is set aside under a name of its own first).
// Files are read through base::read_regular_file: opened without blocking or following a link;
// anything but a regular file is set aside like a damaged record.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.hpp"

namespace nuvrel::records {

// `.securenotes/internal/<name>` inside the vault folder.
std::filesystem::path store_file(const std::filesystem::path& vault_dir, std::string_view name);

// A store kept plain passes no key; an encrypted one passes the vault key.
struct StoreForm {
    std::optional<std::span<const std::uint8_t>> key;
};

// The file's JSON text: none when it is missing, unreadable, not a regular file (a FIFO there is
// never waited on), not UTF-8 or (encrypted form) does not decrypt. A plain store never
// decrypts, so an "enc:v1:" content comes back as text that its parser then refuses.
std::optional<std::string> read_store_text(const std::filesystem::path& vault_dir, std::string_view name,
                                           const StoreForm& form = {});

// Gets the current text (null: no file, or a file set aside because it could not be used) and
// answers the new text to store, or none when the text it was given cannot be used.
using Rewrite = std::function<std::optional<std::string>(const std::string* current)>;

// One read-change-write under the store's lock ("<file>.lock" beside it, held across threads
// and processes). A file that exists but cannot be read, decrypted or parsed is renamed to
// "<name>.unreadable-<ms>" with a warning before the new text is written; when that rename
// fails nothing is written and the error is the result. The encrypted form seals the text.
std::expected<void, base::IoError> rewrite_store(const std::filesystem::path& vault_dir, std::string_view name,
                                                 const Rewrite& rewrite, const StoreForm& form = {});

}  // namespace nuvrel::records
