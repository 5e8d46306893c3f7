// The file set watch against a list of edits made just before a look: each edit of a watched
// file, of a folder on the way to it or of a watched folder's entries changes the number at the
// very next look, with no wait; edits beside them leave it; a link on the way, a link or a folder
// as the file make it unable to tell until they are gone; a mount over a folder on the way is
// a change as well. With threads looking at once while edits are made, a look begun after an
// edit never answers the number of one that ended before it.
#include "platform/file_set_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace nuvrel::platform::file_set_watch_test_detail {
namespace {

namespace fs = std::filesystem;
using testing::spit;
using Kind = FileSetWatch::Kind;

void append(const fs::path& p, std::string_view text) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// Whether the mount table changed since this was made, as the system signals it.
class MountSignal {
public:
    MountSignal() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}
    ~MountSignal() {
        if (fd_ >= 0) ::close(fd_);
    }
    MountSignal(const MountSignal&) = delete;
    MountSignal& operator=(const MountSignal&) = delete;
    bool changed() const {
        if (fd_ < 0) return true;
        pollfd p{fd_, POLLPRI, 0};
        return ::poll(&p, 1, 0) != 0;
    }

private:
    int fd_;
};

class FileSetWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A real folder for the root: the temporary folder's own path may pass through a link.
        root = fs::canonical(tmp.path());
        fs::create_directories(way() / "inner");
        fs::create_directories(entries());
        fs::create_directories(root / "elsewhere");
        ASSERT_TRUE(spit(file(), "{\"v\":1}"));
        ASSERT_TRUE(spit(entries() / "one.jsonl", "{}\n"));
        watch.watch({{file(), Kind::Contents}, {missing(), Kind::Contents}, {entries(), Kind::Entries}});
        if (!testing::kernel_reports_every_change_under(root))
            GTEST_SKIP() << "the temporary folder lies where the kernel does not report every change";
        ASSERT_TRUE(watch.look().has_value());
    }

    fs::path way() const { return root / "vault" / "private"; }
    fs::path file() const { return way() / "inner" / "settings.json"; }
    fs::path missing() const { return way() / "inner" / "sync.json"; }
    fs::path entries() const { return way() / "log"; }

    testing::TempDir tmp{"nuvrel-file-set-watch"};
    fs::path root;
    FileSetWatch watch;
};

enum class Then { Same, Changed, CannotTell };

