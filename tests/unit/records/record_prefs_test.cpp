// The interface's own stores: the tagged rule reader and its exact texts, the template checks
// that keep a template inside its secret block, the sealed forms and the set-aside before a change.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.hpp"
#include "pages/internal_records.hpp"
#include "records/automation_rules.hpp"
#include "records/extension_prefs.hpp"
#include "records/secret_templates.hpp"
#include "records/store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"
#include "support/test_keys.hpp"

namespace fs = std::filesystem;
namespace rec = nuvrel::records;
namespace json = nuvrel::base::json;
namespace nt = nuvrel::testing;

namespace record_prefs_test {
namespace {

// Tests three small stores from their JSON readers up to the files in a vault: automation rules,
// kept as plain indented JSON, and secret templates and extension preferences, kept compact and
// sealed under a key. Reader tests pass short texts through read_with and compare how the result
// or error begins. Store tests save through the calls or put bytes in the file by hand, then look
// at the loaded values, the raw bytes and the files set aside. A file that cannot be read loads as
// empty or default, and its bytes are moved aside when a change is about to replace them.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
    return r ? std::string("accepted") : r.error();
}

// Turns both kinds of failure into a string. The "parse: " prefix keeps a text that is not JSON
// from passing as a refusal by the reader. The caller has to name T, since it cannot be deduced
// from the arguments.
template <class T, class F>
std::expected<T, std::string> read_with(F&& read, const std::string& text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected("parse: " + doc.error().to_string());
    auto r = read(doc->root());
    if (!r) return std::unexpected(r.error().to_string());
    return *r;
}

// rule_type is inserted as raw JSON, so a test can also put a number, null or an array there.
std::string rule_with(const std::string& rule_type) {
    return R"({"id":"r","name":"n","enabled":true,"rule_type":)" + rule_type + R"(,"created_at":"c"})";
}

// Returns bare file names, which callers join to internal_dir again. The folder must exist,
// because directory_iterator throws when it does not.
std::vector<std::string> set_aside_files(const fs::path& vault, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(nuvrel::pages::internal_dir(vault))) {
        const std::string f = e.path().filename().string();
        if (f.starts_with(name + ".unreadable-")) out.push_back(f);
    }
    return out;
}

std::string open_sealed(const fs::path& file, std::span<const std::uint8_t> key) {
    auto text = nuvrel::pages::read_internal_file(file, key);
    return text ? std::string(text->view()) : std::string("<none>");
}

// The tags are listed in a fixed order, and that order is part of the expected message.
const std::string kTagList =
    "expected one of `auto_tag_domain`, `auto_folder`, `auto_archive`, "
    "`password_rotation`, `auto_pin`";

TEST(AutomationRules, TheTaggedReaderGivesTheReaderTexts) {
    // The tag may stand anywhere in the object, and keys the variant does not use are ignored, as
    // with days on auto_tag_domain. A rule type may also be an array with the tag first and the
    // fields after it. Where several fields are missing, the first one is named: auto_folder
    // without its fields reports source. days takes 0 to 4294967295, and the error shows the
    // refused number as it was written.
    struct Case {
        std::string rule_type;
        std::string want;  // empty: accepted
    } cases[] = {
        {R"({"days":5,"type":"auto_archive"})", ""},
        {R"({"type":"auto_tag_domain"})", ""},
        {R"({"type":"auto_tag_domain","days":1})", ""},
        {R"({"type":"auto_archive","days":4294967295})", ""},
        {R"({"type":"password_rotation","interval_days":30,"credential_filter":[]})", ""},
        {R"({"target_folder":"t","type":"auto_folder","source":"s"})", ""},
        {R"(["auto_pin",3])", ""},
        {R"({"type":"auto_archive","days":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"type":"auto_archive","days":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"auto_archive","days":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"type":"auto_archive"})", "missing field `days`"},
        {R"({"type":"auto_folder"})", "missing field `source`"},
        {R"({"type":"password_rotation","interval_days":1,"credential_filter":"x"})",
         "invalid type: string \"x\", expected a sequence"},
        {R"({"days":1})", "missing field `type`"},
        {R"({"type":"nope"})", "unknown variant `nope`, " + kTagList},
        {R"({"type":"Auto_Pin","min_uses":1})", "unknown variant `Auto_Pin`, " + kTagList},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"("auto_pin")", "invalid type: string \"auto_pin\", expected internally tagged enum RuleType"},
        {"7", "invalid type: integer `7`, expected internally tagged enum RuleType"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum RuleType"},
        {"null", "invalid type: null, expected internally tagged enum RuleType"},
    };
    for (const auto& c : cases) {
        // The rule type is read as part of a whole rule, so the table also shows that the outer
        // reader passes the inner message on at the front of its own.
        auto r = read_with<rec::AutomationRule>(rec::read_automation_rule, rule_with(c.rule_type));
        if (c.want.empty())
            EXPECT_TRUE(r.has_value()) << c.rule_type << ": " << r.error();
        else
            EXPECT_EQ(error_of(r).substr(0, c.want.size()), c.want) << c.rule_type;
    }
    // A second tag, in a text (the argument's parser would already have merged it).
    auto twice = read_with<rec::RuleType>(rec::read_rule_type, R"({"type":"auto_pin","min_uses":1,"type":"auto_pin"})");
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().starts_with("duplicate field `type`")) << twice.error();
    // The rule type is complete here, so the one thing missing is a field of the rule itself.
    auto no_created = read_with<rec::AutomationRule>(
        rec::read_automation_rule, R"({"id":"r","name":"n","enabled":true,"rule_type":{"type":"auto_tag_domain"}})");
    EXPECT_TRUE(error_of(no_created).starts_with("missing field `created_at`")) << error_of(no_created);
}

