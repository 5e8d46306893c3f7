// Opening beneath a folder: every shape of link and "..", through openat2 and through the walk
// that stands in for it where the system has none, each refused the same way; and the walk that
// follows a folder's own links, which reaches what lies inside it and nothing outside.
#include "platform/open_without_links.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace nuvrel::platform {
namespace {

namespace fs = std::filesystem;

std::string read_all(int fd) {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// What an open gave: the file's text, or the errno's name.
std::string outcome(int fd, int e) {
    if (fd < 0) return e == ELOOP ? "ELOOP" : e == EXDEV ? "EXDEV" : e == ENOENT ? "ENOENT" : std::to_string(e);
    std::string text = read_all(fd);
    ::close(fd);
    return text;
}

// open_without_links's outcome, its errno taken after it.
std::string opened(int dir, const char* path, int flags, bool beneath) {
    const int fd = open_without_links(dir, path, flags, beneath);
    return outcome(fd, errno);
}

class OpenBeneath : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::canonical(tmp_.path()) / "root";
        const fs::path outside = fs::canonical(tmp_.path()) / "outside";
        fs::create_directories(root_ / "a" / "deep");
        fs::create_directories(outside);
        std::ofstream(root_ / "a" / "page.md") << "inside";
        std::ofstream(root_ / "a" / "deep" / "x.md") << "deep";
        std::ofstream(outside / "page.md") << "outside";
        fs::create_symlink("a/page.md", root_ / "file-link.md");
        fs::create_symlink(root_ / "a" / "page.md", root_ / "abs-in.md");
        fs::create_symlink(outside / "page.md", root_ / "abs-out.md");
        fs::create_symlink("../outside/page.md", root_ / "file-out.md");
        fs::create_directory_symlink("a", root_ / "folder-link");
        fs::create_directory_symlink("../outside", root_ / "folder-out");
        fs::create_directory_symlink(outside, root_ / "folder-abs-out");
        fs::create_directory_symlink("a", root_ / "via");
        fs::create_symlink("nowhere.md", root_ / "dangling.md");
        fs::create_symlink("loop.md", root_ / "loop.md");
        dir_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_, 0);
    }
    void TearDown() override {
        ::close(dir_);
        set_open_without_links_walks_for_test(false);
    }

    testing::TempDir tmp_{"nuvrel-beneath"};
    fs::path root_;
    int dir_ = -1;
};

struct Case {
    const char* path;
    const char* without_links;  // open_without_links beneath the folder
    const char* followed;       // reach_beneath with the folder's links followed
};
const Case kCases[] = {
    {"a/page.md", "inside", "inside"},
    {"file-link.md", "ELOOP", "inside"},
    {"abs-in.md", "ELOOP", "inside"},
    {"abs-out.md", "ELOOP", "EXDEV"},
    {"file-out.md", "ELOOP", "EXDEV"},
    {"folder-link/page.md", "ELOOP", "inside"},
    {"folder-out/page.md", "ELOOP", "EXDEV"},
    {"folder-abs-out/page.md", "ELOOP", "EXDEV"},
    {"via/deep/x.md", "ELOOP", "deep"},
    {"dangling.md", "ELOOP", "ENOENT"},
    {"loop.md", "ELOOP", "ELOOP"},
    {"a/../a/page.md", "inside", "inside"},
    {"../outside/page.md", "EXDEV", "EXDEV"},
    {"a/../../outside/page.md", "EXDEV", "EXDEV"},
    {"missing.md", "ENOENT", "ENOENT"},
};

