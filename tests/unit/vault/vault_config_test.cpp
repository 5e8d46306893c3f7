/*
 * Checks how settings pass between a VaultConfig and its JSON text, and between that text and the
 * config.json and backup of a vault folder. The JSON tests build their input from one string of
 * required keys and compare values, exact layout or the start of an error message. The file tests
 * put chosen bytes on disk, call read_config or write_config, then look at the returned record,
 * the files left behind and the captured log. The last test covers the id that ensure_vault_id
 * gives a record.
 */
#include "vault/vault_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using nuvrel::testing::slurp;
using nuvrel::testing::spit;

namespace fs = std::filesystem;
using namespace nuvrel;
namespace nt = nuvrel::testing;
using vault::VaultConfig;

namespace {

// Whether a message is exactly the text.
bool logged(const nt::LogCapture& logs, std::string_view text) {
    for (const auto& m : logs.messages())
        if (m == text) return true;
    return false;
}

// Left without its closing brace so that with() can append members. The values must equal the
// defaults of VaultConfig, since one test compares the parsed result with a default record.
const std::string kRequired = R"({"vault_version":"2.0","theme":"dark","editor_font_size":14,
"editor_font_family":"JetBrains Mono","auto_save_delay_ms":5000,"clipboard_clear_seconds":30,
"secret_auto_hide_seconds":30,"auto_lock_minutes":15,"biometric_mode":"disabled",
"sync_backend":"local_git","sync_interval_seconds":60)";

// The extra text must be empty or begin with a comma. For example, ,"ui_scale":1 gives an object
// that ends in "sync_interval_seconds":60,"ui_scale":1}.
std::string with(std::string_view extra) {
    return kRequired + std::string(extra) + "}";
}

}  // namespace

TEST(VaultConfigJson, RequiredKeysAloneReadAsTheDefaultRecord) {
    auto cfg = vault::parse_config_json(with(""));
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(*cfg, VaultConfig{});
}

TEST(VaultConfigJson, WrittenLayoutHasEveryKeyInOrderAndNoFinalLineFeed) {
    VaultConfig cfg;
    // One entry makes the nested object span several lines, so its deeper indent can be checked
    // below.
    cfg.markdown_extensions = std::map<std::string, bool>{{"math", true}};
    std::string text = vault::config_to_pretty_json(cfg);
    EXPECT_TRUE(text.starts_with("{\n  \"vault_version\": \"2.0\",\n  \"vault_id\": null,\n"));
    EXPECT_TRUE(text.ends_with("\n  \"window_y\": null\n}"));
    // A whole number in a floating-point field keeps its .0 here, unlike in plain_decimal, which
    // gives 2 for 2.0.
    EXPECT_NE(text.find("\n  \"ui_scale\": 1.0,\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"markdown_extensions\": {\n    \"math\": true\n  },\n"), std::string::npos);
    // Key count and order through an outside reader.
    nt::TempDir dir;
    fs::path tmp = dir / "cfg-order.json";
    spit(tmp, text);
    // Python dictionaries keep insertion order, so index 0 is the first key written and index 50
    // the last of 51. A new settings key changes both the index here and the count expected below.
    std::string cmd =
        "/usr/bin/python3 -c \"import json,sys;d=json.load(open(sys.argv[1]));"
        "print(len(d),list(d)[0],list(d)[50])\" " +
        tmp.string();
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256] = {};
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    EXPECT_EQ(std::string(buf), "51 vault_version window_y\n");
    auto back = vault::parse_config_json(text);
    ASSERT_TRUE(back) << back.error();
    // The written text must read back to an equal record, including the map.
    EXPECT_EQ(*back, cfg);
}

TEST(VaultConfigJson, CompactFormHasNoWhiteSpace) {
    VaultConfig cfg;
    // A map that is present but empty is written as {} and not as null.
    cfg.markdown_extensions = std::map<std::string, bool>{};
    std::string text = vault::config_to_compact_json(cfg);
    EXPECT_TRUE(text.starts_with("{\"vault_version\":\"2.0\",\"vault_id\":null,\"theme\":\"dark\","));
    EXPECT_NE(text.find("\"markdown_extensions\":{},"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\"window_y\":null}"));
}

