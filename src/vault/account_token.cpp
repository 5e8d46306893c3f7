#include "vault/account_token.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/file_lock.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "crypto/value_cipher.hpp"
#include "vault/log_targets.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::vault {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kMember = "account_token";

AccountTokenError io_error(base::IoError e) {
    AccountTokenError r;
    r.kind = AccountTokenError::Kind::Io;
    r.io = std::move(e);
    return r;
}
AccountTokenError other(AccountTokenError::Kind k, std::string text) {
    AccountTokenError r;
    r.kind = k;
    r.text = std::move(text);
    return r;
}

std::expected<base::SecretString, AccountTokenError> open_sealed(std::string_view text,
                                                                 std::span<const std::uint8_t> key) {
    std::string_view t = base::utf8::trim(text);
    if (!t.starts_with(crypto::kEncPrefix))
        return std::unexpected(other(AccountTokenError::Kind::Crypto, "the account token file holds no sealed value"));
    auto plain = crypto::decrypt_value(key, t.substr(crypto::kEncPrefix.size()));
    if (!plain) return std::unexpected(other(AccountTokenError::Kind::Crypto, plain.error().to_string()));
    return std::move(*plain);
}

// The file's text without the member, other members in their order; none when it has no such
// member (or is no JSON object).
std::optional<base::SecretString> without_token(std::string_view text) {
    try {
        ordered_json j = ordered_json::parse(text);
        if (!j.is_object() || !j.contains(kMember)) return std::nullopt;
        j.erase(std::string(kMember));
        return base::SecretString(base::json::pretty(j));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Takes the clear token out of one settings file; the file is left as it was when that fails.
std::expected<void, base::IoError> strip_file(const fs::path& file) {
    auto text = base::read_file(file);
    if (!text)
        return text.error().is_not_found() ? std::expected<void, base::IoError>{} : std::unexpected(text.error());
    base::SecretString held(*text);
    base::secure_zero(text->data(), text->size());
    auto stripped = without_token(held.view());
    if (!stripped) return {};
    return base::atomic_write(file, stripped->view());
}

// The clear token one settings file holds; none when the file or the member is missing.
std::expected<std::optional<base::SecretString>, AccountTokenError> clear_token_in(const fs::path& file,
                                                                                   bool missing_is_none) {
    auto text = base::read_file(file);
    if (!text) {
        if (missing_is_none && text.error().is_not_found()) return std::optional<base::SecretString>{};
        return std::unexpected(io_error(text.error()));
    }
    base::SecretString held(*text);
    base::secure_zero(text->data(), text->size());
    auto doc = base::json::parse(held.view());
    if (!doc) return std::unexpected(other(AccountTokenError::Kind::Json, doc.error().to_string()));
    const auto& root = doc->root();
    const base::json::Value* member = root.kind() == base::json::Kind::Object ? root.find(kMember) : nullptr;
    if (!member || member->kind() != base::json::Kind::String) return std::optional<base::SecretString>{};
    return std::optional<base::SecretString>(base::SecretString(member->as_string()));
}

std::expected<std::optional<base::SecretString>, AccountTokenError> migrate(const fs::path& vault_dir,
                                                                            std::span<const std::uint8_t> key) {
    auto found = clear_token_in(config_path(vault_dir), false);
    NUVREL_CHECK(found);
    // A settings write of an older version dropped the member from config.json; the backup it
    // made of the file before still holds it. An unreadable backup counts as none.
    if (!*found) {
        auto backup = clear_token_in(config_backup_path(vault_dir), true);
        if (backup && *backup) found = std::move(backup);
    }
    if (!*found) return std::optional<base::SecretString>{};
    base::SecretString token = std::move(**found);

    NUVREL_CHECK(write_account_token(vault_dir, key, token.view()));
    if (auto s = strip_file(config_path(vault_dir)); !s) {
        // Both or neither: the next read moves it again.
        ::unlink(account_token_path(vault_dir).c_str());
        return std::unexpected(io_error(s.error()));
    }
    // The settings backup is a copy of an earlier config.json and may hold the token too.
    if (auto s = strip_file(config_backup_path(vault_dir)); !s)
        base::log::warn(kSyncTarget, "[sync] config.json.bak still holds the account token: {}", s.error().to_string());
    base::log::info(kSyncTarget, "[sync] the account token moved out of config.json into its sealed file");
    return std::optional<base::SecretString>(std::move(token));
}

}  // namespace

fs::path account_token_path(const fs::path& vault_dir) {
    return vault_dir / ".securenotes" / "account-token";
}

std::expected<void, AccountTokenError> write_account_token(const fs::path& vault_dir,
                                                           std::span<const std::uint8_t> master_key,
                                                           std::string_view token) {
    auto sealed = crypto::encrypt_to_base64(master_key, token);
    if (!sealed) return std::unexpected(other(AccountTokenError::Kind::Crypto, sealed.error().to_string()));
    std::string text(crypto::kEncPrefix);
    text += *sealed;
    NUVREL_CHECK_MAP(base::atomic_write(account_token_path(vault_dir), std::string_view(text)), io_error);
    return {};
}

std::expected<std::optional<base::SecretString>, AccountTokenError> read_account_token(
    const fs::path& vault_dir, std::span<const std::uint8_t> master_key) {
    const fs::path sealed = account_token_path(vault_dir);
    auto read_sealed = [&]() -> std::optional<std::expected<std::optional<base::SecretString>, AccountTokenError>> {
        auto text = base::read_file(sealed);
        if (!text) {
            if (text.error().is_not_found()) return std::nullopt;
            return std::unexpected(io_error(text.error()));
        }
        auto token = open_sealed(*text, master_key);
        NUVREL_CHECK(token);
        return std::optional<base::SecretString>(std::move(*token));
    };
    if (auto r = read_sealed()) return std::move(*r);
    // One move at a time, across processes too: a second reader waits and then finds the sealed file.
    auto lock = base::FileLock::acquire(vault_dir / ".securenotes" / "account-token.lock");
    NUVREL_CHECK_MAP(lock, io_error);
    if (auto r = read_sealed()) return std::move(*r);
    return migrate(vault_dir, master_key);
}

}  // namespace nuvrel::vault