TEST_F(OpenBeneath, EveryLinkAndWayOutRefusedByOpenat2AndByTheWalk) {
    for (const bool walks : {false, true}) {
        set_open_without_links_walks_for_test(walks);
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(walks ? "walk " : "openat2 ") + c.path);
            EXPECT_EQ(opened(dir_, c.path, O_RDONLY, true), c.without_links);
        }
        // An absolute path is no path beneath; without `beneath` it is walked from the top.
        EXPECT_EQ(opened(dir_, (root_ / "a/page.md").c_str(), O_RDONLY, true), "EXDEV");
        EXPECT_EQ(opened(AT_FDCWD, (root_ / "a/page.md").c_str(), O_RDONLY, false), "inside");
        EXPECT_EQ(opened(AT_FDCWD, (root_ / "via/page.md").c_str(), O_RDONLY, false), "ELOOP");
        // A link as the last name is opened as itself only where asked.
        int fd = open_without_links(dir_, "file-link.md", O_PATH | O_NOFOLLOW, true);
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(opened(dir_, "file-link.md", O_PATH, true), "ELOOP");
    }
}

// The system refuses O_NOATIME for a file of another owner: such a file still opens, read as
// any other, by openat2 and by the walk. As root the open is made by another user in a child.
TEST_F(OpenBeneath, AFileOfAnotherOwnerOpensWithoutKeepingItsAccessTime) {
    const bool root = ::geteuid() == 0;
    const fs::path theirs = root ? root_ / "a" / "page.md" : fs::path("/etc/passwd");
    if (root)
        for (fs::path p = theirs.parent_path(); p != p.parent_path(); p = p.parent_path())
            if (p.native().starts_with(tmp_.path().native())) fs::permissions(p, fs::perms(0755));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (root && ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        // Asked of the system itself, the flag is refused.
        const int refused = ::open(theirs.c_str(), O_RDONLY | O_NOATIME);
        if (refused >= 0 || errno != EPERM) ::_exit(3);
        for (const bool walks : {false, true}) {
            set_open_without_links_walks_for_test(walks);
            const int fd = open_without_links(AT_FDCWD, theirs.c_str(), O_RDONLY | O_NOATIME, false);
            if (fd < 0) ::_exit(walks ? 5 : 4);
            const std::string text = read_all(fd);
            ::close(fd);
            if (text.empty() || (root && text != "inside")) ::_exit(6);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2 no other user, 3 the system took the flag, 4 openat2 refused, "
                                         "5 the walk refused, 6 the text";
}

TEST_F(OpenBeneath, TheWalkFollowsTheFoldersOwnLinksAndNoneOut) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        Reached r = reach_beneath(dir_, root_.native(), c.path, O_RDONLY, Links::followed);
        const int e = r.error != 0 ? r.error : r.missing > 0 ? ENOENT : 0;
        EXPECT_EQ(outcome(e == 0 ? r.entry.release() : -1, e), c.followed);
        if (std::string(c.path) == "dangling.md") {
            EXPECT_TRUE(r.dangling);
        }
        if (e == 0) {
            // The real names, and the folder holding the last one.
            const fs::path real = [&] {
                fs::path p;
                for (const auto& n : r.real) p /= n;
                return p;
            }();
            EXPECT_EQ(fs::canonical(root_ / c.path), root_ / real);
            char self[32];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", r.folder.fd());
            EXPECT_EQ(fs::read_symlink(self), (root_ / real).parent_path());
        }
    }
    // What is missing: the folder reached, the names below it to make.
    Reached r = reach_beneath(dir_, root_.native(), "via/new/page.md", O_RDONLY, Links::followed);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.missing, 2u);
    EXPECT_EQ(r.real, (std::vector<std::string>{"a", "new", "page.md"}));
    EXPECT_LT(r.entry.fd(), 0);
    // A link as the last name, not followed: the link itself, in its own folder.
    r = reach_beneath(dir_, root_.native(), "folder-link/../file-link.md", O_PATH | O_NOFOLLOW, Links::followed, false);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.real, (std::vector<std::string>{"file-link.md"}));
    char text[64];
    EXPECT_EQ(::readlinkat(r.entry.fd(), "", text, sizeof text), 9);
    // Without the folder's real path, no absolute link is taken.
    EXPECT_EQ(reach_beneath(dir_, {}, "abs-in.md", O_RDONLY, Links::followed).error, EXDEV);
}

}  // namespace
}  // namespace nuvrel::platform
