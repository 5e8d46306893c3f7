/*
 * Builds a vault on disk in a fixed order and undoes the work when a step fails. create_vault
 * checks the password length, calls init_vault, then hands the keys and the path to the
 * VaultState. init_vault lays down the marker, the folders, the key file and the settings, and
 * ends with the git history. The marker file is the state these steps share: an error returned
 * after it is made goes through roll_back, while an interrupted run leaves it for
 * creation_unfinished to find. A failure to set up git is logged and the vault is kept.
 */
#include "vault/init.hpp"

#include <fmt/format.h>
#include <git2.h>
#include <openssl/evp.h>

#include <system_error>

#include "base/base64.hpp"
#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "crypto/key_files.hpp"
#include "history/commit.hpp"
#include "history/git_state.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "vault/clients.hpp"
#include "vault/folders.hpp"
#include "vault/help_pages.hpp"
#include "vault/log_targets.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::vault {
namespace fs = std::filesystem;
namespace {

VaultError io_from(const std::error_code& ec) {
    return VaultError::from_io(base::IoError::from_errno(ec.value()));
}

// libgit2 owns this text, so it is copied out here and has to be asked for before the matching
// git_libgit2_shutdown.
std::string git_text() {
    const git_error* e = git_error_last();
    return e && e->message ? e->message : "unknown error";
}

// The first four bytes of the SHA-256 digest as eight hex digits, so logs can be compared without
// printing the key. A digest starting 0a ff 00 1b gives "0aff001b".
std::string fingerprint(std::span<const std::uint8_t> key) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(key.data(), key.size(), md, &len, EVP_sha256(), nullptr);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", md[0], md[1], md[2], md[3]);
}

fs::path creation_marker(const fs::path& vault_dir) {
    return vault_dir / ".securenotes" / std::string(kCreationMarker);
}

// Empties the private folder but for the marker, which goes last: a removal that fails part way
// leaves a folder the next creation still knows as its own.
std::error_code empty_private_dir(const fs::path& vault_dir) {
    const fs::path priv = vault_dir / ".securenotes";
    const fs::path marker = creation_marker(vault_dir);
    std::error_code ec;
    for (fs::directory_iterator it(priv, ec), end; !ec && it != end; it.increment(ec)) {
        // Both paths are built from the same private folder path, so plain path comparison finds
        // the marker.
        if (it->path() == marker) continue;
        fs::remove_all(it->path(), ec);
        if (ec) return ec;
    }
    // Catches an error from opening or advancing the iterator, which ends the loop without passing
    // the check inside it. The marker then stays in place.
    if (ec) return ec;
    fs::remove(marker, ec);
    return ec;
}

// Puts the private folder back to the empty state it had before a failed creation, so the
// folder can be created again (a half-made `.securenotes` would refuse both create and unlock).
void roll_back(const fs::path& vault_dir, bool help_was_there) {
    (void)empty_private_dir(vault_dir);
    std::error_code ec;
    // A help folder that was there before may hold the user's files, so it is spared. The default
    // folders stay in either case, and create_directories accepts them on the next attempt.
    if (!help_was_there) fs::remove_all(vault_dir / "help", ec);
}

// Initializing a repository that already exists leaves its history alone, so this suits both a
// fresh folder and one used before. No commit is made.
std::expected<void, VaultError> create_or_reopen_repo(const fs::path& vault_dir) {
    git_libgit2_init();
    git_repository* repo = nullptr;
    int rc = git_repository_init(&repo, vault_dir.c_str(), 0);
    if (rc < 0) {
        // Copied before the shutdown below, which may free libgit2's error state.
        auto t = git_text();
        git_libgit2_shutdown();
        return std::unexpected(VaultError::git(t));
    }
    git_repository_free(repo);
    git_libgit2_shutdown();
    return {};
}

}  // namespace

// reconcile_gitignore compares and replaces this text as a whole, so changing one body line
// rewrites the block in a vault's file the next time it is reconciled.
std::string gitignore_block() {
    return fmt::format(
        "{}\n"
        "# Vault internals \u2014 device-local, never committed or synced. This covers the\n"
        "# encrypted master key, the local API tokens, account data, the search\n"
        "# index, sync state, brute-force counters, sharing keys and the usage journal.\n"
        "# The whole directory is excluded on purpose: naming individual files has twice\n"
        "# let a new one through.\n"
        ".securenotes/\n"
        "# The drop folder holds files on their way in, and what could not be taken in.\n"
        "# A rejected drop can be a plaintext credential file; it is never history.\n"
        ".inbox/\n"
        "*.tmp\n"
        "{}",
        kGitignoreBegin, kGitignoreEnd);
}

