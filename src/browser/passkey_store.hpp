#pragma once
// Passkeys kept in the vault: one secret block per passkey on the page of its relying party
// (folder "passkeys", title the rp id). Every change of such a page runs under one per-vault
// lock, so two writers never drop each other's key.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/secret.hpp"
#include "pages/page.hpp"
#include "pages/secret.hpp"

namespace nuvrel::browser {

struct StoredPasskey {
    std::string page_path;
    std::string label;
    std::string rp_id;
    std::string rp_name;
    std::string credential_id;
    std::string user_name;
    std::string user_display_name;
    std::string created;
    std::optional<std::string> last_used;
    std::vector<std::uint8_t> user_id;
    base::SecretBytes private_key;  // wiped with the record
};

// A passkeys page as found: vault-relative path and the body as stored.
struct PasskeyPage {
    std::string path;
    std::string body;
    bool encrypted = false;  // the whole body is one "enc:v1:" value
};

// Pages in folder "passkeys" titled `rp_id` (ASCII case folded), sorted by path bytes. Links are
// not followed; unreadable pages are passed over.
std::vector<PasskeyPage> find_passkey_pages(const std::filesystem::path& vault_dir, std::string_view rp_id);

// Every passkey of the relying party, pages by path then blocks in body order; whole-body
// encrypted pages are opened too. Blocks that do not open or decode are passed over.
std::vector<StoredPasskey> load_passkeys(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> key,
                                         std::string_view rp_id);

// The per-vault lock: a mutex of the process and `.securenotes/passkeys.lock` across processes.
class PasskeyLock {
public:
    static pages::PageResult<PasskeyLock> acquire(const std::filesystem::path& vault_dir);
    PasskeyLock(PasskeyLock&&) noexcept;
    PasskeyLock& operator=(PasskeyLock&&) noexcept;
    ~PasskeyLock();
    struct Held;

private:
    explicit PasskeyLock(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held_;
};

// The label a new passkey gets: "{user} ({rp})", with " " and the first 4 credential-id bytes in
// base64url when that is taken among `taken`.
std::string new_passkey_label(std::string_view user_name, std::string_view display_name, std::string_view rp_id,
                              std::span<const std::uint8_t> credential_id, std::span<const std::string> taken);

// The labels of every block on the page a new passkey of `rp_id` would go to (none when the vault
// has no page for it yet). Call under the lock.
std::vector<std::string> target_page_labels(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> key,
                                            std::string_view rp_id, const PasskeyLock& held);

// Adds one new block to the first page of the relying party (created when missing): never merges
// into an existing block; a label already on the page is LabelConflict. Returns the written page.
pages::PageResult<pages::Page> save_passkey_block(const std::filesystem::path& vault_dir,
                                                  std::span<const std::uint8_t> key, std::string_view rp_id,
                                                  std::string_view label, std::span<const pages::SecretField> fields,
                                                  const PasskeyLock& held,
                                                  const base::Clock& clock = base::system_clock());

// Sets `last_used` in the block of `page_path` that holds `credential_id`.
pages::PageResult<void> record_passkey_use(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> key,
                                           std::string_view page_path, std::string_view credential_id,
                                           const base::Clock& clock = base::system_clock());

// A passkey as the interface lists it: no key and no user handle.
struct PasskeyEntry {
    std::string page_path, label, rp_id, rp_name, credential_id, user_name, user_display_name, created;
    std::optional<std::string> last_used;
};

// Every passkey of the vault, newest "created" first (stable: page path, then block order).
std::vector<PasskeyEntry> list_passkeys(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> key);

// Removes the block of `page_path` whose credential id is exactly `credential_id`; "no passkey with
// credential id {}" as a secret-block error when there is none.
pages::PageResult<void> delete_passkey(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> key,
                                       std::string_view page_path, std::string_view credential_id,
                                       const base::Clock& clock = base::system_clock());

}  // namespace nuvrel::browser
