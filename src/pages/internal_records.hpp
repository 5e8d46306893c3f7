#pragma once
// The private record files of a vault in `.securenotes/internal`: JSON texts, stored either
// plain or as one "enc:v1:" value under the vault key, read back in either form.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "base/secret.hpp"

namespace nuvrel::pages {

// `.securenotes/internal` inside the vault folder.
std::filesystem::path internal_dir(const std::filesystem::path& vault_dir);

// Creates the folder with its missing parents and restricts it to the current user.
std::expected<void, base::IoError> ensure_internal_dir(const std::filesystem::path& vault_dir);

// The record text, decrypted when stored encrypted. A missing, unreadable, non-UTF-8 or
// undecryptable file, and anything but a regular file (never waited on), all give none: stores
// treat that as no records.
std::optional<base::SecretString> read_internal_file(const std::filesystem::path& file,
                                                     std::span<const std::uint8_t> key);

// "enc:v1:" and the sealed text, on one line; a cipher failure is an error of the general
// kind carrying the cipher's text.
std::expected<std::string, base::IoError> encrypt_value(std::string_view text, std::span<const std::uint8_t> key);

// Replaces the file with exactly these contents (owner-only, atomically). A failure is an
// error of the general kind: "I/O error: " and the cause.
std::expected<void, base::IoError> write_internal_file(const std::filesystem::path& file, std::string_view contents);

}  // namespace nuvrel::pages