TEST(AutomationRules, WrittenWithTheTagFirstAndExtrasDropped) {
    // The keys are in the wrong order on purpose, with one unknown key in the rule and another in
    // the rule type.
    auto r = read_with<rec::AutomationRule>(
        rec::read_automation_rule,
        R"({"x":1,"created_at":"c","rule_type":{"credential_filter":["a","b"],"interval_days":9,"extra":0,)"
        R"("type":"password_rotation"},"enabled":false,"name":"n","id":"r"})");
    ASSERT_TRUE(r) << r.error();
    // min_uses belongs to a different rule type, so it is accepted on reading and gone on writing.
    auto tag_only = read_with<rec::AutomationRule>(rec::read_automation_rule,
                                                   rule_with(R"({"min_uses":3,"type":"auto_tag_domain"})"));
    ASSERT_TRUE(tag_only);
    EXPECT_EQ(rec::automation_rules_json({*r, *tag_only}),
              R"([{"id":"r","name":"n","enabled":false,"rule_type":{"type":"password_rotation","interval_days":9,)"
              R"("credential_filter":["a","b"]},"created_at":"c"},)"
              R"({"id":"r","name":"n","enabled":true,"rule_type":{"type":"auto_tag_domain"},"created_at":"c"}])");
    // An empty list stays on one line in the indented layout. The same text is expected in the
    // file after the last rule has been deleted.
    EXPECT_EQ(rec::automation_config_text({}), "{\n  \"rules\": []\n}");
}

TEST(AutomationRules, ChangesKeepPlacesAndOnlyTheFirstOfAnId) {
    nt::TempDir vault("nuvrel-rules");
    const fs::path file = rec::store_file(vault.path(), "automation-rules.json");
    // created tells which save an entry came from, since id and name do not show it.
    auto rule = [](std::string id, bool enabled, std::string created) {
        return rec::AutomationRule{std::move(id), "n", enabled, rec::AutoPin{1}, std::move(created)};
    };
    // An unknown id toggles nothing and creates no file.
    EXPECT_EQ(rec::toggle_automation_rule(vault.path(), "a").value(), std::nullopt);
    // A toggle that finds nothing must not write, not even an empty store.
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(rec::save_automation_rule(vault.path(), rule("a", false, "1")));
    ASSERT_TRUE(rec::save_automation_rule(vault.path(), rule("b", false, "2")));
    ASSERT_TRUE(rec::save_automation_rule(vault.path(), rule("a", true, "3")));
    // The third save has the id of the first, so it replaces that entry where it stands: "a" stays
    // ahead of "b" and now carries "3".
    EXPECT_EQ(rec::load_automation_rules(vault.path()), (std::vector{rule("a", true, "3"), rule("b", false, "2")}));
    // Two of one id, written by hand: the toggle flips the first only, the delete takes both.
    nt::spit(file, "{\"rules\":[" + rule_with(R"({"type":"auto_tag_domain"})") + "," +
                       rule_with(R"({"type":"auto_tag_domain"})") + "]}");
    // The toggle returns the new state. Both rules start enabled, so flipping the first gives
    // false, and the second stays true.
    EXPECT_EQ(rec::toggle_automation_rule(vault.path(), "r").value(), std::optional<bool>(false));
    auto both = rec::load_automation_rules(vault.path());
    ASSERT_EQ(both.size(), 2u);
    EXPECT_FALSE(both[0].enabled);
    EXPECT_TRUE(both[1].enabled);
    ASSERT_TRUE(rec::delete_automation_rule(vault.path(), "r"));
    // Deleting the last rule leaves a file with an empty list; the file itself is not removed.
    EXPECT_EQ(nt::slurp(file), "{\n  \"rules\": []\n}");
}

