/*
 * Gives a test a real repository in a temporary folder and drives it with the git command line, so
 * what the tested code wrote is judged by git itself. Commands pass through one runner that picks
 * the vault, sets the identity and captures the output; a checked form on top of it also fails the
 * test on a non-zero exit.
 */
#pragma once
// A temporary vault folder with its own repository, read back through the git command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::history::test {

class VaultRepo {
public:
    explicit VaultRepo(bool init = true) : dir_("nuvrel-history") {
        vault_ = dir_.path() / "vault";
        std::filesystem::create_directories(vault_);
        if (init) git_ok("init -q");
    }

    const std::filesystem::path& path() const { return vault_; }
    const std::filesystem::path& root() const { return dir_.path(); }

    void write(const std::string& rel, std::string_view text) const {
        const auto p = vault_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    // Takes a folder with all it holds; a path that does not exist is no error.
    void remove(const std::string& rel) const { std::filesystem::remove_all(vault_ / rel); }

    // Runs git in the vault; the test fails when git does.
    std::string git_ok(const std::string& args) const {
        auto r = run(args);
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value; after a
        // failure the caller still gets the output.
        EXPECT_EQ(r.exit_code, 0) << "git " << args << "\n" << r.out;
        return r.out;
    }
    testing::CommandResult run(const std::string& args) const {
        // The identity is passed here so commits do not depend on the user's git settings. The
        // arguments reach the shell unquoted, so a caller must quote special characters itself.
        return testing::run_command("git -C " + testing::shell_quote(vault_.string()) +
                                    " -c user.name=t -c user.email=t@t " + args + " 2>&1");
    }
    static std::string trim(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    std::string head() const { return trim(git_ok("rev-parse HEAD")); }
    int commit_count() const {
        // HEAD names no commit in a fresh repository, so git fails there and the count is 0.
        auto r = run("rev-list --count HEAD");
        return r.exit_code == 0 ? std::stoi(r.out) : 0;
    }
    std::string tree_names() const { return git_ok("ls-tree -r --name-only HEAD"); }
    void expect_fsck_clean() const {
        auto r = run("fsck --full --strict");
        EXPECT_EQ(r.exit_code, 0) << r.out;
        // The text is searched too, since fsck can print a warning and still exit with 0.
        EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
    }

private:
    testing::TempDir dir_;
    std::filesystem::path vault_;
};

}  // namespace nuvrel::history::test