TEST_F(FileSetWatchTest, EveryEditIsSeenAtTheNextLook) {
    struct Step {
        const char* what;
        std::function<void()> act;
        Then then;
    };
    const fs::path link_elsewhere = root / "elsewhere" / "settings-link.json";
    const std::vector<Step> steps = {
        {"nothing done", [] {}, Then::Same},
        {"the file appended to", [&] { append(file(), " "); }, Then::Changed},
        {"the file truncated", [&] { fs::resize_file(file(), 3); }, Then::Changed},
        {"the file's mode changed", [&] { fs::permissions(file(), fs::perms::owner_read); }, Then::Changed},
        {"the file's times set back",
         [&] {
             const timespec times[2] = {{1, 0}, {1, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
         },
         Then::Changed},
        {"the file replaced",
         [&] {
             ASSERT_TRUE(spit(way() / "inner" / "settings.json.tmp", "{\"v\":2}"));
             fs::rename(way() / "inner" / "settings.json.tmp", file());
         },
         Then::Changed},
        {"a hard link to the file made elsewhere", [&] { fs::create_hard_link(file(), link_elsewhere); },
         Then::Changed},
        {"the file written through that link", [&] { append(link_elsewhere, " "); }, Then::Changed},
        {"that link removed", [&] { fs::remove(link_elsewhere); }, Then::Changed},
        {"the file deleted", [&] { fs::remove(file()); }, Then::Changed},
        {"the file made again", [&] { ASSERT_TRUE(spit(file(), "{\"v\":3}")); }, Then::Changed},
        {"the missing file made", [&] { ASSERT_TRUE(spit(missing(), "{}")); }, Then::Changed},
        {"the missing file removed again", [&] { fs::remove(missing()); }, Then::Changed},
        {"a file beside the watched one made and written",
         [&] {
             ASSERT_TRUE(spit(way() / "inner" / "other.txt", "x"));
             append(way() / "inner" / "other.txt", "y");
         },
         Then::Same},
        {"a file beside a folder on the way made", [&] { ASSERT_TRUE(spit(root / "vault" / "note.md", "x")); },
         Then::Same},
        {"an entry of the folder written", [&] { append(entries() / "one.jsonl", "{}\n"); }, Then::Same},
        {"an entry made in the folder", [&] { ASSERT_TRUE(spit(entries() / "two.jsonl", "{}\n")); }, Then::Changed},
        {"an entry renamed", [&] { fs::rename(entries() / "two.jsonl", entries() / "three.jsonl"); }, Then::Changed},
        {"an entry removed", [&] { fs::remove(entries() / "three.jsonl"); }, Then::Changed},
        {"a folder on the way made read-only",
         [&] { fs::permissions(way(), fs::perms::owner_read | fs::perms::owner_exec); }, Then::Changed},
        {"and writable again", [&] { fs::permissions(way(), fs::perms::owner_all); }, Then::Changed},
        {"a folder on the way moved away, another in its place",
         [&] {
             fs::rename(way(), root / "vault" / "private-away");
             fs::create_directories(way() / "inner");
             ASSERT_TRUE(spit(file(), "{\"v\":4}"));
         },
         Then::Changed},
        {"the folder put back",
         [&] {
             fs::remove_all(way());
             fs::rename(root / "vault" / "private-away", way());
         },
         Then::Changed},
        {"the watched folder removed", [&] { fs::rename(entries(), root / "elsewhere" / "log"); }, Then::Changed},
        {"the watched folder back", [&] { fs::rename(root / "elsewhere" / "log", entries()); }, Then::Changed},
        {"the file a link to another",
         [&] {
             ASSERT_TRUE(spit(root / "elsewhere" / "target.json", "{\"v\":5}"));
             fs::remove(file());
             fs::create_symlink(root / "elsewhere" / "target.json", file());
         },
         Then::CannotTell},
        {"the file a file again",
         [&] {
             fs::remove(file());
             ASSERT_TRUE(spit(file(), "{\"v\":6}"));
         },
         Then::Changed},
        {"the file a folder",
         [&] {
             fs::remove(file());
             fs::create_directory(file());
         },
         Then::CannotTell},
        {"the file a file once more",
         [&] {
             fs::remove(file());
             ASSERT_TRUE(spit(file(), "{\"v\":7}"));
         },
         Then::Changed},
        {"a folder on the way a link to a copy",
         [&] {
             fs::rename(way(), root / "elsewhere" / "private");
             fs::create_directory_symlink(root / "elsewhere" / "private", way());
         },
         Then::CannotTell},
        {"that folder real again",
         [&] {
             fs::remove(way());
             fs::rename(root / "elsewhere" / "private", way());
         },
         Then::Changed},
    };
    // A mount anywhere on the machine (another test's) is a change to the watch as well: where one
    // came after the look a step starts from, that the number stayed cannot be asked. So each
    // signal opens before that look.
    auto mounts = std::make_unique<MountSignal>();
    std::optional<std::uint64_t> before = watch.look();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        if (HasFatalFailure()) return;
        const auto after = watch.look();
        auto next_mounts = std::make_unique<MountSignal>();
        const auto again = watch.look();
        const bool quiet = !mounts->changed();
        switch (s.then) {
            case Then::Same:
                if (quiet) EXPECT_EQ(after, before);
                break;
            case Then::Changed:
                ASSERT_TRUE(after.has_value());
                EXPECT_NE(after, before);
                break;
            case Then::CannotTell:
                EXPECT_FALSE(after.has_value());
                break;
        }
        // A change is told once: with nothing done the next look answers as this one.
        if (quiet) EXPECT_EQ(again, after);
        before = again;
        mounts = std::move(next_mounts);
    }
}

TEST_F(FileSetWatchTest, AMountOverAFolderOnTheWayIsAChange) {
    const fs::path copy = root / "elsewhere" / "copy";
    fs::create_directories(copy / "inner");
    ASSERT_TRUE(spit(copy / "inner" / "settings.json", "{\"v\":9}"));
    const auto before = watch.look();
    if (::mount(copy.c_str(), way().c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "this process may not mount: " << std::strerror(errno);
    const auto mounted = watch.look();
    ASSERT_EQ(::umount2(way().c_str(), MNT_DETACH), 0);
    const auto unmounted = watch.look();
    ASSERT_TRUE(mounted && unmounted);
    EXPECT_NE(mounted, before);
    EXPECT_NE(unmounted, mounted);
}

// Threads look at once, with no lock, while edits are made: a look begun after an edit returned
// never answers the number of a look that had ended before the edit began.
TEST_F(FileSetWatchTest, EveryThreadSeesAnEditAtItsNextLook) {
    struct Look {
        int done_before;  // edits returned before the look began
        int begun_after;  // edits begun when the look had ended
        std::optional<std::uint64_t> number;
    };
    constexpr int kThreads = 4;
    constexpr int kEdits = 200;
    std::atomic<int> begun{0}, done{0};
    std::atomic<bool> stop{false};
    std::vector<std::vector<Look>> looks(kThreads);
    std::array<std::atomic<std::size_t>, kThreads> counts{};
    std::vector<std::thread> threads;
    // The threads end on every way out of the test, a failed assertion too.
    struct Ending {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Ending() {
            stop = true;
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } ending{stop, threads};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                Look l;
                l.done_before = done.load();
                l.number = watch.look();
                l.begun_after = begun.load();
                looks[t].push_back(l);
                counts[t].fetch_add(1);
            }
        });
    for (int i = 0; i < kEdits; ++i) {
        // Every thread looks between two edits, so most edits fall between looks of each.
        const auto seen = [&] {
            std::size_t least = SIZE_MAX;
            for (const auto& c : counts) least = std::min(least, c.load());
            return least;
        };
        const std::size_t before = seen();
        ASSERT_TRUE(testing::wait_until([&] { return seen() > before + 2; }));
        begun.fetch_add(1);
        append(i % 2 ? file() : entries() / "one.jsonl", i % 2 ? " " : "{}\n");
        if (i % 2 == 0) {
            ASSERT_TRUE(spit(entries() / ("new-" + std::to_string(i)), "{}\n"));
        }
        done.fetch_add(1);
    }
    stop = true;
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        const auto& ls = looks[t];
        std::size_t ended_before = 0;  // the last look that ended before the edit the next one follows
        bool any = false;
        for (std::size_t b = 1; b < ls.size(); ++b) {
            ASSERT_TRUE(ls[b].number.has_value());
            // The latest earlier look that ended before an edit that returned before look b began.
            while (ended_before + 1 < b && ls[ended_before + 1].begun_after < ls[b].done_before) ++ended_before;
            if (ls[ended_before].begun_after < ls[b].done_before) {
                any = true;
                EXPECT_NE(ls[ended_before].number, ls[b].number) << "look " << b;
            }
        }
        EXPECT_TRUE(any);
    }
}

TEST(FileSetWatch, CannotTellForPathsItCannotFollowAndNeverAnswersANumberTwice) {
    testing::TempDir tmp("nuvrel-file-set-watch");
    const fs::path root = fs::canonical(tmp.path());
    FileSetWatch watch;
    for (const char* path : {"relative/settings.json", "/a/../settings.json", "/a/./settings.json", "/a/b/"}) {
        SCOPED_TRACE(path);
        watch.watch({{path, Kind::Contents}});
        EXPECT_FALSE(watch.look().has_value());
    }
    if (!testing::kernel_reports_every_change_under(root))
        GTEST_SKIP() << "the temporary folder lies where the kernel does not report every change";
    std::vector<std::uint64_t> seen;
    for (const auto& folder : {root / "a", root / "b", root / "a"}) {
        watch.watch({{folder / "settings.json", Kind::Contents}});
        const auto n = watch.look();
        ASSERT_TRUE(n.has_value());
        for (auto s : seen) EXPECT_NE(*n, s);
        seen.push_back(*n);
    }
}

}  // namespace
}  // namespace nuvrel::platform::file_set_watch_test_detail