TEST(AutomationRules, AFileThatCannotBeReadIsKeptAsideBeforeAChange) {
    nt::TempDir vault("nuvrel-rules-bad");
    const fs::path file = rec::store_file(vault.path(), "automation-rules.json");
    // The first rule is valid and the second lacks created_at. The load below is still empty,
    // because one bad rule spoils the whole file.
    const std::string bad = "{\"rules\":[" + rule_with(R"({"type":"auto_pin","min_uses":1})") + "," +
                            R"({"id":"x","name":"n","enabled":true,"rule_type":{"type":"auto_tag_domain"}}]})";
    nt::spit(file, bad);
    EXPECT_TRUE(rec::load_automation_rules(vault.path()).empty());
    // Nothing to toggle in what reads as empty: no write, so nothing is set aside either.
    EXPECT_EQ(rec::toggle_automation_rule(vault.path(), "r").value(), std::nullopt);
    EXPECT_EQ(nt::slurp(file), bad);
    EXPECT_TRUE(set_aside_files(vault.path(), "automation-rules.json").empty());
    // Unlike the toggle, a delete writes even when the id is unknown, so this call is what moves
    // the unreadable file aside.
    ASSERT_TRUE(rec::delete_automation_rule(vault.path(), "nobody"));
    auto kept = set_aside_files(vault.path(), "automation-rules.json");
    ASSERT_EQ(kept.size(), 1u);
    // The bytes set aside are exactly the old ones, so the valid rule among them can still be
    // recovered by hand.
    EXPECT_EQ(nt::slurp(nuvrel::pages::internal_dir(vault.path()) / kept[0]), bad);
    // A sealed text in the plain store reads as nothing too.
    const auto key = nt::key_of(7);
    // The sealed text holds a valid empty configuration; it is unreadable here because the rule
    // store is given no key.
    nt::spit(file, nuvrel::pages::encrypt_value(rec::automation_config_text({}), key).value());
    ASSERT_TRUE(rec::save_automation_rule(vault.path(), rec::AutomationRule{"z", "n", true, rec::AutoArchive{0}, "c"}));
    // One from the delete and one from this save: the second file must get a name of its own and
    // not replace the first.
    EXPECT_EQ(set_aside_files(vault.path(), "automation-rules.json").size(), 2u);
    EXPECT_EQ(rec::load_automation_rules(vault.path()).size(), 1u);
}

// fields is inserted as raw JSON, so a test can pass fields as objects or as arrays of values.
std::string template_with(const std::string& fields, const std::string& extra = "") {
    return R"({"id":"t","name":"Login","icon":"i","fields":)" + fields + R"(,"use_count":0,"created_at":"c")" + extra +
           "}";
}
// rest takes the place of the default value. Passing an unrelated key such as "x":1 therefore
// gives a field without a default, which is accepted.
std::string field_with(const std::string& key, const std::string& rest = R"("default_value":"d")") {
    return R"({"key":)" + key + R"(,"label":"L","field_type":"text",)" + rest + R"(,"required":true})";
}

