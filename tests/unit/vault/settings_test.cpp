/*
 * Exercises the vault settings, the folder checks, block encryption and the help page refresh
 * against real files in temporary directories. Most settings tests open a vault whose config is
 * already on disk, send a whole record through the save or reset command, and then read the file
 * back instead of relying on the reply. The vault path and the master key are separate parts of
 * the state: the path is enough to save settings, while storing an account token or encrypting a
 * block also needs the key. The range rules are checked without files, by handing records straight
 * to the validator.
 */
#include "vault/settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/files.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"
#include "vault/account_token.hpp"
#include "vault/folders.hpp"
#include "vault/help_pages.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

using nuvrel::testing::slurp;
using nuvrel::testing::spit;

namespace fs = std::filesystem;
using namespace nuvrel;
namespace nt = nuvrel::testing;
using vault::VaultConfig;

namespace {

// A vault open in a fresh directory, with no master key set; a test that needs the key sets it
// itself. Members are destroyed in reverse order, so dir, declared first, outlives the state that
// points at it.
struct OpenVault {
    nt::TempDir dir;
    vault::VaultState state;
    OpenVault() {
        fs::create_directories(dir / ".securenotes");
        VaultConfig c;
        // A fixed id, so that a test can tell the stored value from one sent in a save.
        c.vault_id = "11111111-2222-4333-8444-555555555555";
        // The version the help refresh treats as current, so a plain refresh_help_pages would
        // leave this vault's pages alone.
        c.help_pages_version = "4.2.0";
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns from its function and
        // cannot be used in a constructor.
        EXPECT_TRUE(vault::write_config(dir.path(), c));
        EXPECT_TRUE(state.set_vault_path(dir.path()));
    }
};
}  // namespace