// Handles three cases: no file (a new one is made), a file with a managed block (the block is
// swapped), and a file without one (the block is appended). Text outside the block is kept.
std::expected<void, VaultError> reconcile_gitignore(const fs::path& vault_dir) {
    const fs::path path = vault_dir / ".gitignore";
    const std::string block = gitignore_block();
    auto text = base::read_file(path);
    std::string next;
    std::string old;
    if (!text) {
        // Just a missing file may be replaced by a new one. Going on after another read error
        // would overwrite rules that could not be read.
        if (!text.error().is_not_found()) return std::unexpected(VaultError::from_io(text.error()));
        next = "# Nuvrel vault\n\n" + block + "\n";
    } else {
        old = std::move(*text);
        std::size_t i = 0;
        bool valid = true;
        while (i < old.size() && valid) {
            unsigned char c = static_cast<unsigned char>(old[i]);
            // The lead byte gives the sequence length, and 0 marks a byte that cannot start one.
            // For C3 A9, C3 & E0 is C0, so the length is 2, and A9 & C0 is 80, a proper
            // continuation byte.
            std::size_t len = c < 0x80             ? 1
                              : (c & 0xE0) == 0xC0 ? 2
                              : (c & 0xF0) == 0xE0 ? 3
                              : (c & 0xF8) == 0xF0 ? 4
                                                   : 0;
            // Tested before the continuation bytes are read: the inner loop runs only while valid
            // holds, which keeps old[i + k] inside the text.
            if (len == 0 || i + len > old.size()) valid = false;
            for (std::size_t k = 1; valid && k < len; ++k)
                if ((static_cast<unsigned char>(old[i + k]) & 0xC0) != 0x80) valid = false;
            i += len ? len : 1;
        }
        if (!valid)
            return std::unexpected(VaultError::from_io(base::IoError::other("stream did not contain valid UTF-8")));
        auto b = old.find(kGitignoreBegin);
        auto e = old.find(kGitignoreEnd);
        if (b != std::string::npos && e != std::string::npos && b >= e) {
            // Markers out of order: a block appended by an earlier run is the last begin marker
            // with an end marker after it; taking it keeps the file from growing at every unlock.
            auto lb = old.rfind(kGitignoreBegin);
            auto le = old.find(kGitignoreEnd, lb);
            if (le != std::string::npos) b = lb, e = le;
        }
        if (b != std::string::npos && e != std::string::npos && b < e) {
            // The cut ends right after the end marker, so the line break behind it belongs to the
            // kept text. A block that is already current therefore gives back the same bytes.
            next = old.substr(0, b) + block + old.substr(e + kGitignoreEnd.size());
        } else {
            // "a" becomes "a", a blank line, the block and a final line break. The added break
            // keeps the block from joining an unfinished last line.
            next = old;
            if (!next.empty() && !next.ends_with('\n')) next += '\n';
            next += "\n" + block + "\n";
        }
        // An up-to-date file is not written again.
        if (next == old) return {};
    }
    NUVREL_CHECK_MAP(base::atomic_write(path, std::string_view(next)), VaultError::from_io);
    return {};
}