TEST(SecretTemplates, TheReaderAndTheBlockChecks) {
    // The expected texts come from two stages. Wrong types, missing fields and short arrays are
    // refused by the reader; keys, labels, default values and names are then checked for what they
    // may hold. Keys may have blanks inside and around them, but not blanks alone, and a colon, a
    // control character or a non-ASCII letter is refused. The default value with ::: on a line of
    // its own shows what a line break would let a value add. Fields are counted from 1, so a bad
    // second field is reported as "field 2".
    struct Case {
        std::string text;
        std::string want;  // empty: accepted and fit
    } cases[] = {
        {template_with("[]"), ""},
        {template_with("[" + field_with(R"("user name")") + "]"), ""},
        {template_with("[" + field_with(R"(" api_key-2.x ")") + "]"), ""},
        {template_with("[" + field_with(R"("k")", R"("x":1)") + "]"), ""},
        {template_with(R"([["k","L","text",null,false]])"), ""},
        {template_with(R"([["k","L","text",false]])"), "invalid length 4, expected struct TemplateField with 5"},
        {template_with("[" + field_with(R"("k")", R"("default_value":5)") + "]"),
         "invalid type: integer `5`, expected a string"},
        {R"({"id":"t","name":"n","icon":"i","fields":[],"use_count":1.0,"created_at":"c"})",
         "invalid type: floating point `1.0`, expected u32"},
        {R"({"id":"t","name":"n","icon":"i","fields":[],"created_at":"c"})", "missing field `use_count`"},
        {template_with(R"([{"key":"k","field_type":"t","required":true}])"), "missing field `label`"},
        {template_with("[" + field_with(R"("user:name")") + "]"), "field 1 (`user:name`): a key holds"},
        {template_with("[" + field_with(R"("k")") + "," + field_with(R"("")") + "]"), "field 2 (``): a key holds"},
        {template_with("[" + field_with(R"("   ")") + "]"), "field 1 (`   `): a key holds"},
        {template_with("[" + field_with(R"("a\nb")") + "]"), "field 1 (`a\\nb`): a key holds"},
        {template_with("[" + field_with(R"("a\tb")") + "]"), "field 1 (`a\tb`): a key holds"},
        {template_with("[" + field_with(R"(":::")") + "]"), "field 1 (`:::`): a key holds"},
        {template_with("[" + field_with("\"cl\xc3\xa9\"") + "]"), "field 1 (`cl\xc3\xa9`): a key holds"},
        {template_with("[" + field_with(R"("k")", R"("default_value":"x\n:::\nleak: y")") + "]"),
         "field 1 (`k`): the default value holds a line break"},
        {template_with("[" + field_with(R"("k")", R"("default_value":"x\r")") + "]"),
         "field 1 (`k`): the default value holds a line break"},
        {template_with(R"([{"key":"k","label":"a\r\nb","field_type":"t","required":true}])"),
         "field 1 (`k`): the label holds a line break"},
        {R"({"id":"t","name":"a\nb","icon":"i","fields":[],"use_count":0,"created_at":"c"})",
         "the name holds a line break"},
    };
    for (const auto& c : cases) {
        auto r = read_with<rec::SecretTemplate>(
            [](const json::Value& v) -> std::expected<rec::SecretTemplate, json::JsonError> {
                // The reader comes first, because the line check needs a template that has already
                // been read.
                auto t = rec::read_secret_template(v);
                if (!t) return t;
                // The fault is wrapped as a JsonError, so both stages reach the same comparison
                // below.
                if (auto fault = rec::secret_template_line_fault(*t)) return std::unexpected(json::JsonError{*fault});
                return t;
            },
            c.text);
        if (c.want.empty())
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
        else
            EXPECT_EQ(error_of(r).substr(0, c.want.size()), c.want) << c.text;
    }
}