// Each case starts from a default record, changes only the fields its setter names, and compares
// the validator's whole message. The defaults must therefore be valid themselves, or the passing
// cases would fail too.
TEST(SettingsValidation, EachRuleAtItsBoundaries) {
    using Setter = std::function<void(VaultConfig&)>;
    struct Case {
        const char* what;
        // The setters below are generic lambdas; this signature is what turns their auto& into
        // VaultConfig&.
        Setter set;
        std::string error;  // empty: passes
    };
    const std::vector<Case> cases = {
        {"episodic 3650", [](auto& c) { c.memory_episodic_retention_days = 3650; }, ""},
        {"episodic 3651", [](auto& c) { c.memory_episodic_retention_days = 3651; },
         "memory_episodic_retention_days must be 0 (keep) or at most 3650, got 3651"},
        {"semantic 4000", [](auto& c) { c.memory_semantic_retention_days = 4000; },
         "memory_semantic_retention_days must be 0 (keep) or at most 3650, got 4000"},
        {"procedural 3651", [](auto& c) { c.memory_procedural_retention_days = 3651; },
         "memory_procedural_retention_days must be 0 (keep) or at most 3650, got 3651"},
        {"attach 1", [](auto& c) { c.attachment_size_limit_mb = 1; }, ""},
        {"attach 25", [](auto& c) { c.attachment_size_limit_mb = 25; }, ""},
        {"attach 0", [](auto& c) { c.attachment_size_limit_mb = 0; },
         "attachment_size_limit_mb must be 1\u201325, got 0"},
        {"attach 26", [](auto& c) { c.attachment_size_limit_mb = 26; },
         "attachment_size_limit_mb must be 1\u201325, got 26"},
        {"trash 7", [](auto& c) { c.trash_retention_days = 7; }, ""},
        {"trash 90", [](auto& c) { c.trash_retention_days = 90; }, ""},
        {"trash 6", [](auto& c) { c.trash_retention_days = 6; }, "trash_retention_days must be 7\u201390, got 6"},
        {"trash 91", [](auto& c) { c.trash_retention_days = 91; }, "trash_retention_days must be 7\u201390, got 91"},
        {"rate 0", [](auto& c) { c.secret_read_rate_limit_per_minute = 0; },
         "secret_read_rate_limit_per_minute must be 1\u2013600, got 0"},
        {"rate 601", [](auto& c) { c.secret_read_rate_limit_per_minute = 601; },
         "secret_read_rate_limit_per_minute must be 1\u2013600, got 601"},
        {"rotation 3651", [](auto& c) { c.rotation_reminder_days = 3651; },
         "rotation_reminder_days must be 0\u20133650, got 3651"},
        {"log 0", [](auto& c) { c.access_log_retention_months = 0; },
         "access_log_retention_months must be 1\u2013120, got 0"},
        {"log 121", [](auto& c) { c.access_log_retention_months = 121; },
         "access_log_retention_months must be 1\u2013120, got 121"},
        {"autolock 0", [](auto& c) { c.auto_lock_minutes = 0; }, ""},
        {"autolock 1440", [](auto& c) { c.auto_lock_minutes = 1440; }, ""},
        {"autolock 1441", [](auto& c) { c.auto_lock_minutes = 1441; },
         "auto_lock_minutes must be 0 (disabled) or 1\u20131440, got 1441"},
        {"biometric", [](auto& c) { c.biometric_mode = "Primary"; },
         "biometric_mode must be disabled, reauth, or primary, got 'Primary'"},
        {"sync empty", [](auto& c) { c.sync_backend = ""; }, ""},
        {"sync case", [](auto& c) { c.sync_backend = "Hosted"; },
         "sync_backend must be local_git, hosted, gdrive, or empty, got 'Hosted'"},
        {"font 0", [](auto& c) { c.editor_font_size = 0; }, ""},
        {"font 8", [](auto& c) { c.editor_font_size = 8; }, ""},
        {"font 72", [](auto& c) { c.editor_font_size = 72; }, ""},
        {"font 7", [](auto& c) { c.editor_font_size = 7; }, "editor_font_size must be 0 (default) or 8\u201372, got 7"},
        {"font 73", [](auto& c) { c.editor_font_size = 73; },
         "editor_font_size must be 0 (default) or 8\u201372, got 73"},
        {"scale 0.8", [](auto& c) { c.ui_scale = 0.8; }, ""},
        {"scale 1.4", [](auto& c) { c.ui_scale = 1.4; }, ""},
        {"scale 0.79", [](auto& c) { c.ui_scale = 0.79; }, "ui_scale must be 0.8\u20131.4, got 0.79"},
        {"scale 1.41", [](auto& c) { c.ui_scale = 1.41; }, "ui_scale must be 0.8\u20131.4, got 1.41"},
        {"scale 2", [](auto& c) { c.ui_scale = 2; }, "ui_scale must be 0.8\u20131.4, got 2"},
        {"access absent", [](auto& c) { c.secret_access_mode.reset(); }, ""},
        {"access empty", [](auto& c) { c.secret_access_mode = ""; },
         "secret_access_mode must be auto or approve, got ''"},
        {"access approve", [](auto& c) { c.secret_access_mode = "approve"; }, ""},
        {"keylock 10 < 15", [](auto& c) { c.key_lock_minutes = 10; },
         "key_lock_minutes (10) must be >= auto_lock_minutes (15)"},
        {"keylock 0",
         [](auto& c) {
             // Zero is exempt from the comparison with auto lock: 0 is less than 900 and still
             // passes, while 10 against the default 15 is refused in the case above.
             c.key_lock_minutes = 0;
             c.auto_lock_minutes = 900;
         },
         ""},
        {"keylock any, autolock 0",
         [](auto& c) {
             // 3 would be refused against the default auto lock of 15, but passes here since auto
             // lock is 0.
             c.key_lock_minutes = 3;
             c.auto_lock_minutes = 0;
         },
         ""},
        {"port 0", [](auto& c) { c.local_api_port = 0; }, ""},
        {"port 1024", [](auto& c) { c.local_api_port = 1024; }, ""},
        {"port 65535", [](auto& c) { c.local_api_port = 65535; }, ""},
        {"port 1", [](auto& c) { c.local_api_port = 1; }, "local_api_port must be 1024\u201365535, got 1"},
        {"port 1023", [](auto& c) { c.local_api_port = 1023; }, "local_api_port must be 1024\u201365535, got 1023"},
        {"first in order wins",
         [](auto& c) {
             // Both fields break a rule, yet one message comes back, for the retention days. The
             // order of the rules decides which, so moving a rule in the validator changes what
             // the user is told.
             c.memory_episodic_retention_days = 5000;
             c.attachment_size_limit_mb = 0;
         },
         "memory_episodic_retention_days must be 0 (keep) or at most 3650, got 5000"},
    };
    for (const auto& c : cases) {
        VaultConfig cfg;
        c.set(cfg);
        // The validator returns no value for a good record; value_or turns that into the empty
        // string the table uses for a pass.
        auto bad = vault::validate_vault_config(cfg);
        EXPECT_EQ(bad.value_or(""), c.error) << c.what;
    }
}