std::expected<void, VaultError> initial_commit(const fs::path& vault_dir, const base::Clock& clock) {
    git_libgit2_init();
    // Declared before free_all and so destroyed after it: the git objects are released while
    // libgit2 is still running.
    struct Shutdown {
        ~Shutdown() { git_libgit2_shutdown(); }
    } shutdown;
    git_repository* repo = nullptr;
    git_index* index = nullptr;
    git_tree* tree = nullptr;
    git_signature* sig = nullptr;
    // Holds references, so it sees the pointers as they are at exit. Those never filled in are
    // null, which libgit2's free functions accept.
    struct Free {
        git_repository*& r;
        git_index*& i;
        git_tree*& t;
        git_signature*& s;
        ~Free() {
            git_signature_free(s);
            git_tree_free(t);
            git_index_free(i);
            git_repository_free(r);
        }
    } free_all{repo, index, tree, sig};
    // The error text is read while the return value is built, before the destructors above run.
    auto fail = [] { return std::unexpected(VaultError::git(git_text())); };
    if (git_repository_init(&repo, vault_dir.c_str(), 0) < 0) return fail();
    if (git_repository_index(&index, repo) < 0) return fail();
    if (auto s = history::stage_all(repo, index); !s) return std::unexpected(VaultError::git(s.error().display()));
    // Has to come before the index is written and made into a tree, because the commit takes
    // whatever the index holds then.
    if (auto u = history::unstage_private_paths(index); !u)
        return std::unexpected(VaultError::git(u.error().display()));
    if (git_index_write(index) < 0) return fail();
    git_oid tree_id, commit_id;
    if (git_index_write_tree(&tree_id, index) < 0) return fail();
    if (git_tree_lookup(&tree, repo, &tree_id) < 0) return fail();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    std::string name(history::kSignatureName), email(history::kSignatureEmail);
    if (git_signature_new(&sig, name.c_str(), email.c_str(), static_cast<git_time_t>(secs), 0) < 0) return fail();
    // git_commit_create needs a null-terminated string, which a string_view does not promise.
    std::string message(kInitialCommitMessage);
    // With no parents given, libgit2 refuses to move a HEAD branch that already has commits. In
    // such a folder this step fails and the existing history stays.
    if (git_commit_create(&commit_id, repo, "HEAD", sig, sig, nullptr, message.c_str(), tree, 0, nullptr) < 0)
        return fail();
    return {};
}

