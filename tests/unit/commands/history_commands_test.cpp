// The history commands through the dispatcher, judged by the git command-line tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "history/git_state.hpp"
#include "support/command_fixture.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault_state.hpp"

namespace {

using namespace nuvrel::commands;
namespace fs = std::filesystem;

// Runs a shell command and returns what it prints, without the newlines at the end, so that a
// commit id can be compared directly. If the command cannot be started the result is empty; its
// exit status is not looked at.
std::string run_capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n')) out.pop_back();
    return out;
}

class HistoryCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        vault_ = commands_.manage(std::make_shared<VaultState>());
        nuvrel::history::GitStateOptions o;
        // Set before the state is built, because the options go in through its constructor. The
        // tests count commits exactly, so they make each one themselves.
        o.start_worker = false;
        commands_.manage(std::make_shared<GitState>(o));
    }

    // Writes a file and commits it with the git tool. The name and address are passed on the
    // command line, so no git configuration is needed on the machine. The message sits in single
    // quotes and must not contain one.
    void git_commit_file(const std::string& name, const std::string& text, const std::string& message) {
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before git add runs. Existing content is replaced.
        std::ofstream(dir_ / name) << text;
        std::string g = "git -C '" + dir_.string() + "' -c user.name=T -c user.email=t@example.org ";
        ASSERT_EQ(std::system((g + "add -A >/dev/null && " + g + "commit -q -m '" + message + "'").c_str()), 0);
    }

    Reply call(std::string_view name, std::string_view json) { return commands_.call(name, json); }

    nuvrel::testing::TempDir tmp_{"nuvrel-history-cmd"};
    const fs::path& dir_ = tmp_.path();
    std::shared_ptr<VaultState> vault_;
    nuvrel::testing::CommandFixture commands_;
};

TEST_F(HistoryCommandsTest, WithoutAnOpenVault) {
    for (const char* name : {"git_log", "git_commit", "git_history_status"}) {
        Reply r = call(name, "{}");
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.json, R"("vault not open")") << name;
    }
    // This command has required arguments. They are given here so that the call gets past the
    // argument reading and fails on the vault.
    EXPECT_EQ(call("git_file_at_commit", R"({"oid":"0","path":"a.md"})").json, R"("vault not open")");
}

// What the window shows while the owner's git holds the repository, and nothing once it is done.
TEST_F(HistoryCommandsTest, StatusNamesWhatTheOwnersGitHolds) {
    ASSERT_EQ(std::system(("git init -q '" + dir_.string() + "'").c_str()), 0);
    git_commit_file("a.md", "one", "first");
    ASSERT_TRUE(vault_->set_vault_path(dir_).has_value());
    EXPECT_EQ(call("git_history_status", "{}").json, R"({"held":false})");
    // Detaching puts HEAD on a commit instead of a branch, which the status reports as an
    // operation of the owner that holds back commits.
    ASSERT_EQ(std::system(("git -C '" + dir_.string() + "' checkout -q --detach").c_str()), 0);
    EXPECT_EQ(call("git_history_status", "{}").json,
              R"({"held":true,"kind":"operation","name":"detached HEAD","message":"a git of the owner holds the )"
              R"(repository: HEAD is detached; commits and sync wait until a branch is checked out again"})");
    // The dash returns to the branch checked out before, so the test need not know what git calls
    // its first branch.
    ASSERT_EQ(std::system(("git -C '" + dir_.string() + "' checkout -q -").c_str()), 0);
    // A lock nobody can hold is no hold, and the status leaves it for the next commit to remove.
    std::ofstream(dir_ / ".git/index.lock") << "";
    EXPECT_EQ(call("git_history_status", "{}").json, R"({"held":false})");
    EXPECT_TRUE(fs::exists(dir_ / ".git/index.lock"));
}

TEST_F(HistoryCommandsTest, LogAnswersTheCommitsGitSees) {
    ASSERT_EQ(std::system(("git init -q '" + dir_.string() + "'").c_str()), 0);
    git_commit_file("a.md", "one", "first");
    git_commit_file("a.md", "two", "second");
    ASSERT_TRUE(vault_->set_vault_path(dir_).has_value());

    // The expected ids come from git itself: HEAD is the second commit and HEAD~1 the first.
    const std::string head = run_capture("git -C '" + dir_.string() + "' rev-parse HEAD");
    const std::string parent = run_capture("git -C '" + dir_.string() + "' rev-parse HEAD~1");

    // No limit, a null limit and a limit above the number of commits must all give the same two
    // entries, newest first.
    for (const char* args : {R"({})", R"({"maxCount":null})", R"({"maxCount":5})"}) {
        SCOPED_TRACE(args);
        Reply r = call("git_log", args);
        ASSERT_TRUE(r.ok) << r.json;
        auto log = nlohmann::json::parse(r.json);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0]["oid"], head);
        // The newline belongs to the message: git ends a message given with -m that way, and the
        // log passes it on unchanged.
        EXPECT_EQ(log[0]["message"], "second\n");
        EXPECT_EQ(log[1]["oid"], parent);
        // Members in their fixed order.
        EXPECT_EQ(r.json.rfind(R"([{"oid":")" + head + R"(","message":"second\n","timestamp":")", 0), 0u) << r.json;
    }
    EXPECT_EQ(call("git_log", R"({"maxCount":0})").json, "[]");
    EXPECT_EQ(nlohmann::json::parse(call("git_log", R"({"maxCount":1})").json).size(), 1u);
    EXPECT_EQ(call("git_log", R"({"maxCount":"3"})").json,
              R"("invalid args `maxCount` for command `git_log`: invalid type: string \"3\", expected u32")");

    // The file on disk holds two by now, so the answer one must come from the older commit.
    Reply at = call("git_file_at_commit", R"({"oid":")" + parent + R"(","path":"a.md"})");
    EXPECT_EQ(at.json, R"("one")");
    Reply diff = call("git_commit_diff", R"({"oid":")" + head + R"(","path":"a.md"})");
    ASSERT_TRUE(diff.ok) << diff.json;
    auto d = nlohmann::json::parse(diff.json);
    // The diff of the newest commit gives both whole texts, the one before it and its own.
    EXPECT_EQ(d["parent_content"], "one");
    EXPECT_EQ(d["current_content"], "two");
    // Both commits changed a.md, so the log of that one file is as long as the full log.
    EXPECT_EQ(nlohmann::json::parse(call("git_file_log", R"({"path":"a.md"})").json).size(), 2u);
    // Nothing pending: nothing to commit.
    EXPECT_EQ(call("git_commit", "{}").json, "null");
}

}  // namespace
