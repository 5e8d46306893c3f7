/*
 * Checks the lookup of a process that uses a vault against real child processes, and the boot time
 * against the system's uptime. Each lookup test builds its own folder tree, forks a child that
 * enters a folder, may open a file and then becomes sleep, and asks the lookup about that tree.
 * The child must have finished its exec before an answer counts, so the tests poll its name in
 * /proc first. The test process itself also stands in the vault once, to show that it is left out.
 */
#include "platform/folder_users.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace nuvrel::platform;
using namespace std::chrono_literals;
using nuvrel::testing::TempDir;
using nuvrel::testing::wait_until;

namespace {

// A `sleep` in a folder of its own choosing, holding a file open or not; killed at the end.
class Sleeper {
public:
    Sleeper(const fs::path& cwd, const std::optional<fs::path>& open_file) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(cwd.c_str()) != 0) ::_exit(3);
            // Opened without O_CLOEXEC on purpose: the descriptor must outlive the exec so that
            // sleep itself holds the file.
            if (open_file && ::open(open_file->c_str(), O_RDONLY) < 0) ::_exit(4);
            ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(5);
        }
    }
    ~Sleeper() { stop(); }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    pid_t pid() const { return pid_; }
    // Waiting after the kill reaps the child, so once this returns a lookup can no longer find it.
    // Resetting the pid makes a second call, such as the destructor's, do nothing; a failed fork
    // is skipped the same way.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

struct Folders {
    TempDir dir{"nuvrel-folder-users"};
    fs::path vault = dir / "vault";
    fs::path git = vault / ".git";
    fs::path elsewhere = dir / "elsewhere";
    Folders() {
        fs::create_directories(git / "objects");
        fs::create_directories(vault / "notes");
        fs::create_directories(elsewhere);
        std::ofstream(git / "index") << "x";
        std::ofstream(vault / "notes/a.md") << "a";
    }
    std::optional<FolderUser> user() const { return find_process_using(vault, git); }
};

// The forked child carries the test's own name until its exec, so reading "sleep" proves that its
// chdir and open have succeeded.
bool sleeping(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return comm >> name && name == "sleep";
}

TEST(FindProcessUsing, SeesAWorkingFolderInsideOrAnOpenFileUnderTheRepository) {
    struct Case {
        const char* name;
        // A pointer to member lets the table name a folder before any tree exists; each case
        // applies it to its own fresh Folders.
        fs::path Folders::*cwd;
        std::optional<std::string> open;  // relative to the vault
        bool seen;
    };
    const Case cases[] = {
        {"working folder is the vault", &Folders::vault, std::nullopt, true},
        {"working folder below the vault", &Folders::git, std::nullopt, true},
        {"a file under .git open", &Folders::elsewhere, ".git/index", true},
        {"a page open, elsewhere", &Folders::elsewhere, "notes/a.md", false},
        {"elsewhere, nothing open", &Folders::elsewhere, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folders f;
        std::optional<fs::path> open;
        if (c.open) open = f.vault / *c.open;
        Sleeper s(f.*c.cwd, open);
        // Without this wait, the cases that expect no user could pass merely because the child had
        // not got there yet.
        ASSERT_TRUE(wait_until([&] { return sleeping(s.pid()); }));
        if (c.seen) {
            // Found once its exec is done; the name then is the program's.
            ASSERT_TRUE(wait_until([&] {
                auto u = f.user();
                return u && u->pid == s.pid() && u->name == "sleep";
            }));
        } else {
            EXPECT_FALSE(f.user().has_value());
        }
        s.stop();
        EXPECT_FALSE(f.user().has_value());
    }
}

TEST(FindProcessUsing, ThisProcessIsNotCountedAndLinksAreResolved) {
    Folders f;
    const fs::path before = fs::current_path();
    fs::current_path(f.vault);
    const int fd = ::open((f.git / "index").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(f.user().has_value());
    ::close(fd);
    // The working folder belongs to the whole process, so it is put back before the child is
    // forked and later tests run.
    fs::current_path(before);

    // The vault named through a link: /proc shows the folder itself.
    fs::create_directory_symlink(f.vault, f.dir / "link");
    Sleeper s(f.vault, std::nullopt);
    ASSERT_TRUE(wait_until([&] {
        auto u = find_process_using(f.dir / "link", f.dir / "link/.git");
        return u && u->pid == s.pid();
    }));
    // The sleeper still runs in the vault here, so this shows that a process outside the asked
    // folder is not reported.
    EXPECT_FALSE(find_process_using(f.elsewhere, f.elsewhere).has_value());
}

TEST(BootTime, IsThisBootsStart) {
    auto boot = boot_time();
    ASSERT_TRUE(boot.has_value());
    double up = 0;
    std::ifstream("/proc/uptime") >> up;
    // A failed read leaves zero, which stops the test here.
    ASSERT_GT(up, 0);
    // With an uptime of 90.5 seconds at 12:00:00, this gives 11:58:29.5.
    const auto from_uptime = std::chrono::system_clock::now() - std::chrono::duration<double>(up);
    // Two readings of one instant, each rounded to its own clock's grain; a wall clock set meanwhile moves one.
    EXPECT_LT(std::chrono::abs(*boot - std::chrono::time_point_cast<std::chrono::system_clock::duration>(from_uptime)),
              std::chrono::minutes(10));
}

}  // namespace