// "né" is the bytes 6E C3 A9. A9 is a continuation byte and is passed over, so the result is 2.
std::size_t count_code_points(std::string_view text) noexcept {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::expected<InitResult, VaultError> init_vault(const fs::path& vault_dir, std::string_view password,
                                                 std::optional<std::string> vault_id, const base::Clock& clock) {
    const fs::path priv = vault_dir / ".securenotes";
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link also counts as present. An empty
    // private folder skips this block and is used as it stands.
    if (fs::exists(fs::symlink_status(priv, ec)) && folder_has_entries(priv)) {
        // Only a folder our own creation marked is emptied and started again; anything else
        // there (a file of the user's, a link, an unreadable folder, a key file) is kept and
        // refused.
        if (!creation_unfinished(vault_dir)) return std::unexpected(VaultError::already_exists(vault_dir.string()));
        if (auto e = empty_private_dir(vault_dir); e) return std::unexpected(io_from(e));
    }
    // Has to be recorded before write_help_pages runs, or roll_back could not tell the user's help
    // folder from a new one.
    const bool help_was_there = fs::exists(fs::symlink_status(vault_dir / "help", ec));

    fs::create_directories(priv, ec);
    if (ec) return std::unexpected(io_from(ec));
    // Access is restricted before the key file and the settings are put inside.
    NUVREL_CHECK_MAP(base::restrict_acl(priv), VaultError::from_io);
    // First in, last out: while it is there the folder is a creation of ours, not a vault.
    NUVREL_CHECK_MAP(base::create_new_file(creation_marker(vault_dir)), VaultError::from_io);

    // For steps after the marker exists. Earlier errors return directly, since there is nothing of
    // this creation to undo yet.
    auto fail = [&](VaultError e) -> std::expected<InitResult, VaultError> {
        roll_back(vault_dir, help_was_there);
        return std::unexpected(std::move(e));
    };

    fs::create_directory(priv / "index", ec);
    if (ec) return fail(io_from(ec));
    for (std::string_view f : kDefaultFolders) {
        fs::create_directories(vault_dir / f, ec);
        if (ec) return fail(io_from(ec));
    }

    auto key = crypto::create_vault_key_file(password, priv / "vault.key");
    if (!key) return fail(VaultError::from_crypto(key.error()));
    InitResult result{std::move(*key), {}};

    VaultConfig cfg;
    cfg.vault_id = vault_id;
    // create_vault reads the id back from the settings file to derive the group key, so it has to
    // be set before that file is written.
    if (auto id = ensure_vault_id(cfg); !id) return fail(id.error());
    cfg.master_key_verify = crypto::vault_key_verifier(result.master_key);

    {
        // The tokens pass through cfg just so migrate_legacy_api_tokens can take them. Both must
        // be generated first, and a failure is logged without stopping the creation.
        auto notes = generate_api_token(ClientScope::Notes);
        auto secrets = generate_api_token(ClientScope::Secrets);
        if (notes && secrets) {
            cfg.local_api_notes_token = std::string(notes->view());
            cfg.local_api_secrets_token = std::string(secrets->view());
            if (auto m = migrate_legacy_api_tokens(vault_dir, cfg); !m)
                base::log::warn(kInitTarget, "[vault] API token migration failed: {}", m.error().to_string());
        } else {
            base::log::warn(kInitTarget, "[vault] API token migration failed: {}",
                            (notes ? secrets.error() : notes.error()).to_string());
        }
        // Whatever happened, no token stays in the settings.
        cfg.local_api_notes_token.reset();
        cfg.local_api_secrets_token.reset();
        cfg.local_api_token.reset();
    }

    std::string json;
    // An exception leaving this function would bypass roll_back, so it is turned into an error
    // here. The text is made after the tokens were reset and holds none.
    try {
        json = config_to_pretty_json(cfg);
    } catch (const std::exception& e) {
        return fail(VaultError::json(e.what()));
    }
    if (auto w = base::atomic_write(config_path(vault_dir), std::string_view(json)); !w)
        return fail(VaultError::from_io(w.error()));

    std::string b64 = base::base64_encode(std::span<const std::uint8_t>(result.master_key));
    result.recovery_key = base::SecretString(b64);
    // b64 is an ordinary string with the key in clear, so its buffer is wiped once the recovery
    // key has been built.
    base::secure_zero(b64.data(), b64.size());

    if (!vault_id) {
        write_help_pages(vault_dir, clock);
        // Written before the commit, so the file is on disk when initial_commit stages the folder.
        // Unlike a failed commit, a failure here undoes the creation.
        if (auto g = reconcile_gitignore(vault_dir); !g) return fail(g.error());
        if (auto c = initial_commit(vault_dir, clock); !c)
            base::log::warn(kInitTarget, "Vault created at {} but version history could not be set up: {}",
                            vault_dir.string(), c.error().to_string());
    } else {
        // The account's history brings its own .gitignore: one made here would stand untracked
        // in the way of the first pull.
        if (auto c = create_or_reopen_repo(vault_dir); !c)
            base::log::warn(kInitTarget, "Vault created at {} but version history could not be set up: {}",
                            vault_dir.string(), c.error().to_string());
    }
    // From here on the folder counts as a vault. If the marker cannot be removed the creation is
    // undone, because a later one would otherwise take the finished vault for a leftover and empty
    // it.
    fs::remove(creation_marker(vault_dir), ec);
    if (ec) return fail(io_from(ec));
    return result;
}

// A status that cannot be read gives false, so on doubt init_vault refuses the folder instead of
// emptying it.
bool creation_unfinished(const fs::path& vault_dir) {
    std::error_code ec;
    // Neither the private folder nor the marker may be a link: what one leads to is not ours.
    if (!fs::is_directory(fs::symlink_status(vault_dir / ".securenotes", ec))) return false;
    return fs::is_regular_file(fs::symlink_status(creation_marker(vault_dir), ec));
}

std::expected<base::SecretString, VaultError> create_vault(VaultState& vault, search::SearchState* search,
                                                           history::GitState* git, base::SecretString password,
                                                           std::string_view vault_dir_text) {
    // Counts code points, not bytes: six "é" fill 12 bytes but count as 6 and are refused.
    if (count_code_points(password.view()) < 12) return std::unexpected(VaultError::password_too_short());
    const fs::path dir = expand_tilde(vault_dir_text);
    auto made = init_vault(dir, password.view(), std::nullopt, vault.clock());
    NUVREL_CHECK(made);

    std::string vault_id = read_config(dir).vault_id.value_or(std::string());
    auto group = crypto::derive_sync_group_key(password.view(), vault_id);
    // Wiped before the result is checked, so a failed derivation does not leave the password
    // behind either.
    password.wipe();
    NUVREL_CHECK_MAP(group, VaultError::from_crypto);
    // Has to run before the group key is moved into the vault below.
    base::log::debug(kCryptoTarget, "[crypto] create_vault: group_key_fingerprint={}", fingerprint(*group));

    NUVREL_CHECK(vault.set_master_key(std::move(made->master_key)));
    NUVREL_CHECK(vault.set_group_key(std::move(*group)));
    NUVREL_CHECK(vault.set_vault_path(dir));

    // Search and history are optional: a null pointer skips them, and a failed index is logged
    // while the vault stays open.
    if (search) {
        if (auto r = search::init_search_index(dir, *search); !r)
            base::log::warn(kInitTarget, "Failed to initialize search engine: {}", r.error().to_string());
    }
    if (git) history::open_git_history(dir, *git);
    // A member of a local is not moved implicitly, so the explicit move is what avoids a copy of
    // the recovery key.
    return std::move(made->recovery_key);
}

}  // namespace nuvrel::vault
