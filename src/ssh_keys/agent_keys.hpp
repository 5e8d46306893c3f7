#pragma once
// The agent's identities: OpenSSH private keys kept in the secret blocks of pages tagged
// "ssh-key". Every list walks the vault again; what it read of an unchanged file may be kept.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/file_stamp.hpp"
#include "pages/secret.hpp"
#include "ssh_keys/openssh_key.hpp"
#include "ssh_keys/sign.hpp"

namespace nuvrel::ssh_keys {

// The public description of one identity; never holds private material.
struct AgentKey {
    std::string page;  // vault-relative, "/"-separated
    std::string page_title;
    std::string label;
    PublicKey public_key;
    std::vector<std::uint8_t> key_blob;
    std::string comment;  // "label (title)"
};

class KeptKeys;

// Pages in path order, blocks in body order; unusable blocks are skipped (logged when their key
// cannot be opened). Never fails. With `kept`, files whose stamp shows them unchanged since it
// read them are not read again, and keys are opened through it.
std::vector<AgentKey> load_agent_keys(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> master_key,
                                      KeptKeys* kept = nullptr);

// Opens the private key of one decrypted block with its "passphrase" field when needed.
std::expected<PrivateKey, std::string> block_to_agent_key(const std::vector<pages::SecretField>& fields);

// Keys opened from their blocks and kept for the signatures that follow. An entry is found by
// its page and a digest of the block's key fields, so a key edited, moved or removed is opened
// afresh and never signs again. Dropping the cache wipes what it holds; failures are not kept.
class KeptKeys {
public:
    // What block_to_agent_key opens from this block of `page`.
    std::expected<std::shared_ptr<const KeptKey>, std::string> open(const std::string& page,
                                                                    const std::vector<pages::SecretField>& fields);
    std::size_t size() const;

    // A page file as the list last read it, while its stamp stays the same.
    struct SeenFile {
        base::FileStamp stamp;
        bool key_page = false;
        std::string title;        // of a key page
        base::SecretString body;  // of a key page, in its stored form
    };
    using SeenFiles = std::map<std::string, SeenFile>;  // by absolute path
    // The files of the last list, for the next; a list under way meanwhile takes none.
    SeenFiles take_seen();
    void keep_seen(SeenFiles seen);

private:
    using Digest = std::array<std::uint8_t, 32>;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, Digest>, std::shared_ptr<const KeptKey>> kept_;
    SeenFiles seen_;
};

}  // namespace nuvrel::ssh_keys
