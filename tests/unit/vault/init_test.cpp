/*
 * Checks vault creation against real folders, a real git and a separate Python script, and then
 * the upkeep of the managed block in .gitignore. Creation is entered in two ways: `create_vault`
 * also leaves the new vault open in a `VaultState`, while `init_vault` takes no state and accepts
 * the id of an existing vault for a restore. What `.securenotes` holds decides whether creation
 * goes on: absent, empty or carrying a genuine creation marker it proceeds, and the other contents
 * tried here are refused and kept. Each test builds its own temporary folders, so the tests do not
 * depend on their order.
 */
#include "vault/init.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include "base/base64.hpp"
#include "crypto/key_files.hpp"
#include "support/files.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "vault/clients.hpp"
#include "vault/help_pages.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"
#include "vault_test_util.hpp"

using nuvrel::testing::slurp;
using nuvrel::testing::spit;

namespace fs = std::filesystem;
using namespace nuvrel;
namespace nt = nuvrel::testing;

using vault::test::git;
using vault::test::kPassword;

TEST(CreateVault, LaysOutAWholeVault) {
    nt::TempDir dir;
    vault::VaultState state;
    auto rk = vault::create_vault(state, nullptr, nullptr, base::SecretString(kPassword), dir.path().string());
    ASSERT_TRUE(rk) << rk.error().to_string();
    const std::string recovery(rk->view());
    // The recovery key is 32 bytes in padded base64: 11 groups of 4 characters, the last one
    // padded, make 44.
    ASSERT_EQ(recovery.size(), 44u);

    // History: one commit, the help pages and .gitignore, nothing private.
    EXPECT_EQ(git(dir.path(), "log --format=%s"), "Initial vault setup\n");
    EXPECT_EQ(git(dir.path(), "log --format=%an"), "Nuvrel\n");
    std::string files = git(dir.path(), "ls-files");
    EXPECT_EQ(files.find(".securenotes"), std::string::npos);
    EXPECT_NE(files.find(".gitignore\n"), std::string::npos);
    std::string help = git(dir.path(), "ls-files help");
    // `ls-files` prints one path per line, so the line feeds count the committed pages.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 15);
    // This git takes --quiet with one path only.
    for (const char* p : {".securenotes/x", ".inbox/y", "a.tmp"})
        EXPECT_EQ(nt::run_command("git -C " + nt::shell_quote(dir.path().string()) + " check-ignore -q " + p).exit_code,
                  0)
            << p;
    // git checks the objects and the commit itself, so a history that merely looks right in the
    // log is not enough.
    EXPECT_EQ(nt::run_command("git -C " + nt::shell_quote(dir.path().string()) + " fsck --strict 2>&1").exit_code, 0);

    // Private folder and key file.
    struct stat st {};
    ASSERT_EQ(::stat((dir / ".securenotes").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: the owner has full access,
    // group and others none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(fs::file_size(dir / ".securenotes/vault.key"), 77u);
    // The key file is read a second time outside the C++ code: the script gets the folder, the
    // password and the recovery key, so a mistake shared by the C++ writer and reader would still
    // show.
    auto py = nt::run_command("/usr/bin/python3 " NUVREL_SOURCE_DIR "/tests/peers/vault_key_check.py " +
                              nt::shell_quote(dir.path().string()) + " " + nt::shell_quote(kPassword) + " " +
                              nt::shell_quote(recovery));
    EXPECT_EQ(py.out, "ok\n");
    for (auto f : vault::kDefaultFolders) EXPECT_TRUE(fs::is_directory(dir / std::string(f))) << f;
    EXPECT_TRUE(fs::is_directory(dir / ".securenotes/index"));

    // Settings: verifier of the key, an id, the help version, no token; no final line feed.
    std::string cfg_text = slurp(vault::config_path(dir.path()));
    EXPECT_FALSE(cfg_text.ends_with("\n"));
    auto cfg = vault::parse_config_json(cfg_text);
    ASSERT_TRUE(cfg);
    // The recovery key is the master key itself in base64. Decoded, it must give the verifier
    // stored in the settings and, further down, equal the key held by the open vault.
    auto key = base::base64_decode(recovery);
    ASSERT_TRUE(key);
    EXPECT_EQ(cfg->master_key_verify, crypto::vault_key_verifier(*key));
    // The text form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_TRUE(cfg->vault_id && cfg->vault_id->size() == 36);
    EXPECT_EQ(cfg->help_pages_version, "4.2.0");
    // Fails as soon as one of the three token fields is set.
    EXPECT_FALSE(cfg->local_api_notes_token || cfg->local_api_secrets_token || cfg->local_api_token);

    // Two clients, hashes only; no token in clear anywhere in the folder.
    auto reg = vault::load_client_registry(dir.path());
    ASSERT_TRUE(reg);
    // Asserted rather than expected, because the indexed reads below would run past a shorter
    // list.
    ASSERT_EQ(reg->clients.size(), 2u);
    EXPECT_EQ(reg->clients[0].scope, vault::ClientScope::Notes);
    EXPECT_EQ(reg->clients[1].scope, vault::ClientScope::Secrets);
    const std::regex hash("^[0-9a-f]{64}$");
    for (auto& c : reg->clients) EXPECT_TRUE(std::regex_match(c.token_hash, hash));
    // A token in clear is `nvrn_` or `nvrs_` followed by 64 hex digits. The stored hashes are also
    // 64 hex digits but lack the prefix, so they do not match.
    const std::regex token("nvr[ns]_[0-9a-f]{64}");
    // The walk covers the private folder as well. Files under `.git` are passed over, since git
    // compresses its objects and a text search in them would prove little.
    for (auto& e : fs::recursive_directory_iterator(dir.path()))
        if (e.is_regular_file() && e.path().string().find("/.git/") == std::string::npos) {
            std::string text = slurp(e.path());
            EXPECT_FALSE(std::regex_search(text, token)) << e.path();
        }

    // The vault is left open.
    EXPECT_EQ(state.get_vault_path(), dir.path());
    EXPECT_TRUE(state.get_master_key());
    EXPECT_TRUE(state.get_group_key());
    EXPECT_TRUE(base::ct_equal(std::span<const std::uint8_t>(*state.get_master_key()), *key));

    // A second creation is refused and changes nothing.
    std::string before = slurp(vault::config_path(dir.path()));
    // The same password and the same open state are used, so the existing vault alone is the
    // reason for the refusal.
    auto again = vault::create_vault(state, nullptr, nullptr, base::SecretString(kPassword), dir.path().string());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "vault already exists at " + dir.path().string());
    EXPECT_EQ(slurp(vault::config_path(dir.path())), before);
}

TEST(CreateVault, PasswordLengthCountsCodePoints) {
    nt::TempDir dir;
    vault::VaultState state;
    // "elevenchars" has 11 characters, one below the minimum.
    auto short_pw =
        vault::create_vault(state, nullptr, nullptr, base::SecretString("elevenchars"), dir.path().string());
    ASSERT_FALSE(short_pw);
    EXPECT_EQ(short_pw.error().to_string(), "password too short: minimum 12 characters required");
    // The length is checked before anything is written, so a refused password leaves no private
    // folder behind.
    EXPECT_FALSE(fs::exists(dir / ".securenotes"));
    // Each é takes two bytes in UTF-8, so this text is 24 bytes long but counts as 12, just enough
    // for a password.
    EXPECT_EQ(vault::count_code_points("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
              12u);
}

TEST(CreateVault, EmptyPrivateFolderIsTakenOverAndAFileInItRefuses) {
    nt::TempDir a, b;
    fs::create_directories(a / ".securenotes");
    vault::VaultState state;
    // The given id must be stored as it is, not replaced by a new one; the empty private folder
    // made above does not count as a vault.
    EXPECT_TRUE(vault::init_vault(a.path(), kPassword, std::string("11111111-2222-4333-8444-555555555555")));
    EXPECT_EQ(vault::read_config(a.path()).vault_id, "11111111-2222-4333-8444-555555555555");
    EXPECT_FALSE(fs::exists(a / "help"));  // a restored vault brings its own pages
    EXPECT_FALSE(fs::exists(a / ".gitignore"));
    // Even a restore without pages and .gitignore gets its git repository.
    EXPECT_TRUE(fs::exists(a / ".git"));
    // Relies on `spit` making the missing parent folder. One byte is no valid key file, yet
    // without a marker beside it the file is enough to refuse creation.
    spit(b / ".securenotes/vault.key", "x");
    auto r = vault::init_vault(b.path(), kPassword, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, vault::VaultError::Kind::VaultAlreadyExists);
    EXPECT_EQ(slurp(b / ".securenotes/vault.key"), "x");
}

// What an interrupted creation leaves (its marker, a half-made private folder) is no vault:
// creation starts again inside it, and nothing outside it is touched.
TEST(CreateVault, AnInterruptedCreationIsCreatedAgain) {
    nt::TempDir dir;
    fs::create_directories(dir / ".securenotes/index/sub");
    // The marker is an empty file: its presence counts, not its content. With it, the half-written
    // `vault.key` below is taken for a leftover, whereas the same file without a marker makes
    // creation refuse.
    spit(dir / ".securenotes" / std::string(vault::kCreationMarker), "");
    spit(dir / ".securenotes/vault.key", "half");
    spit(dir / ".securenotes/stray", "x");
    spit(dir / "personal/note.md", "mine");
    EXPECT_TRUE(vault::creation_unfinished(dir.path()));
    ASSERT_TRUE(vault::init_vault(dir.path(), kPassword, std::nullopt));
    // The private folder is emptied before creation starts again, so unknown files and nested
    // folders go too and do not end up in the new vault.
    EXPECT_FALSE(fs::exists(dir / ".securenotes/stray"));
    EXPECT_FALSE(fs::exists(dir / ".securenotes/index/sub"));
    // The size of a complete key file, as in the whole-vault test, so the four bytes of "half"
    // were replaced.
    EXPECT_EQ(fs::file_size(dir / ".securenotes/vault.key"), 77u);
    EXPECT_EQ(slurp(dir / "personal/note.md"), "mine");
    // A finished creation leaves no marker: the next one is refused.
    EXPECT_FALSE(fs::exists(dir / ".securenotes" / std::string(vault::kCreationMarker)));
    EXPECT_FALSE(vault::creation_unfinished(dir.path()));
    auto again = vault::init_vault(dir.path(), kPassword, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, vault::VaultError::Kind::VaultAlreadyExists);
}

// A private folder holding anything but an unfinished creation of ours is never cleared, with or
// without a vault id (a restore takes the same way in).
TEST(CreateVault, AForeignPrivateFolderIsRefusedAndKept) {
    const std::string marker(vault::kCreationMarker);
    struct Case {
        const char* name;
        std::function<void(const fs::path&, const fs::path&)> make;  // (vault folder, somewhere outside)
    } cases[] = {
        {"a file of the user's",
         [](const fs::path& d, const fs::path&) { spit(d / ".securenotes/notes.txt", "keep"); }},
        {"a folder without key file",
         [](const fs::path& d, const fs::path&) {
             // Creation makes an `index` folder of its own, so a familiar name is no proof that
             // the content is ours.
             fs::create_directories(d / ".securenotes/index");
             spit(d / ".securenotes/index/notes.txt", "keep");
         }},
        {"a marker that is a folder",
         [&](const fs::path& d, const fs::path&) {
             // The name is right but the entry is a folder, so it does not count as a marker.
             fs::create_directories(d / ".securenotes" / marker);
             spit(d / ".securenotes/notes.txt", "keep");
         }},
        {"a marker that is a link",
         [&](const fs::path& d, const fs::path& out) {
             // The target is an empty regular file, just like a real marker. A check that followed
             // the link would accept it and clear the user's notes.
             spit(out / "target", "");
             spit(d / ".securenotes/notes.txt", "keep");
             fs::create_symlink(out / "target", d / ".securenotes" / marker);
         }},
        {"a private folder that is a link",
         [](const fs::path& d, const fs::path& out) {
             // Here `.securenotes` itself leads elsewhere, and the notes to be kept lie outside
             // the vault folder.
             spit(out / "notes.txt", "keep");
             fs::create_directory_symlink(out, d / ".securenotes");
         }},
        {"a private folder that is a link to a marked one",
         [&](const fs::path& d, const fs::path& out) {
             // Seen through the link, the marker is a real one. The refusal must therefore come
             // from `.securenotes` being a link, or the outside folder would be emptied.
             spit(out / marker, "");
             spit(out / "notes.txt", "keep");
             fs::create_directory_symlink(out, d / ".securenotes");
         }},
    };
    for (const auto& c : cases) {
        // Each case runs without and with a vault id, in fresh folders, because a restore must not
        // get past the check.
        for (bool restore : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (restore ? ", restoring" : ""));
            nt::TempDir dir, outside;
            c.make(dir.path(), outside.path());
            // The slash after `.securenotes` makes `ls` follow a link and list what lies behind
            // it; `cat` adds the contents. One of the two notes files is missing in each case, so
            // its message is dropped and the exit code is not looked at.
            auto listing = [&] {
                return nt::run_command("cd " + nt::shell_quote(dir.path().string()) +
                                       " && ls -lAR .securenotes/ && cat .securenotes/notes.txt "
                                       ".securenotes/index/notes.txt 2>/dev/null")
                    .out;
            };
            const std::string before = listing();
            std::optional<std::string> id;
            if (restore) id = "11111111-2222-4333-8444-555555555555";
            auto r = vault::init_vault(dir.path(), kPassword, id);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), "vault already exists at " + dir.path().string());
            EXPECT_EQ(listing(), before);
            // Guards the comparison above: two empty listings would also be equal if the command
            // had failed.
            EXPECT_NE(before.find("keep"), std::string::npos);
        }
    }
}

