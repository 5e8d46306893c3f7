/*
 * Seals text under a vault's sealing key into one JSON file, and later opens it with the master
 * key. Both directions derive the file's name from the vault folder, so keeping and taking meet at
 * the same path. Keeping does not need the master key: it stores the sealing key's wrapped private
 * part beside the sealed text, and taking hands both to crypto::open_sealed_text.
 */
#include "vault/unsaved_text.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "pages/listing_file.hpp"
#include "vault/log_targets.hpp"

namespace nuvrel::vault {

namespace fs = std::filesystem;

namespace {
fs::path file_of(const fs::path& dir, const fs::path& vault_dir) {
    return pages::vault_folder_file(dir, "unsaved-", vault_dir);
}
}  // namespace

std::expected<void, VaultError> keep_unsaved_text(const fs::path& dir, const fs::path& vault_dir,
                                                  const crypto::SealingKey& key, std::string_view text) {
    auto sealed = crypto::seal_text(key, text);
    NUVREL_CHECK_MAP(sealed, VaultError::from_crypto);
    NUVREL_CHECK_MAP(base::ensure_private_dir(dir), VaultError::from_io);
    nlohmann::ordered_json j = {{"vault_dir", vault_dir.native()}, {"key", key.wrapped_private}, {"text", *sealed}};
    NUVREL_CHECK_MAP(base::atomic_write(file_of(dir, vault_dir), j.dump()), VaultError::from_io);
    return {};
}

std::expected<std::optional<base::SecretString>, VaultError> take_unsaved_text(
    const fs::path& dir, const fs::path& vault_dir, std::span<const std::uint8_t> master_key) {
    const fs::path file = file_of(dir, vault_dir);
    auto bytes = base::read_regular_file(file);
    if (!bytes) {
        if (bytes.error().is_not_found()) return std::nullopt;
        return std::unexpected(VaultError::from_io(bytes.error()));
    }
    // With exceptions off, text that is not JSON parses to a discarded value, which is not an
    // object. Each field is then null, so the call answers none instead of an error.
    const auto j = nlohmann::json::parse(*bytes, nullptr, false);
    const auto field = [&](const char* name) -> const std::string* {
        if (!j.is_object()) return nullptr;
        auto it = j.find(name);
        return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    // These point into `j`, so it must outlive them.
    const std::string *folder = field("vault_dir"), *wrapped = field("key"), *text = field("text");
    if (!folder || *folder != vault_dir.native()) return std::nullopt;
    if (!wrapped || !text) return std::unexpected(VaultError::json("the kept text's file is damaged"));
    auto opened = crypto::open_sealed_text(master_key, *wrapped, *text);
    if (!opened) {
        base::log::warn(kCryptoTarget, "[vault] Kept unsaved text not opened: {}", opened.error().to_string());
        return std::nullopt;
    }
    // The file goes only after its text has been opened. If removal fails, the error is returned
    // instead of the text, which stays sealed in the file.
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return std::unexpected(VaultError::from_io(base::IoError::from_error_code(ec)));
    return std::optional(std::move(*opened));
}

}  // namespace nuvrel::vault
