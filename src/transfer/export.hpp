#pragma once
// The vault going out: every page decrypted into one zip archive (AES-256 under a password or
// plain), or only the secret blocks as CSV or JSON. Targets inside the vault are refused, and a
// target is replaced only by a complete file readable by its owner alone.
//
// Each zip entry is a zip_source_function that renders and decrypts its page only when
// zip_close pulls it, then drops it; under a password the entry also compresses and seals it
// there (zip_aes.hpp), so libzip only copies it. The secrets go out in secrets_export.cpp. Both
// files are built beside the target and renamed over it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "pages/page.hpp"

namespace nuvrel::transfer {

// The reply of both exports: {"pages_exported","secrets_exported","file_path"}.
struct ExportResult {
    std::uint64_t pages_exported = 0;
    std::uint64_t secrets_exported = 0;
    std::string file_path;
};
std::string export_result_json(const ExportResult& r);

// What a value or a whole body becomes when the open vault's key cannot open it.
inline constexpr std::string_view kSecretExportPlaceholder =
    "[secret could not be decrypted — encrypted with a different vault's key]\n";
inline constexpr std::string_view kBodyExportPlaceholder =
    "[page body could not be decrypted — encrypted with a different vault's key]\n";

// The body with every secret block's "enc:v1:" value opened (a placeholder where the key does
// not open it); lines joined with LF, the body's final line break kept. Never fails.
base::SecretString decrypt_secrets_for_export(std::string_view body, std::span<const std::uint8_t> key);
// A whole-page value opened, or the body placeholder. Never fails.
base::SecretString decrypt_body_for_export(std::string_view body, std::span<const std::uint8_t> key);
// The body as both exports write it: the whole-page value opened first when `meta` says so.
base::SecretString exported_body(const pages::PageMeta& meta, std::string_view stored_body,
                                 std::span<const std::uint8_t> key);

// One exportable page: its vault-relative name and the page as stored.
struct ExportPage {
    std::string name;
    std::filesystem::path file;
    pages::ParsedPage page;
};
// The page walk both exports share: the page model's walk (no dot names, no "_media", no link
// out), each file read and parsed; unreadable or unparsable files are passed over.
void walk_export_pages(const std::filesystem::path& vault_dir, const std::function<void(ExportPage&)>& visit);

// Writes the zip archive of every page. An empty or absent password writes a plain archive.
pages::PageResult<ExportResult> export_vault_complete(const std::filesystem::path& vault_dir,
                                                      const std::string& file_path,
                                                      std::optional<std::string_view> password,
                                                      std::span<const std::uint8_t> key);

// One secret block of the secrets export.
struct SecretExportRow {
    std::string page;
    std::string folder;
    std::string label;
    base::SecretString value;  // trimmed, never empty
};

// A key that counts as a field although it holds a space ("API Key", ...).
bool is_credential_field_label(std::string_view key);
// The closed, non-empty secret blocks of a decrypted body, outside code fences.
void extract_secret_rows(const pages::PageMeta& meta, std::string_view decrypted_body,
                         std::vector<SecretExportRow>& rows);
// The two file layouts, byte for byte.
base::SecretString render_secrets_csv(std::span<const SecretExportRow> rows);
base::SecretString render_secrets_json(std::span<const SecretExportRow> rows);

// The secrets export; `format` "csv" or "json", judged after the walk. The key is taken only
// once the target passed the vault check, so `key` is a callback giving none when locked.
pages::PageResult<ExportResult> export_secrets_only(const std::filesystem::path& vault_dir,
                                                    const std::string& file_path, std::string_view format,
                                                    const std::function<std::optional<base::SecretBytes>()>& key);

}  // namespace nuvrel::transfer