// A new state has no vault path, and all three commands must report that as an error instead of
// touching a file.
TEST(SettingsCommands, NoVaultOpenAndPoisonedLock) {
    vault::VaultState s;
    EXPECT_EQ(vault::get_vault_config(s).error().to_string(), "vault not found at no vault open");
    EXPECT_EQ(vault::set_vault_config(s, VaultConfig{}).error().to_string(), "vault not found at no vault open");
    EXPECT_EQ(vault::reset_to_defaults(s).error().to_string(), "vault not found at no vault open");
    // The path is still unset, but the error changes: a poisoned lock is reported before anyone
    // asks whether a vault is open.
    s.vault_path.poison();
    EXPECT_EQ(vault::get_vault_config(s).error().to_string(), "internal lock error");
    EXPECT_EQ(vault::set_vault_config(s, VaultConfig{}).error().to_string(), "internal lock error");
}

// The backup is compared as well as the config. A save that rotated the backup first and validated
// afterwards would leave the config intact and still lose the older record, so validation has to
// come before any write.
TEST(SettingsCommands, RefusedChangeLeavesTheFileByteIdentical) {
    OpenVault v;
    std::string before = slurp(vault::config_path(v.dir.path()));
    std::string bak_before = slurp(vault::config_backup_path(v.dir.path()));
    VaultConfig in;
    // One day past the upper limit of 90.
    in.trash_retention_days = 91;
    auto r = vault::set_vault_config(v.state, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid config: trash_retention_days must be 7\u201390, got 91");
    EXPECT_EQ(slurp(vault::config_path(v.dir.path())), before);
    EXPECT_EQ(slurp(vault::config_backup_path(v.dir.path())), bak_before);
}

// The token saved with the record after an account link goes sealed beside it; saves without one
// keep it; a refused record stores neither.
TEST(SettingsCommands, AnAccountTokenIsSealedBesideTheRecordAndKeptBySavesWithoutOne) {
    OpenVault v;
    const base::SecretString token("acct_token_value_123");
    // The vault has a path but no key yet, so a save carrying a token fails even though its record
    // is valid.
    EXPECT_FALSE(vault::set_vault_config(v.state, VaultConfig{}, &token)) << "needs the master key";
    const base::SecretBytes key(32, 7);
    ASSERT_TRUE(v.state.set_master_key(key));
    VaultConfig bad;
    // With the key now set, the refusal comes from the 91 days. The missing token file then shows
    // that the record is validated before the token is stored.
    bad.trash_retention_days = 91;
    ASSERT_FALSE(vault::set_vault_config(v.state, bad, &token));
    EXPECT_FALSE(fs::exists(vault::account_token_path(v.dir.path())));

    ASSERT_TRUE(vault::set_vault_config(v.state, VaultConfig{}, &token));
    // A save without a token means "leave it as it is", not "remove it"; the read below would find
    // nothing if this call cleared the file.
    ASSERT_TRUE(vault::set_vault_config(v.state, VaultConfig{}));
    // The raw bytes of both files are searched, so the token must not appear in plain text in the
    // config either.
    EXPECT_EQ(slurp(vault::config_path(v.dir.path())).find("acct_token_value_123"), std::string::npos);
    EXPECT_EQ(slurp(vault::account_token_path(v.dir.path())).find("acct_token_value_123"), std::string::npos);
    auto read = vault::read_account_token(v.dir.path(), key);
    // Two layers are checked before the double dereference below: the outer one says the read
    // worked, the inner one that a token was there.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->view(), "acct_token_value_123");
}

// A save takes ordinary fields from the caller but carries protected ones over from the stored
// record. The theme has to change, which shows that the save went through and the other fields did
// not stay the same merely because nothing was written.
TEST(SettingsCommands, ProtectedKeysKeepTheirStoredValues) {
    OpenVault v;
    VaultConfig in;
    in.theme = "light";
    in.vault_id = "ffffffff-ffff-4fff-8fff-ffffffffffff";
    // A value the validator accepts, so it is dropped because the key is protected and not because
    // it is malformed.
    in.biometric_mode = "primary";
    in.local_api_token = "nvrs_stolen";
    in.master_key_verify = "00";
    ASSERT_TRUE(vault::set_vault_config(v.state, in));
    auto stored = vault::read_config(v.dir.path());
    EXPECT_EQ(stored.theme, "light");
    EXPECT_EQ(stored.vault_id, "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(stored.biometric_mode, "disabled");
    // The stored record had neither of these two, so keeping the stored value means they stay
    // absent.
    EXPECT_FALSE(stored.local_api_token);
    EXPECT_FALSE(stored.master_key_verify);
    // The record sent in left this field at its default, so 4.2.0 can only have come from the
    // file.
    EXPECT_EQ(stored.help_pages_version, "4.2.0");
}

// The record sent in has a good default mode, yet the error quotes the stored 'sometimes'.
// Protected values are thus merged in before validation, and a bad one on disk blocks every save
// until the file itself is corrected.
TEST(SettingsCommands, AStoredBadBiometricModeRefusesEverySave) {
    OpenVault v;
    VaultConfig c = vault::read_config(v.dir.path());
    c.biometric_mode = "sometimes";
    // write_config does not validate, which is how the bad mode gets onto the disk here.
    ASSERT_TRUE(vault::write_config(v.dir.path(), c));
    auto r = vault::set_vault_config(v.state, VaultConfig{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "invalid config: biometric_mode must be disabled, reauth, or primary, got 'sometimes'");
}

// A save keeps the record it replaces as the backup, so recovery goes one save back: the light
// theme was saved last, and dark is what returns.
TEST(SettingsCommands, GetFallsBackToTheBackupWhenTheFileIsMissing) {
    OpenVault v;
    VaultConfig in;
    in.theme = "light";
    ASSERT_TRUE(vault::set_vault_config(v.state, in));  // the backup now holds the dark record
    fs::remove(vault::config_path(v.dir.path()));
    auto got = vault::get_vault_config(v.state);
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("\"theme\":\"dark\""), std::string::npos);
    // The reply is compact JSON with a fixed key order, version first and id second.
    EXPECT_TRUE(got->starts_with("{\"vault_version\":\"2.0\",\"vault_id\":\"11111111-2222-4333-8444-555555555555\""));
    // The read also repairs: it puts the config back with the backup's exact bytes, so the next
    // call finds the file in place.
    EXPECT_EQ(slurp(vault::config_path(v.dir.path())), slurp(vault::config_backup_path(v.dir.path())));
}

// A reset covers only some keys. Here the theme and the markdown extensions return to their
// defaults, while the trash days and a key lock that still fits are kept.
TEST(SettingsCommands, ResetKeepsOtherKeysAndMakesMissingFolders) {
    OpenVault v;
    VaultConfig c = vault::read_config(v.dir.path());
    c.theme = "light";
    // 20 survives because it is not below the default auto lock of 15; the next test covers values
    // that are.
    c.key_lock_minutes = 20;
    c.trash_retention_days = 60;
    c.markdown_extensions = std::map<std::string, bool>{{"math", false}};
    ASSERT_TRUE(vault::write_config(v.dir.path(), c));
    // A plain file takes the name of one of the default folders. The reset must neither replace it
    // nor fail on it, and must still make the other four.
    spit(v.dir / "general", "a file of that name counts as existing");
    auto reply = vault::reset_to_defaults(v.state);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply,
              R"({"ok":true,"message":"Settings reset to defaults. Help pages refreshed. Missing folders created."})");
    auto after = vault::read_config(v.dir.path());
    EXPECT_EQ(after.theme, "dark");
    EXPECT_EQ(after.encrypted_page_display, "blur");
    EXPECT_EQ(after.key_lock_minutes, 20u);
    EXPECT_EQ(after.trash_retention_days, 60u);
    EXPECT_FALSE(after.markdown_extensions);
    EXPECT_EQ(after.help_pages_version, "4.2.0");  // the refresh ran and recorded it again
    EXPECT_TRUE(fs::is_regular_file(v.dir / "general"));
    for (auto f : {"credentials", "identities", "personal", "shared"}) EXPECT_TRUE(fs::is_directory(v.dir / f)) << f;
    // The config already recorded the current help version, which makes an ordinary refresh do
    // nothing. All 15 pages appear only if the reset gets past that mark.
    EXPECT_EQ(std::distance(fs::directory_iterator(v.dir / "help"), fs::directory_iterator()), 15);
}

// The record a reset leaves is one the settings command takes back unchanged.
TEST(SettingsCommands, ResetLeavesARecordTheNextSavePasses) {
    // The reset puts auto lock back to 15, and a key lock must be 0 or at least that. So 1, 10 and
    // 14 become 0, while 15 and 600 stay as they were.
    struct Case {
        std::uint32_t key_lock, after;
    } cases[] = {{0, 0}, {1, 0}, {10, 0}, {14, 0}, {15, 15}, {600, 600}};
    for (auto [key_lock, after] : cases) {
        OpenVault v;
        VaultConfig c = vault::read_config(v.dir.path());
        // Against 5 minutes, key locks of 10 and 14 are legal beforehand; it is the return to 15
        // that would make them invalid.
        c.auto_lock_minutes = 5;
        c.key_lock_minutes = key_lock;
        ASSERT_TRUE(vault::write_config(v.dir.path(), c));
        ASSERT_TRUE(vault::reset_to_defaults(v.state));
        auto stored = vault::read_config(v.dir.path());
        EXPECT_EQ(stored.key_lock_minutes, after) << key_lock;
        // Saving the stored record again runs the validator over it, so any pair of values the
        // reset left in conflict shows up here.
        EXPECT_TRUE(vault::set_vault_config(v.state, stored)) << key_lock;
    }
}

// Sorts a path into one of four answers, so a caller can tell a usable vault, a broken one, a
// folder with other content and a free place apart.
TEST(VaultFolderCommands, InspectAndExists) {
    nt::TempDir d;
    // spit makes the missing parent folders. The key file marks a vault; the next folder has
    // private content but no key file, and so counts as damaged.
    spit(d / "vault/.securenotes/vault.key", "k");
    spit(d / "damaged/.securenotes/x", "x");
    // A private folder with nothing in it is not damage, but the directory is not free either.
    fs::create_directories(d / "emptyprivate/.securenotes");
    spit(d / "privfile/.securenotes", "x");
    // macOS leaves these two files in folders by itself, so they do not count as content, while
    // the other dotfile below does.
    spit(d / "mac/.DS_Store", "x");
    spit(d / "mac/.localized", "x");
    spit(d / "hidden/.x", "x");
    spit(d / "afile", "x");
    fs::create_directories(d / "empty");
    // Blank, missing and empty paths give the same answer, "empty".
    const std::pair<std::string, std::string> cases[] = {
        {"", "empty"},
        {"   ", "empty"},
        {(d / "vault").string(), "vault"},
        {(d / "damaged").string(), "damaged"},
        {(d / "emptyprivate").string(), "not_empty"},
        {(d / "privfile").string(), "damaged"},
        {(d / "mac").string(), "empty"},
        {(d / "hidden").string(), "not_empty"},
        {(d / "afile").string(), "not_empty"},
        {(d / "empty").string(), "empty"},
        {(d / "missing").string(), "empty"},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(vault::inspect_vault_dir(path), want) << path;
    EXPECT_TRUE(vault::vault_exists_at((d / "vault").string()));
    EXPECT_FALSE(vault::vault_exists_at("   "));
    // Only a yes or no here: a damaged vault does not count as existing, although inspect reports
    // it as something other than empty.
    EXPECT_FALSE(vault::vault_exists_at((d / "damaged").string()));
    struct stat st {};
    ASSERT_EQ(::stat((d / "vault/.securenotes").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. By now the private folder must be open to
    // its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(VaultFolderCommands, TildeIsExpandedByInspectButNotByExists) {
    nt::TempDir home;
    const char* old = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned; afterwards old is
    // only compared with null.
    std::string saved = old ? old : "";
    setenv("HOME", home.path().c_str(), 1);
    spit(home / "v/.securenotes/vault.key", "k");
    EXPECT_EQ(vault::inspect_vault_dir("~/v"), "vault");
    // The vault is really there, so the false comes from the tilde being taken as an ordinary
    // character.
    EXPECT_FALSE(vault::vault_exists_at("~/v"));
    EXPECT_EQ(vault::expand_tilde("~"), home.path());
    // Only "~" alone or followed by "/" is expanded. A backslash, a user name or a leading space
    // leaves the path unchanged.
    EXPECT_EQ(vault::expand_tilde("~\\v"), fs::path("~\\v"));
    EXPECT_EQ(vault::expand_tilde("~user/v"), fs::path("~user/v"));
    EXPECT_EQ(vault::expand_tilde(" ~/v"), fs::path(" ~/v"));
    // HOME belongs to the whole process and later tests would see the change. The checks above are
    // all EXPECTs, so a failed one does not skip this, and a variable that was unset is unset
    // again rather than left empty.
    if (old)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
}

// Both commands need the master key and say so when it is missing. The clock is declared before
// the state that uses it, so that it is destroyed after it.
TEST(ValueCommands, EncryptDecryptAndTheLockedVault) {
    nt::TestClock clock;
    vault::VaultState s(clock);
    auto locked = vault::encrypt_block(s, "x");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().to_string(), "encryption failed: vault is locked");
    // 1800000000 is the test clock's starting time in seconds.
    EXPECT_EQ(s.read_activity(*s.last_activity), 1800000000u);  // activity recorded even when locked
    EXPECT_EQ(vault::decrypt_block(s, "x").error().to_string(), "encryption failed: vault is locked");
    ASSERT_TRUE(s.set_master_key(base::SecretBytes(32, 9)));
    auto a = vault::encrypt_block(s, "p\u00e4ss");
    auto b = vault::encrypt_block(s, "p\u00e4ss");
    ASSERT_TRUE(a && b);
    // The same text encrypted twice must give different results, since equal output would reveal
    // which stored values are equal.
    EXPECT_NE(*a, *b);
    auto back = vault::decrypt_block(s, *a);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->view(), "p\u00e4ss");
    // decrypt_block takes the bare ciphertext; the "enc:v1:" marker that encrypted page bodies
    // carry has to be removed by the caller.
    EXPECT_FALSE(vault::decrypt_block(s, "enc:v1:" + *a));
}

TEST(HelpRefresh, LegacyPagesGoToTheTrashAndCurrentOnesAreRewritten) {
    nt::TempDir dir;
    fs::create_directories(dir / ".securenotes");
    // A default record holds no current help version, so the refresh has work to do.
    ASSERT_TRUE(vault::write_config(dir.path(), VaultConfig{}));
    // The id comes from the first letter of the file name, so a.md gets id-a. The old updated_at,
    // the pin and the tag are there to show which parts of a page a refresh touches.
    auto page = [&](std::string_view name, std::string_view title, bool encrypted, std::string_view body) {
        spit(dir / "help" / std::string(name),
             fmt::format(
                 "---\nid: id-{}\ntitle: {}\ncreated_at: 2024-01-01T00:00:00Z\nupdated_at: 2024-01-01T00:00:00Z\n"
                 "pinned: true\narchived: false\ntags:\n- mine\nfolder: help\nencrypted: {}\n---\n{}",
                 name.substr(0, 1), title, encrypted ? "true" : "false", body));
    };
    // These first two titles are on the legacy list and go to the trash. The next two are current
    // titles, recognised by title because the file names say nothing.
    page("a.md", "Search", false, "old");
    page("b.md", "08. Password Generator", false, "old");
    page("c.md", "08. Search", false, "edited by me");
    // Current but encrypted: the page counts as present, and its body is left alone because plain
    // help text would destroy it.
    page("d.md", "11. Security & Privacy", true, "enc:v1:xxxx");
    page("e.md", "My own notes", false, "keep");
    vault::refresh_help_pages(dir.path());
    EXPECT_FALSE(fs::exists(dir / "help/a.md"));
    EXPECT_FALSE(fs::exists(dir / "help/b.md"));
    std::size_t trashed = 0;
    // Each trash entry is a pair of .md and .json, so counting one extension counts entries; the
    // bool adds 1 or 0.
    for (auto& e : fs::directory_iterator(dir / ".securenotes/trash")) trashed += e.path().extension() == ".json";
    EXPECT_EQ(trashed, 2u);
    std::string c = slurp(dir / "help/c.md");
    // A found page gets the new body and a new updated_at, while the user's pin and tags stay.
    EXPECT_NE(c.find("# Search"), std::string::npos);
    EXPECT_NE(c.find("pinned: true"), std::string::npos);
    EXPECT_NE(c.find("- mine"), std::string::npos);
    EXPECT_EQ(c.find("updated_at: 2024-01-01T00:00:00Z"), std::string::npos);
    EXPECT_NE(slurp(dir / "help/d.md").find("enc:v1:xxxx"), std::string::npos);
    EXPECT_NE(slurp(dir / "help/e.md").find("keep"), std::string::npos);
    // 13 created + 2 found again + the user's page.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "help"), fs::directory_iterator()), 16);
    EXPECT_EQ(vault::read_config(dir.path()).help_pages_version, "4.2.0");
    // Current version: nothing changes, even after a page is deleted.
    fs::remove(dir / "help/c.md");
    // With the version recorded, the refresh leaves the folder alone, so a help page the user
    // deleted does not come back until the version changes.
    vault::refresh_help_pages(dir.path());
    EXPECT_FALSE(fs::exists(dir / "help/c.md"));
}

TEST(HelpRefresh, TableHasFifteenTitledBodies) {
    const auto& t = vault::help_page_table();
    ASSERT_EQ(t.size(), 15u);
    EXPECT_EQ(t[0].title, "01. Welcome to Nuvrel");
    EXPECT_EQ(t[14].title, "15. Hardening Checklist");
    for (const auto& p : t) {
        // A floor on the length catches a body that is empty or cut short in the table.
        EXPECT_GT(p.body.size(), 800u) << p.title;
        // A title on both lists would mark the same page for the trash and for rewriting.
        for (auto legacy : vault::legacy_help_titles()) EXPECT_NE(p.title, legacy);
    }
    EXPECT_EQ(vault::legacy_help_titles().size(), 23u);
}