TEST(VaultConfigJson, ReaderRules) {
    struct Case {
        std::string text;
        std::string error_prefix;  // empty: must read
    };
    // Required keys are reported in layout order: with only vault_version given, theme is named,
    // and vault_id between them is passed over because it may be absent. A u16 ends at 65535, so
    // 70000 is an invalid value, while 9315.5 is an invalid type. Even 5.0 is refused for an
    // integer field, though ui_scale accepts the integer 1. Null suits local_api_enabled but not
    // ui_scale. Unknown members are skipped with their nested content, and white space may
    // surround the object, but a byte order mark may not precede it.
    const std::vector<Case> cases = {
        {R"({"vault_version":"2.0"})", "missing field `theme`"},
        {"{}", "missing field `vault_version`"},
        {with(R"(,"theme":"light")"), "duplicate field `theme`"},
        {with(R"(,"local_api_port":70000)"), "invalid value: integer `70000`, expected u16"},
        {with(R"(,"local_api_port":-1)"), "invalid value: integer `-1`, expected u16"},
        {with(R"(,"local_api_port":9315.5)"), "invalid type: floating point `9315.5`, expected u16"},
        {with(R"(,"local_api_port":"9\"3")"), R"(invalid type: string "9\"3", expected u16)"},
        {with(R"(,"trash_retention_days":5.0)"), "invalid type: floating point `5.0`"},
        {with(R"(,"ui_scale":null)"), "invalid type: null"},
        {with(R"(,"encrypted_page_display":null)"), "invalid type: null"},
        {with(R"(,"markdown_extensions":{"math":1})"), "invalid type: integer `1`"},
        {with("") + " {}", "trailing characters"},
        {"\xEF\xBB\xBF" + with(""), "expected value"},
        {"[1,2]", "invalid type: sequence, expected struct VaultConfig"},
        {with(R"(,"window_x":-5,"local_api_enabled":null,"unknown":[1,{"a":2}])"), ""},
        {with(R"(,"ui_scale":1)"), ""},
        {" \t\r\n" + with("") + "\n ", ""},
    };
    for (const auto& c : cases) {
        auto r = vault::parse_config_json(c.text);
        if (c.error_prefix.empty()) {
            EXPECT_TRUE(r) << c.text << " -> " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r) << c.text;
            // Only the start is compared, so the cases need not spell out the position; the next
            // check asks for that separately.
            EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
            EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
        }
    }
    // Inside markdown_extensions a repeated key is allowed and the last value wins, so a ends as
    // false. A repeated settings field such as theme is an error instead.
    auto r =
        vault::parse_config_json(with(R"(,"ui_scale":1,"window_x":-5,"markdown_extensions":{"a":true,"a":false})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ui_scale, 1.0);
    EXPECT_EQ(r->window_x, -5);
    EXPECT_EQ(r->markdown_extensions->at("a"), false);
}

TEST(VaultConfigJson, MissingFieldNamesLineAndColumnAfterTheClosingBrace) {
    auto r = vault::parse_config_json("{\n  \"vault_version\": \"2.0\"\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "missing field `theme` at line 3 column 1");
}

// Very large and very small values are written out in full: 1e20 becomes a 1 with twenty zeros,
// and -1.5e-5 becomes -0.000015. Fractions stay short, so 1.41 does not show the digits of its
// binary approximation.
TEST(VaultConfigJson, PlainDecimalNeverUsesAnExponent) {
    EXPECT_EQ(vault::plain_decimal(2.0), "2");
    EXPECT_EQ(vault::plain_decimal(0.75), "0.75");
    EXPECT_EQ(vault::plain_decimal(1.41), "1.41");
    EXPECT_EQ(vault::plain_decimal(0.0000001), "0.0000001");
    EXPECT_EQ(vault::plain_decimal(1e20), "100000000000000000000");
    EXPECT_EQ(vault::plain_decimal(-1.5e-5), "-0.000015");
}

class ConfigFiles : public ::testing::Test {
protected:
    nt::TempDir dir;
    fs::path cfg() const { return vault::config_path(dir.path()); }
    fs::path bak() const { return vault::config_backup_path(dir.path()); }
    // The folder must exist before kept_copies runs, because directory_iterator throws on a
    // missing one.
    void SetUp() override { fs::create_directories(dir / ".securenotes"); }
    std::vector<fs::path> kept_copies() const {
        std::vector<fs::path> out;
        // Directory order is unspecified, so callers assert that there is one copy before using
        // the first.
        for (auto& e : fs::directory_iterator(dir / ".securenotes"))
            if (e.path().filename().string().starts_with("config.json.unreadable-")) out.push_back(e.path());
        return out;
    }
};

TEST_F(ConfigFiles, NoFilesGiveDefaultsAndCreateNothing) {
    // A folder with no vault at all, and a vault folder without its settings.
    for (const fs::path& folder : {dir / "no-vault-here", dir.path()}) {
        // The expected line is logged at Debug, so the level is lowered for this read and put back
        // to Info before the checks. The level is global and would otherwise carry over into later
        // tests.
        base::log::set_level(base::log::Level::Debug);
        nt::LogCapture logs;
        auto c = vault::read_config(folder);
        base::log::set_level(base::log::Level::Info);
        EXPECT_EQ(c, VaultConfig{});
        EXPECT_FALSE(fs::exists(vault::config_path(folder)));
        EXPECT_FALSE(fs::exists(vault::config_backup_path(folder)));
        // Comparing the whole list also proves that no warning or error was logged beside this
        // line.
        EXPECT_EQ(logs.messages(),
                  std::vector<std::string>{"read_config: no config.json or backup \u2014 using defaults"})
            << folder;
        EXPECT_EQ(logs.levels(), std::vector<base::log::Level>{base::log::Level::Debug}) << folder;
    }
}

// A file that is there but cannot serve is still reported as damaged.
TEST_F(ConfigFiles, UnusableFilesAreReportedAsCorrupted) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& cfg, const fs::path& bak)> make;
        const char* first_warning;  // its start
    };
    // A directory in the file's place makes reading fail whatever the user's permissions are. In
    // the last case config.json is missing, but the presence of a backup is enough to turn the
    // quiet Debug line into a warning and an error.
    const Case cases[] = {
        {"corrupt file, no backup", [](const fs::path& cfg, const fs::path&) { spit(cfg, "{ not json"); },
         "config.json is corrupted ("},
        {"file that is not UTF-8", [](const fs::path& cfg, const fs::path&) { spit(cfg, "\xff\xfe"); },
         "Failed to read config.json (stream did not contain valid UTF-8"},
        {"unreadable file", [](const fs::path& cfg, const fs::path&) { fs::create_directories(cfg); },
         "Failed to read config.json ("},
        {"no file, corrupt backup", [](const fs::path&, const fs::path& bak) { spit(bak, "{ not json"); },
         "Failed to read config.json (No such file or directory"},
    };
    for (const auto& c : cases) {
        // remove_all is needed since an earlier case may have left a directory at this path; it
        // also accepts a path that does not exist.
        fs::remove_all(cfg());
        fs::remove_all(bak());
        c.make(cfg(), bak());
        nt::LogCapture logs;
        (void)vault::read_config(dir.path());
        const auto lines = logs.messages();
        const auto levels = logs.levels();
        // The count is asserted because both lists are indexed below.
        ASSERT_EQ(lines.size(), 2u) << c.name;
        EXPECT_TRUE(lines[0].starts_with(c.first_warning)) << c.name << ": " << lines[0];
        EXPECT_EQ(levels[0], base::log::Level::Warn) << c.name;
        EXPECT_EQ(lines[1], "Both config.json and backup corrupted \u2014 using defaults") << c.name;
        EXPECT_EQ(levels[1], base::log::Level::Error) << c.name;
    }
}