TEST(CreateVault, AFailureAfterTheKeyFileLeavesAFolderThatCanBeCreatedAgain) {
    nt::TempDir dir;
    // A .gitignore that is a folder cannot be read as text: creation fails after the key file.
    fs::create_directories(dir / ".gitignore");
    auto r = vault::init_vault(dir.path(), kPassword, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, vault::VaultError::Kind::Io);
    // The key file and the marker are gone but the folder stays. An empty private folder is
    // accepted, so the next attempt can succeed.
    EXPECT_TRUE(fs::is_empty(dir / ".securenotes"));
    EXPECT_FALSE(fs::exists(dir / "help"));
    // With the obstacle gone, the same call in the same folder must work without any cleaning up
    // by the user.
    fs::remove(dir / ".gitignore");
    EXPECT_TRUE(vault::init_vault(dir.path(), kPassword, std::nullopt));
}

TEST(Gitignore, ReconcileKeepsUserLinesAndWritesAtMostOnce) {
    const std::string block = vault::gitignore_block();
    EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 11);
    struct Case {
        std::string before;
        std::string after;
    };
    // An empty file gets a blank line and the block. A last line without a line feed is ended
    // first, then a blank line follows. An existing block is replaced where it stands, with `a`
    // and `b` kept around it. Markers in the wrong order enclose nothing, so they stay as user
    // lines and a new block is appended.
    const Case cases[] = {
        {"", "\n" + block + "\n"},
        {"node_modules/", "node_modules/\n\n" + block + "\n"},
        {"a\n" + std::string(vault::kGitignoreBegin) + "\nold\n" + std::string(vault::kGitignoreEnd) + "\nb\n",
         "a\n" + block + "\nb\n"},
        {std::string(vault::kGitignoreEnd) + "\n" + std::string(vault::kGitignoreBegin) + "\n",
         std::string(vault::kGitignoreEnd) + "\n" + std::string(vault::kGitignoreBegin) + "\n\n" + block + "\n"},
    };
    for (const auto& c : cases) {
        nt::TempDir dir;
        spit(dir / ".gitignore", c.before);
        ASSERT_TRUE(vault::reconcile_gitignore(dir.path()));
        EXPECT_EQ(slurp(dir / ".gitignore"), c.after);
        auto t1 = fs::last_write_time(dir / ".gitignore");
        // The second run must find nothing to do: an unchanged modification time shows that the
        // file was not written again. In the last case this holds although a stray begin marker
        // stands before the real block.
        ASSERT_TRUE(vault::reconcile_gitignore(dir.path()));
        EXPECT_EQ(fs::last_write_time(dir / ".gitignore"), t1);
        EXPECT_EQ(slurp(dir / ".gitignore"), c.after);
    }
    // A missing file is not treated like an empty one: it also gets a heading line.
    nt::TempDir fresh;
    ASSERT_TRUE(vault::reconcile_gitignore(fresh.path()));
    EXPECT_EQ(slurp(fresh / ".gitignore"), "# Nuvrel vault\n\n" + block + "\n");
    nt::TempDir bad;
    // These two bytes can never occur in UTF-8, so the file is refused instead of being edited as
    // text.
    spit(bad / ".gitignore", "\xff\xfe");
    EXPECT_FALSE(vault::reconcile_gitignore(bad.path()));
}
