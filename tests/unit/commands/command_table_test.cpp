// The command table against the list of the front end's commands kept in the fixtures.
#include "commands/command_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nuvrel::commands::command_table;
using nuvrel::commands::find_command;
using nuvrel::commands::Mode;

// One line of the fixture. The members stand in column order, because fixture_rows fills a Row by
// position.
struct Row {
    std::string name, mode;
    std::vector<std::string> keys, states;
};

// Cuts a comma-separated column into its parts, so a,b gives two. A lone dash marks an empty list
// and must not come back as a part.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    if (s == "-") return out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, ',')) out.push_back(part);
    return out;
}

std::vector<Row> fixture_rows() {
    std::ifstream in(std::string(NUVREL_SOURCE_DIR) + "/tests/fixtures/commands/commands.tsv");
    std::vector<Row> rows;
    std::string line;
    // If the file cannot be opened, the first read fails and no rows come back, which the count of
    // 197 below then catches.
    while (std::getline(in, line)) {
        std::stringstream cols(line);
        std::string name, mode, keys, states;
        std::getline(cols, name, '\t');
        std::getline(cols, mode, '\t');
        std::getline(cols, keys, '\t');
        std::getline(cols, states, '\t');
        rows.push_back({name, mode, split(keys), split(states)});
    }
    return rows;
}

TEST(CommandTable, MatchesTheFrontEndList) {
    auto rows = fixture_rows();
    ASSERT_EQ(rows.size(), 197u);
    auto table = command_table();
    // Asserted rather than expected, since the loop indexes both lists with one counter. Order
    // therefore counts as well as content.
    ASSERT_EQ(table.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const auto& c = table[i];
        EXPECT_EQ(c.name, rows[i].name);
        EXPECT_EQ(c.mode == Mode::Async ? "async" : "sync", rows[i].mode);
        EXPECT_EQ(std::vector<std::string>(c.keys.begin(), c.keys.end()), rows[i].keys);
        EXPECT_EQ(std::vector<std::string>(c.states.begin(), c.states.end()), rows[i].states);
    }
}

TEST(CommandTable, ModesAndNamesAreThoseOfTheFrontEnd) {
    std::map<std::string, int> modes;
    std::set<std::string_view> names;
    for (const auto& c : command_table()) {
        ++modes[c.mode == Mode::Async ? "async" : "sync"];
        EXPECT_TRUE(names.insert(c.name).second) << "duplicate " << c.name;
    }
    // The two counts add up to 197, the row count of the fixture, so a command that changes mode
    // moves both numbers.
    EXPECT_EQ(modes["sync"], 145);
    EXPECT_EQ(modes["async"], 52);
}

TEST(CommandTable, LookupIsExact) {
    ASSERT_NE(find_command("read_page"), nullptr);
    // The near misses vary case, spaces at either end, a cut last letter, a hyphen or no text, so
    // a lookup that trims, folds case or matches prefixes fails here.
    for (const char* near : {"Read_page", "read_page ", " read_page", "read_pag", "READ_PAGE", "read-page", ""})
        EXPECT_EQ(find_command(near), nullptr) << '"' << near << '"';
}

}  // namespace