TEST(SecretTemplates, SealedCompactAndReplacedInPlace) {
    nt::TempDir vault("nuvrel-templates");
    const fs::path file = rec::store_file(vault.path(), "templates.json");
    const auto key = nt::key_of(3);
    // A plain library written by hand is read, and the next change seals it.
    nt::spit(file, " {\"templates\":[" + template_with("[" + field_with(R"("k")", R"("x":0)") + "]") + "]} \n");
    auto list = rec::load_template_library(vault.path(), key);
    ASSERT_EQ(list.size(), 1u);
    // The field was written with "x" in place of a default value, so the default must be unset and
    // not an empty string.
    EXPECT_EQ(list[0].fields[0].default_value, std::nullopt);
    // A new id goes to the end. The use count is the largest 32-bit value, which must come back
    // unchanged.
    rec::SecretTemplate second{"s", "S", "i", {}, 4294967295u, "c2"};
    ASSERT_TRUE(rec::save_secret_template(vault.path(), second, key));
    // Saving a changed copy under the same id must replace the entry where it stands, so "t" is
    // still ahead of "s" in the text below.
    rec::SecretTemplate first = list[0];
    first.use_count = 9;
    first.fields.clear();
    ASSERT_TRUE(rec::save_secret_template(vault.path(), first, key));
    EXPECT_TRUE(nt::slurp(file).starts_with("enc:v1:"));
    // Compact, unlike the automation rules, and with no trace of the unknown key from the file
    // written by hand.
    EXPECT_EQ(open_sealed(file, key),
              R"({"templates":[{"id":"t","name":"Login","icon":"i","fields":[],"use_count":9,"created_at":"c"},)"
              R"({"id":"s","name":"S","icon":"i","fields":[],"use_count":4294967295,"created_at":"c2"}]})");
    // Under another key the library reads as empty; a change keeps those bytes aside.
    const std::string sealed = nt::slurp(file);
    EXPECT_TRUE(rec::load_template_library(vault.path(), nt::key_of(4)).empty());
    // Under this key the library reads as empty, so there is no "t" to delete. The call still
    // writes: the old sealed bytes go aside and an empty library is sealed under the new key.
    ASSERT_TRUE(rec::delete_secret_template(vault.path(), "t", nt::key_of(4)));
    auto kept = set_aside_files(vault.path(), "templates.json");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(nt::slurp(nuvrel::pages::internal_dir(vault.path()) / kept[0]), sealed);
    EXPECT_EQ(open_sealed(file, nt::key_of(4)), R"({"templates":[]})");
    // Of two with one id (a plain file written by hand), a save replaces the first only.
    const std::string s_tpl = R"({"id":"s","name":"S","icon":"i","fields":[],"use_count":1,"created_at":"c"})";
    // The order is s, t, s, so the two equal ids are not next to each other.
    nt::spit(file, "{\"templates\":[" + s_tpl + "," + template_with("[]") + "," + s_tpl + "]}");
    second.name = "S2";
    ASSERT_TRUE(rec::save_secret_template(vault.path(), second, nt::key_of(4)));
    auto three = rec::load_template_library(vault.path(), nt::key_of(4));
    ASSERT_EQ(three.size(), 3u);
    // The save changed index 0 and left the later entry with the same id at index 2 as it was.
    EXPECT_EQ(three[0].name, "S2");
    EXPECT_EQ(three[2].name, "S");
}

// Expected both for a default-constructed record and for a vault without a file. Unset values are
// written as null and not left out.
const std::string kDefaultPrefs =
    R"({"excluded_domains":[],"domain_preferences":[],"recently_used":[],"generator_defaults":null,"updated_at":null})";

