/*
 * Gives tests a real repository on disk, so what they check is what git itself reports. Repo's git
 * calls go through run(), which hands back exit code and output; git() adds a failed expectation
 * on a non-zero exit, and commit(), head() and rev() build on git(). The free functions clone one
 * Repo into another, build page text and move raw bytes. Nothing here deletes a folder when a Repo
 * goes away, so the caller owns its lifetime.
 */
#pragma once
// A git repository in a temporary folder, driven and read back through the git command line.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::sync::test {

using Bytes = std::vector<std::uint8_t>;

// Strips line ends at the back only: "abc\r\n" becomes "abc", while trailing spaces stay.
inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

class Repo {
public:
    // A new repository on branch main, or an empty folder when `init` is false.
    explicit Repo(const std::filesystem::path& folder, bool init = true) : path_(folder) {
        // git -C fails on a missing folder, so the folder comes before init.
        std::filesystem::create_directories(path_);
        if (init) git("init -q -b main");
    }

    const std::filesystem::path& path() const { return path_; }

    void write(const std::string& rel, std::string_view text) const {
        const auto p = path_ / rel;
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // a following git call reads it.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(path_ / rel, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    bool exists(const std::string& rel) const { return std::filesystem::exists(path_ / rel); }
    void remove(const std::string& rel) const { std::filesystem::remove_all(path_ / rel); }

    testing::CommandResult run(const std::string& args, const std::string& env = {}) const {
        // env stands before the command as shell assignments and args is pasted in unquoted, so
        // callers quote their own values. The -c identity lets commits work on a machine without a
        // git user, and 2>&1 puts git's messages into r.out.
        return testing::run_command(env + " git -C " + testing::shell_quote(path_.string()) +
                                    " -c user.name=t -c user.email=t@t " + args + " 2>&1");
    }
    // Runs git; the test fails when git does.
    std::string git(const std::string& args, const std::string& env = {}) const {
        auto r = run(args, env);
        EXPECT_EQ(r.exit_code, 0) << "git " << args << "\n" << r.out;
        return r.out;
    }
    // Stages everything and commits, at `date` (git's date forms) when given.
    std::string commit(const std::string& message, const std::string& date = {}) const {
        // Author and committer dates are both set, as either one left to the clock would change
        // the commit hash from run to run.
        const std::string env = date.empty() ? std::string()
                                             : "GIT_AUTHOR_DATE=" + testing::shell_quote(date) +
                                                   " GIT_COMMITTER_DATE=" + testing::shell_quote(date);
        git("add -A");
        git("commit -q --allow-empty -m " + testing::shell_quote(message), env);
        return head();
    }
    std::string head() const { return trim(git("rev-parse HEAD")); }
    std::string rev(const std::string& what) const { return trim(git("rev-parse " + what)); }
    // Uses run(), not git(), because a missing ref is an answer here and not a test failure.
    bool has_ref(const std::string& name) const { return run("rev-parse --verify -q " + name).exit_code == 0; }
    int count(const std::string& what = "HEAD") const {
        auto r = run("rev-list --count " + what);
        // Before the first commit HEAD does not resolve, git exits non-zero and the count is 0.
        return r.exit_code == 0 ? std::stoi(r.out) : 0;
    }
    void expect_fsck_clean() const {
        auto r = run("fsck --full --strict");
        EXPECT_EQ(r.exit_code, 0) << r.out;
        // fsck can exit 0 and still print warnings, so the text is searched too.
        EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
    }

private:
    std::filesystem::path path_;
};

// A copy of `from` at its commit `rev` in `into`, without a remote: a device that last synced there.
inline void clone_at(const Repo& from, const Repo& into, const std::string& rev) {
    // The Repo constructor has already made this folder, and git clone refuses one that isn't
    // empty, so it is removed first with whatever it held.
    auto r = testing::run_command("rm -rf " + testing::shell_quote(into.path().string()) + " && git clone -q " +
                                  testing::shell_quote(from.path().string()) + " " +
                                  testing::shell_quote(into.path().string()) + " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    into.git("remote remove origin");
    into.git("reset -q --hard " + rev);
}

// A page file whose front matter the merge reads.
inline std::string page(std::string_view title, std::string_view updated_at, std::string_view body) {
    // An empty title gives the id "p"; "Note" gives "p-Note".
    return "---\nid: " + std::string(title.size() ? "p-" : "p") + std::string(title) +
           "\ntitle: " + std::string(title) +
           "\ncreated_at: 2024-01-01T00:00:00Z\nupdated_at: " + std::string(updated_at) + "\n---\n" + std::string(body);
}

inline void write_bytes(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Bytes read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline Bytes bytes_of(std::string_view s) {
    // Each char converts modulo 256, so '\xff' becomes 255 even where char is signed.
    return Bytes(s.begin(), s.end());
}

}  // namespace nuvrel::sync::test