TEST_F(ConfigFiles, MissingFileIsRestoredFromTheBackupByteForByte) {
    std::string backup = with(R"(,"theme":"x")");
    backup = kRequired + R"(,"vault_id":"11111111-2222-4333-8444-555555555555"})";
    spit(bak(), backup);
    nt::LogCapture logs;
    auto c = vault::read_config(dir.path());
    EXPECT_EQ(c.vault_id, "11111111-2222-4333-8444-555555555555");
    // The backup has line breaks that neither writer would produce, so equality shows that the
    // bytes were copied and not written anew from the parsed record.
    EXPECT_EQ(slurp(cfg()), backup);
    EXPECT_TRUE(logged(logs, "Recovered config from config.json.bak"));
}

TEST_F(ConfigFiles, CorruptFileIsKeptAsideBeforeTheBackupReplacesIt) {
    spit(cfg(), "{ not json");
    spit(bak(), with(""));
    (void)vault::read_config(dir.path());
    EXPECT_EQ(slurp(cfg()), with(""));
    auto kept = kept_copies();
    // The bad text survives under a name of its own, although config.json now holds the backup's
    // content.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(kept[0]), "{ not json");
}

TEST_F(ConfigFiles, UnreadableSettingsKeepTheirVaultId) {
    // The text stops before the value of theme, so it cannot be parsed, and there is no backup.
    // The id is still recovered from it, while theme falls back to its default.
    spit(cfg(), R"({"vault_version": "2.0", "vault_id": "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "theme": )");
    auto c = vault::read_config(dir.path());
    EXPECT_EQ(c.vault_id, "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    EXPECT_EQ(c.theme, "dark");
}

TEST_F(ConfigFiles, WriteShiftsThePreviousFileIntoTheBackup) {
    VaultConfig a;
    a.theme = "first";
    ASSERT_TRUE(vault::write_config(dir.path(), a));
    // The first write has no earlier file to shift, so no backup appears.
    EXPECT_FALSE(fs::exists(bak()));
    VaultConfig b;
    b.theme = "second";
    ASSERT_TRUE(vault::write_config(dir.path(), b));
    VaultConfig c;
    c.theme = "third";
    ASSERT_TRUE(vault::write_config(dir.path(), c));
    // The backup is one step deep: after three writes it holds the second record, and the first is
    // gone.
    EXPECT_EQ(slurp(bak()), vault::config_to_pretty_json(b));
    EXPECT_EQ(slurp(cfg()), vault::config_to_pretty_json(c));
    EXPECT_EQ(vault::read_config(dir.path()).theme, "third");
    // Masking with perms::all leaves the nine access bits, which must be read and write for the
    // owner alone.
    EXPECT_EQ(fs::status(cfg()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigFiles, WriteOverAnUnparsableFileKeepsItsTextTwice) {
    spit(cfg(), "garbage");
    ASSERT_TRUE(vault::write_config(dir.path(), VaultConfig{}));
    // The shift into the backup happens even when the old text does not parse; the extra copy is
    // made besides it.
    EXPECT_EQ(slurp(bak()), "garbage");
    auto kept = kept_copies();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(kept[0]), "garbage");
    // The kept copy survives the next write, which replaces the backup.
    ASSERT_TRUE(vault::write_config(dir.path(), VaultConfig{}));
    // By now the previous file is valid settings, so this write sets no second copy aside.
    EXPECT_EQ(kept_copies().size(), 1u);
}

TEST_F(ConfigFiles, UnknownMembersDisappearWithTheNextWrite) {
    spit(cfg(), with(R"(,"future_key":[1,2])"));
    // Reading accepts the unknown key but the record has no place for it, so the file written from
    // that record lacks it.
    auto c = vault::read_config(dir.path());
    ASSERT_TRUE(vault::write_config(dir.path(), c));
    EXPECT_EQ(slurp(cfg()).find("future_key"), std::string::npos);
}

TEST(VaultId, EnsureVaultIdMakesAVersion4IdOnlyWhenAbsent) {
    VaultConfig c;
    auto id = vault::ensure_vault_id(c);
    ASSERT_TRUE(id);
    // This is 32 hex digits and four dashes, and it is asserted before the characters are indexed.
    // With groups of 8, 4, 4, 4 and 12, index 14 opens the third group, which holds the version,
    // and index 19 opens the fourth, whose first digit must be 8, 9, a or b.
    ASSERT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
    for (char ch : *id) EXPECT_TRUE(ch == '-' || (std::isxdigit(ch) && !std::isupper(ch)));
    // The first call stored its id in the record, so the second returns the same one instead of
    // making another.
    EXPECT_EQ(*vault::ensure_vault_id(c), *id);
}