TEST(ExtensionPrefs, ReadAllOrNothingAndWrittenWhole) {
    // The keys are in the writer's order, because this text is also part of the expected output
    // further down. Its first 12 characters are {"length":12, so putting ".0" after them makes the
    // length 12.0, which must be refused.
    const std::string gen = R"({"length":12,"uppercase":true,"lowercase":false,"digits":true,"symbols":false,)"
                            R"("exclude_ambiguous":true})";
    // In an object the three lists are required, while generator_defaults and updated_at may be
    // missing. An array must hold all five values, with null where one is not set, and a domain
    // preference given as an array needs all four. A recently used entry without username is
    // refused, as are generator defaults with just a length. One such fault refuses the whole
    // record.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"excluded_domains":[],"domain_preferences":[],"recently_used":[]})", true},
        {R"([[],[],[],null,null])", true},
        {R"([[],[],[],null])", false},
        {R"({"excluded_domains":[],"domain_preferences":[["d","p","l",null]],"recently_used":[]})", true},
        {R"({"excluded_domains":[],"domain_preferences":[["d","p","l"]],"recently_used":[]})", false},
        {R"({"excluded_domains":[],"domain_preferences":[],"recently_used":[{"page_path":"p","label":"l",)"
         R"("domain":"d","timestamp":"t"}]})",
         false},
        {R"({"excluded_domains":[],"domain_preferences":[],"recently_used":[],"generator_defaults":)" + gen + "}",
         true},
        {R"({"excluded_domains":[],"domain_preferences":[],"recently_used":[],"generator_defaults":{"length":12}})",
         false},
        {R"({"excluded_domains":[],"domain_preferences":[],"recently_used":[],"generator_defaults":)" +
             gen.substr(0, 12) + ".0" + gen.substr(12) + "}",
         false},
        {R"({"excluded_domains":[1],"domain_preferences":[],"recently_used":[]})", false},
        {R"({"domain_preferences":[],"recently_used":[]})", false},
        {" \n{\"excluded_domains\":[],\"domain_preferences\":[],\"recently_used\":[]}\t\r\n", true},
        {R"({"excluded_domains":[],"excluded_domains":[],"domain_preferences":[],"recently_used":[]})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_with<rec::ExtensionPrefs>(rec::read_extension_prefs, c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(rec::extension_prefs_json(rec::ExtensionPrefs{}), kDefaultPrefs);
    // Mixes both forms: the recently used entry is an array in the order page_path, label, domain,
    // username, timestamp, and the domain preference is an object with its keys out of order.
    auto full = read_with<rec::ExtensionPrefs>(
        rec::read_extension_prefs,
        R"({"updated_at":"u","x":1,"recently_used":[["p","l","d","u","t"]],"generator_defaults":)" + gen +
            R"(,"domain_preferences":[{"preferred_label":"l","domain":"d","preferred_page_path":"p"}],)"
            R"("excluded_domains":["b","a","b"]})");
    ASSERT_TRUE(full) << full.error();
    // The repeated "b" stays and the order is kept, so the list is not treated as a set. The
    // missing match_mode is written as null, and the unknown "x" is dropped.
    EXPECT_EQ(rec::extension_prefs_json(*full),
              R"({"excluded_domains":["b","a","b"],"domain_preferences":[{"domain":"d","preferred_page_path":"p",)"
              R"("preferred_label":"l","match_mode":null}],"recently_used":[{"page_path":"p","label":"l",)"
              R"("domain":"d","username":"u","timestamp":"t"}],"generator_defaults":)" +
                  gen + R"(,"updated_at":"u"})");
}

TEST(ExtensionPrefs, ASaveStampsTheTimeAndKeepsAnUnreadableRecordAside) {
    nt::TempDir vault("nuvrel-prefs");
    const fs::path file = rec::store_file(vault.path(), "extension-prefs.json");
    const auto key = nt::key_of(5);
    EXPECT_EQ(rec::extension_prefs_json(rec::load_extension_prefs(vault.path(), key)), kDefaultPrefs);
    // A complete record followed by a stray x. The text after the end is enough to make the file
    // unreadable.
    const std::string bad = R"({"excluded_domains":["keep.me"],"domain_preferences":[],"recently_used":[]} x)";
    nt::spit(file, bad);
    EXPECT_EQ(rec::load_extension_prefs(vault.path(), key), rec::ExtensionPrefs{});
    // 1,800,000,000,250 milliseconds after the epoch is 2027-01-15 08:00:00.250 UTC, the stamp
    // expected at the end.
    nt::TestClock clock(std::chrono::system_clock::time_point{std::chrono::milliseconds{1'800'000'000'250}});
    rec::ExtensionPrefs p;
    p.excluded_domains = {"a.example"};
    // A value set by the caller, which the save has to replace with the clock's time.
    p.updated_at = "x";
    ASSERT_TRUE(rec::save_extension_prefs(vault.path(), p, key, clock));
    auto kept = set_aside_files(vault.path(), "extension-prefs.json");
    ASSERT_EQ(kept.size(), 1u);
    // The excluded domain in the old file is not merged into the new record; it survives in the
    // file set aside.
    EXPECT_EQ(nt::slurp(nuvrel::pages::internal_dir(vault.path()) / kept[0]), bad);
    EXPECT_TRUE(nt::slurp(file).starts_with("enc:v1:"));
    auto back = rec::load_extension_prefs(vault.path(), key);
    EXPECT_EQ(back.excluded_domains, p.excluded_domains);
    // The stamp is written with milliseconds and the offset +00:00, not with a Z.
    EXPECT_EQ(back.updated_at, std::optional<std::string>("2027-01-15T08:00:00.250+00:00"));
}

}  // namespace
}  // namespace record_prefs_test
