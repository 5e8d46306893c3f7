// The generator commands through the dispatcher: argument errors, replies and the export's
// refusal of the open vault.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "support/command_fixture.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault_state.hpp"

namespace {

using namespace nuvrel::commands;
namespace fs = std::filesystem;

class GeneratorCommandsTest : public ::testing::Test {
protected:
    // The pointer is kept so that a test can open a vault in the same state object that the
    // commands see. Until then no vault is open.
    void SetUp() override { vault_ = commands_.manage(std::make_shared<VaultState>()); }
    Reply call(std::string_view name, std::string_view json) { return commands_.call(name, json); }

    nuvrel::testing::TempDir tmp_{"nuvrel-gen-cmd"};
    // A reference into tmp_, so it must be declared after it. commands_ comes last and is
    // therefore destroyed first, while the directory still exists.
    const fs::path& dir_ = tmp_.path();
    std::shared_ptr<VaultState> vault_;
    nuvrel::testing::CommandFixture commands_;
};

TEST_F(GeneratorCommandsTest, Refusals) {
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    } cases[] = {
        {"generate_password", R"({"options":{}})",
         "invalid args `options` for command `generate_password`: missing field `length`"},
        {"generate_password", R"({"options":{"length":8,"uppercase":false,"lowercase":false,"numbers":false}})",
         "At least one character category must be enabled"},
        {"generate_password", "{}",
         "invalid args `options` for command `generate_password`: command generate_password missing required key "
         "options"},
        {"generate_passphrase", R"({"options":{"word_count":3,"word_list":"EFF"}})",
         "invalid args `options` for command `generate_passphrase`: unknown variant `EFF`, expected `eff` or `bip39`"},
        {"generate_memorable", R"({"options":"pattern"})",
         "invalid args `options` for command `generate_memorable`: invalid type: string \"pattern\", expected struct "
         "MemorableOptions"},
        {"generate_pin", R"({"options":{"length":-1}})",
         "invalid args `options` for command `generate_pin`: invalid value: integer `-1`, expected u64"},
        {"check_password_strength", R"({"password":5})",
         "invalid args `password` for command `check_password_strength`: invalid type: integer `5`, expected a string"},
        {"generate_bulk", R"({"genType":"pin","optionsJson":"{}","count":2})",
         "missing field `length` at line 1 column 2"},
        {"generate_bulk", R"({"genType":"pin","optionsJson":"{}"})",
         "invalid args `count` for command `generate_bulk`: command generate_bulk missing required key count"},
        {"export_generated", R"({"values":["a"],"filePath":"/nonexistent-dir/x","format":"txt"})",
         "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Reply r = call(c.command, c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.json, nuvrel::base::json::compact(nlohmann::json(c.error)));
    }
}

TEST_F(GeneratorCommandsTest, Replies) {
    Reply pw = call("generate_password", R"({"options":{"length":2}})");
    ASSERT_TRUE(pw.ok) << pw.json;
    // The ordered type keeps the members as they were sent. The plain json type would sort them by
    // name and hide a change in the reply's order.
    auto j = nlohmann::ordered_json::parse(pw.json);
    const std::string v = j["value"];
    // A length of 2 is asked for and four characters come back, so a short length is raised and
    // not refused. The searches below want an upper-case letter, a lower-case letter and a digit,
    // though the options name no category.
    EXPECT_TRUE(std::regex_match(v, std::regex("[A-Za-z0-9]{4}"))) << v;
    EXPECT_TRUE(std::regex_search(v, std::regex("[A-Z]")) && std::regex_search(v, std::regex("[a-z]")) &&
                std::regex_search(v, std::regex("[0-9]")))
        << v;
    std::vector<std::string> keys;
    for (auto& [k, _] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"value", "entropy_bits", "strength"}));

    Reply uuid = call("generate_uuid", "{}");
    ASSERT_TRUE(uuid.ok);
    // The pattern fixes the version digit 4 at the start of the third group and one of 8, 9, a or
    // b at the start of the fourth, as a random UUID has them. The quotes belong to it, because
    // the reply is a JSON string.
    EXPECT_TRUE(std::regex_match(
        uuid.json, std::regex(R"("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")")))
        << uuid.json;

    Reply pin = call("generate_pin", R"({"options":{"length":6}})");
    ASSERT_TRUE(pin.ok);
    EXPECT_NE(pin.json.find(R"("label":"Very Weak")"), std::string::npos);

    Reply bulk = call("generate_bulk", R"({"genType":"uuid","optionsJson":"","count":0})");
    ASSERT_TRUE(bulk.ok);
    // A count of 0 is raised to one, so the array is not empty.
    EXPECT_EQ(nlohmann::json::parse(bulk.json).size(), 1u);
}

TEST_F(GeneratorCommandsTest, ExportStaysOutOfTheOpenVault) {
    const fs::path vault = dir_ / "vault";
    fs::create_directories(vault);
    const std::string inside = (vault / "gen.txt").string();
    const std::string args = nlohmann::json({{"values", {"a"}}, {"filePath", inside}, {"format", "txt"}}).dump();
    // No vault open: any path is taken.
    ASSERT_TRUE(call("export_generated", args).ok);
    // Removed so that the last check can tell whether the refused call wrote the file again. The
    // earlier success also shows that the path itself is writable, which leaves the open vault as
    // the cause of the refusal.
    fs::remove(inside);
    ASSERT_TRUE(vault_->set_vault_path(vault).has_value());
    Reply refused = call("export_generated", args);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("refusing to export secrets into the vault directory"), std::string::npos);
    EXPECT_FALSE(fs::exists(inside));
}

}  // namespace
