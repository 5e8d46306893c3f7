/*
 * Exercises the file layer on a real file system: replacing whole files, creating private and new
 * ones, setting modes, guarded reads, and files staged or unnamed before they get a name. A
 * typical case sets up a prior state, makes the call, then compares content, mode and the folder's
 * list of names, which would show a leftover temporary. Failures come from scoped write and fsync
 * faults or from a child process without root's rights. The umask and the test switches hold for
 * the whole process, so cases that change them set them back when done.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/secret.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/write_faults.hpp"

namespace fs = std::filesystem;
using nuvrel::base::atomic_write;
using nuvrel::base::create_new_file;
using nuvrel::base::create_private_file;
using nuvrel::base::ensure_private_dir;
using nuvrel::base::read_file;
using nuvrel::base::read_regular_file;
using nuvrel::base::restrict_acl;
using nuvrel::testing::ScopedWriteFault;
using nuvrel::testing::TempDir;
using nuvrel::testing::WriteFault;

namespace {

// Since stat follows links, this is the mode of the file behind the name. The mask drops the file
// type and keeps the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Directory order is unspecified, so the names are sorted to be comparable. Hidden names are
// listed too, which is how a leftover temporary is caught.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Holds a permissive umask so the tests show that modes are set, not inherited.
struct OpenUmask {
    // The initialiser does the work: creating the object sets the umask to 0 and stores the former
    // value for the destructor.
    mode_t old = ::umask(0);
    ~OpenUmask() { ::umask(old); }
};

bool running_as_root() {
    return ::geteuid() == 0;
}

constexpr uid_t kNobody = 65534;

// Runs `fn` in a child process as an ordinary user (root ignores permissions) and returns
// its exit code; `owned` are handed to that user first when the suite runs as root.
template <class Fn>
int run_unprivileged(const std::vector<fs::path>& owned, Fn fn) {
    const bool root = running_as_root();
    // Ownership is handed over so that the owner bits of the mode apply to the child, as they
    // would for an ordinary user's own files.
    if (root)
        for (const auto& p : owned)
            if (::chown(p.c_str(), kNobody, kNobody) != 0) return 100;
    // Codes from 100 up mean that the setup failed, so fn must return smaller ones: 100 is chown,
    // 101 fork, 102 giving up root, 103 a child that did not exit normally.
    pid_t pid = ::fork();
    if (pid < 0) return 101;
    if (pid == 0) {
        // The group goes first, because setuid takes away the right to change it. The child leaves
        // through _exit, which skips the exit handlers and output buffers it inherited from the
        // test program.
        if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(102);
        ::_exit(fn());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 103;
    return WEXITSTATUS(status);
}

}  // namespace

TEST(AtomicWrite, WritesOwnerOnlyFileAndLeavesNoTemporary) {
    OpenUmask um;
    TempDir dir;
    auto target = dir / "vault.key";
    ASSERT_TRUE(atomic_write(target, std::string_view("first")));
    ASSERT_TRUE(atomic_write(target, std::string_view("second, longer")));
    EXPECT_EQ(read_file(target).value(), "second, longer");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vault.key"});
}

TEST(AtomicWrite, ZeroBytesGiveAnEmptyFile) {
    TempDir dir;
    auto target = dir / "config.json";
    ASSERT_TRUE(atomic_write(target, std::string_view("old")));
    // There are no bytes to write here, yet the old content still has to go.
    ASSERT_TRUE(atomic_write(target, std::span<const std::uint8_t>{}));
    ASSERT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(AtomicWrite, BinaryContentIsKeptExactly) {
    TempDir dir;
    std::vector<std::uint8_t> bytes(70000);
    // As 31 is odd, each run of 256 indexes takes all 256 byte values, so zeros and newlines are
    // covered. Index 10 would hold 317 - 256 = 61; setting it to 0 puts a zero byte near the
    // start.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    bytes[10] = 0;
    ASSERT_TRUE(atomic_write(dir / "blob", bytes));
    auto back = read_file(dir / "blob").value();
    ASSERT_EQ(back.size(), bytes.size());
    EXPECT_EQ(0, std::memcmp(back.data(), bytes.data(), bytes.size()));
}

TEST(AtomicWrite, MissingFolderIsNotFoundAndCreatesNothing) {
    TempDir dir;
    auto r = atomic_write(dir / "absent" / "vault.key", std::string_view("x"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_not_found());
    EXPECT_EQ(r.error().to_string(), "No such file or directory (os error 2)");
    // An empty list shows that neither the missing folder nor a temporary was made on the way.
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicWrite, RenameOntoAFolderFailsAndRemovesTheTemporary) {
    TempDir dir;
    fs::create_directory(dir / "target");
    fs::create_directory(dir / "target" / "inside");  // a non-empty folder cannot be replaced
    auto r = atomic_write(dir / "target", std::string_view("data"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_os());
    EXPECT_TRUE(fs::is_directory(dir / "target" / "inside"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST(AtomicWrite, ReadOnlyFolderFailsAndKeepsTheOldContent) {
    TempDir dir;
    auto ro = dir / "ro";
    fs::create_directory(ro);
    auto target = ro / "settings.json";
    ASSERT_TRUE(atomic_write(target, std::string_view("old")));
    // It is the folder that loses its write permission, since creating a temporary and renaming it
    // both change the folder. This has to come after the old content is in place.
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
    int code = run_unprivileged({dir.path(), ro, target}, [&] {
        auto r = atomic_write(target, std::string_view("new"));
        // Only the exit code gets back to the parent, so the outcome is folded into a number: 3 is
        // the expected EACCES.
        return r ? 0 : r.error().os_code == EACCES ? 3 : 4;
    });
    // Write permission returns before the checks, so the folder can be emptied again even if one
    // of them fails.
    fs::permissions(ro, fs::perms::owner_all);
    EXPECT_EQ(code, 3) << "0: wrote anyway, 4: another error, 100+: the child could not be set up";
    EXPECT_EQ(read_file(target).value(), "old");
    EXPECT_EQ(names_in(ro), std::vector<std::string>{"settings.json"});
}

TEST(AtomicWrite, FailedWritesKeepTheOldContentAndRemoveTheTemporary) {
    struct Case {
        WriteFault fault;
        int error;
        std::string message;
    };
    // A write that accepts no bytes sets no errno, so its error has a text of its own and does not
    // count as an OS error.
    const Case cases[] = {
        {WriteFault::ZeroBytes, 0, "failed to write whole buffer"},
        {WriteFault::Fail, ENOSPC, "No space left on device (os error 28)"},
        {WriteFault::Fail, EIO, "Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto target = dir / "brute_force.json";
        ASSERT_TRUE(atomic_write(target, std::string_view("old")));
        // Declared outside the block so that the fault has ended before the result is examined and
        // the file read back.
        std::expected<void, nuvrel::base::IoError> r;
        {
            ScopedWriteFault fault(c.fault, c.error);
            r = atomic_write(target, std::string_view("new content"));
        }
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().to_string(), c.message);
        EXPECT_EQ(r.error().is_os(), c.fault == WriteFault::Fail);
        EXPECT_EQ(read_file(target).value(), "old");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"brute_force.json"});
    }
}

TEST(AtomicWrite, FailedFlushKeepsTheOldContentAndRemovesTheTemporary) {
    TempDir dir;
    auto target = dir / "vault.key";
    ASSERT_TRUE(atomic_write(target, std::string_view("old")));
    std::expected<void, nuvrel::base::IoError> r;
    {
        // Bytes that could not be flushed must not take over the name, so a failing fsync has to
        // stop the call before the old file is replaced.
        nuvrel::testing::ScopedFsyncFault fault(EIO);
        r = atomic_write(target, std::string_view("new"));
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, EIO);
    EXPECT_EQ(read_file(target).value(), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vault.key"});
}

TEST(AtomicWrite, PartialAndInterruptedWritesAreContinued) {
    for (auto fault : {WriteFault::OneByteAtATime, WriteFault::InterruptFirst}) {
        TempDir dir;
        const std::string text = "partial writes are continued to the end";
        {
            ScopedWriteFault f(fault);
            ASSERT_TRUE(atomic_write(dir / "f", std::string_view(text)));
            // Two or more calls show that the fault took effect; one complete write would give the
            // right content without testing the continuation.
            EXPECT_GE(ScopedWriteFault::calls(), 2);
        }
        EXPECT_EQ(read_file(dir / "f").value(), text);
    }
}

TEST(AtomicWrite, StaleTemporaryOfTheOldFixedNameIsRemoved) {
    TempDir dir;
    // This call merely plants a file called vault.key.tmp; the one for vault.key is the call under
    // test and has to clear it away.
    ASSERT_TRUE(atomic_write(dir / "vault.key.tmp", std::string_view("half-written")));
    ASSERT_TRUE(atomic_write(dir / "vault.key", std::string_view("key")));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vault.key"});
    EXPECT_EQ(read_file(dir / "vault.key").value(), "key");
}

TEST(AtomicWrite, ConcurrentWritersNeverMixContent) {
    TempDir dir;
    auto target = dir / "clients.json";
    constexpr int kRounds = 200;
    // Contents of different lengths, so a mixed or truncated file is caught.
    const std::string a(5000, 'a');
    const std::string b(3001, 'b');
    std::atomic<bool> bad{false};
    std::atomic<int> failures{0};
    // Each writer reads back while the other may be replacing the file, so either text is correct
    // as long as it is whole. Results go into atomics and are judged after both threads have
    // joined.
    auto writer = [&](const std::string& text) {
        for (int i = 0; i < kRounds; ++i) {
            if (!atomic_write(target, std::string_view(text))) failures++;
            auto now = read_file(target);
            if (!now || (*now != a && *now != b)) bad = true;
        }
    };
    std::thread t1(writer, std::cref(a));
    std::thread t2(writer, std::cref(b));
    t1.join();
    t2.join();
    EXPECT_FALSE(bad.load());
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"clients.json"});
}

// The shortcut must leave every prior state as the full write does, and skip the write only
// where that state is already the result.
TEST(AtomicWriteUnlessSame, EndsAsTheFullWriteDoesAndSkipsOnlyAnEqualFile) {
    const std::string text = "{\"failed_attempts\":0}";
    struct Case {
        const char* name;
        // Runs once for each of two folders, so it must build the state from the path it is given
        // and nothing else.
        std::function<void(const fs::path&)> before;
        bool skipped;
    };
    // The files come out of atomic_write as 0600, so the chmod is what produces the case readable
    // by others.
    auto put = [](const fs::path& p, std::string_view bytes, mode_t mode) {
        ASSERT_TRUE(atomic_write(p, bytes));
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
    const std::vector<Case> cases = {
        {"absent", [](const fs::path&) {}, false},
        {"equal", [&](const fs::path& p) { put(p, text, 0600); }, true},
        {"equal but readable by others", [&](const fs::path& p) { put(p, text, 0644); }, false},
        {"same size, other bytes", [&](const fs::path& p) { put(p, std::string(text.size(), 'x'), 0600); }, false},
        {"a prefix of it", [&](const fs::path& p) { put(p, text.substr(0, 5), 0600); }, false},
        {"longer", [&](const fs::path& p) { put(p, text + "\n", 0600); }, false},
        {"a link to an equal file",
         [&](const fs::path& p) {
             // The link holds a bare file name, which resolves inside its own folder and so works
             // in both of them. The equal file behind it does not count: the name itself must end
             // up as a regular file.
             put(fs::path(p.string() + "-target"), text, 0600);
             fs::create_symlink(p.filename().string() + "-target", p);
         },
         false},
        {"equal beside a stale temporary",
         [&](const fs::path& p) {
             // Content and mode already match, but skipping the write would leave the .tmp file
             // behind, which the full write removes.
             put(p, text, 0600);
             put(fs::path(p.string() + ".tmp"), "half", 0600);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same prior state is built twice: the plain write in full is the reference for the
        // shortcut in quick.
        TempDir full, quick;
        const fs::path a = full / "state.json", b = quick / "state.json";
        c.before(a);
        c.before(b);
        struct stat was {};
        // The name itself is examined, not what it links to, so in the link case the inode
        // remembered is that of the link.
        const bool existed = ::lstat(b.c_str(), &was) == 0;
        ASSERT_TRUE(atomic_write(a, std::string_view(text)));
        ASSERT_TRUE(nuvrel::base::atomic_write_unless_same(b, text));
        struct stat sa {
        }, sb{};
        ASSERT_EQ(::lstat(a.c_str(), &sa), 0);
        ASSERT_EQ(::lstat(b.c_str(), &sb), 0);
        EXPECT_EQ(read_file(b).value(), text);
        EXPECT_EQ(sa.st_mode, sb.st_mode);
        EXPECT_EQ(names_in(full.path()), names_in(quick.path()));
        // A full write puts a new inode under the name, so an unchanged number means that nothing
        // was written. For the absent case was holds only zeros, and existed keeps it from being
        // compared.
        EXPECT_EQ(existed && sb.st_ino == was.st_ino, c.skipped);
    }
}

TEST(CreatePrivateFile, ReplacesAStaleFileWithANewOwnerOnlyOne) {
    OpenUmask um;
    TempDir dir;
    auto p = dir / "export.zip";
    {
        // With the umask at 0 this file really is 0666, so the 0600 found later cannot be left
        // over from it.
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "stale", 5), 5);
        ::close(fd);
    }
    auto h = create_private_file(p);
    ASSERT_TRUE(h);
    // Mode and size are checked before anything is written: the file has to be private from the
    // start, not just once it holds content.
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(fs::file_size(p), 0u);
    ASSERT_TRUE(h->write_all(nuvrel::base::as_bytes("fresh")));
    ASSERT_TRUE(h->close());
    EXPECT_EQ(read_file(p).value(), "fresh");
}

TEST(CreatePrivateFile, DoesNotFollowASymlink) {
    TempDir dir;
    auto victim = dir / "victim";
    ASSERT_TRUE(atomic_write(victim, std::string_view("keep")));
    fs::create_symlink(victim, dir / "link");
    // The link itself is the stale entry that is removed; the file it points to stays untouched.
    auto h = create_private_file(dir / "link");
    ASSERT_TRUE(h);
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read_file(victim).value(), "keep");
}

TEST(CreatePrivateFile, FolderInTheWayIsAnError) {
    TempDir dir;
    fs::create_directory(dir / "d");
    auto h = create_private_file(dir / "d");
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().is_os());
}

TEST(CreateNewFile, ModesFollowTheChoiceAndOnlyOwnerOnlyIgnoresTheUmask) {
    using nuvrel::base::NewFileMode;
    struct Case {
        mode_t umask;
        NewFileMode mode;
        mode_t want;
    };
    // For ordinary and readable the umask clears bits: 0666 under 022 gives 0644, and 0644 under
    // 027 gives 0640. A umask of 0277 would cut 0600 down to 0400, yet owner_only still has to end
    // at 0600.
    const Case cases[] = {
        {0, NewFileMode::owner_only, 0600}, {022, NewFileMode::owner_only, 0600}, {0277, NewFileMode::owner_only, 0600},
        {0, NewFileMode::ordinary, 0666},   {022, NewFileMode::ordinary, 0644},   {0, NewFileMode::readable, 0644},
        {027, NewFileMode::readable, 0640},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        // Each case needs a name of its own, because create_new_file refuses one that is in use.
        const auto p = dir / ("f" + std::to_string(n++));
        // The umask is changed for this one call and put back before an assertion can leave the
        // test.
        const mode_t old = ::umask(c.umask);
        auto h = create_new_file(p, {.mode = c.mode});
        ::umask(old);
        ASSERT_TRUE(h) << p;
        EXPECT_EQ(mode_of(p), c.want) << p << " umask " << std::oct << c.umask;
    }
}

TEST(CreateNewFile, AnythingAlreadyThereIsRefusedAndLeftAsItWas) {
    TempDir dir;
    ASSERT_TRUE(atomic_write(dir / "file", std::string_view("keep")));
    fs::create_symlink(dir / "file", dir / "link");
    // The name is taken although its target does not exist. Following the link would create
    // nowhere, which the last check rules out.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_directory(dir / "folder");
    for (const char* name : {"file", "link", "dangling", "folder"}) {
        auto h = create_new_file(dir / name);
        ASSERT_FALSE(h) << name;
        EXPECT_EQ(h.error().os_code, EEXIST) << name;
    }
    EXPECT_EQ(read_file(dir / "file").value(), "keep");
    EXPECT_EQ(mode_of(dir / "file"), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
}

TEST(CreateNewFile, WritesGoThroughTheWriteFaultsAndAppendKeepsOthersLines) {
    TempDir dir;
    {
        auto h = create_new_file(dir / "faulty");
        ASSERT_TRUE(h);
        // The fault starts after the file is open, so it is the write through the handle that
        // meets it.
        ScopedWriteFault fault(WriteFault::Fail, ENOSPC);
        auto w = h->write_all(nuvrel::base::as_bytes("x"));
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().os_code, ENOSPC);
    }
    // A second writer that opened the file in the meantime wrote first: an append lands after it.
    const auto log = dir / "log";
    auto h = create_new_file(log, {.append = true});
    ASSERT_TRUE(h);
    int other = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::write(other, "first\n", 6), 6);
    ::close(other);
    // This handle has written nothing yet, so its own offset is still 0: without append,
    // "second\n" would overwrite the six bytes of "first\n".
    ASSERT_TRUE(h->write_all(nuvrel::base::as_bytes("second\n")));
    ASSERT_TRUE(h->close());
    EXPECT_EQ(read_file(log).value(), "first\nsecond\n");
}

TEST(RestrictAcl, SetsOwnerOnlyModes) {
    OpenUmask um;
    TempDir dir;
    fs::create_directory(dir / "d");
    fs::permissions(dir / "d", fs::perms::all);
    {
        int fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0666);
        ::close(fd);
    }
    // The execute bits set here must go again for a file, while a folder keeps the owner's,
    // without which it could not be entered.
    fs::permissions(dir / "f", fs::perms::all);
    ASSERT_TRUE(restrict_acl(dir / "d"));
    ASSERT_TRUE(restrict_acl(dir / "f"));
    EXPECT_EQ(mode_of(dir / "d"), 0700u);
    EXPECT_EQ(mode_of(dir / "f"), 0600u);
}

TEST(RestrictAcl, UnreadableFileIsStillRestricted) {
    TempDir dir;
    auto p = dir / "w";
    ASSERT_TRUE(atomic_write(p, std::string_view("x")));
    // The owner may write but not read, so an approach that has to open the file for reading would
    // fail. Root would not notice, hence the child process.
    fs::permissions(p, fs::perms::owner_write | fs::perms::group_write);
    int code = run_unprivileged({dir.path(), p}, [&] { return restrict_acl(p) ? 0 : 1; });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(mode_of(p), 0600u);
}

TEST(RestrictAcl, MissingPathIsNotFound) {
    TempDir dir;
    auto r = restrict_acl(dir / "nothing");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_not_found());
}

TEST(EnsurePrivateDir, CreatesMissingLevelsOwnerOnly) {
    OpenUmask um;
    TempDir dir;
    auto leaf = dir / "a" / "b" / "c";
    ASSERT_TRUE(ensure_private_dir(leaf));
    // The intermediate level is checked as well as the leaf: with the umask at 0, a plain mkdir
    // with mode 0777 would leave it open to others.
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(leaf), 0700u);
    fs::permissions(leaf, fs::perms::all);
    ASSERT_TRUE(ensure_private_dir(leaf));  // existing folder: restricted again
    EXPECT_EQ(mode_of(leaf), 0700u);
}

TEST(EnsurePrivateDir, FileInTheWayIsAnError) {
    TempDir dir;
    ASSERT_TRUE(atomic_write(dir / "f", std::string_view("x")));
    auto r = ensure_private_dir(dir / "f" / "sub");
    ASSERT_FALSE(r);
    // The error says that f is not a folder, which differs from the ENOENT of a missing one.
    EXPECT_EQ(r.error().os_code, ENOTDIR);
}

TEST(ReadFile, MissingFileIsNotFound) {
    TempDir dir;
    auto r = read_file(dir / "none");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_not_found());
}

TEST(ReadRegularFile, ReadsAFileAndRefusesWhatElseLiesThereWithoutWaiting) {
    TempDir dir;
    ASSERT_TRUE(atomic_write(dir / "plain", std::string_view("text")));
    EXPECT_EQ(read_regular_file(dir / "plain").value_or("<refused>"), "text");
    EXPECT_TRUE(read_regular_file(dir / "none").error().is_not_found());

    fs::create_symlink(dir / "plain", dir / "link");
    // A link at the last name is refused even though it leads to a regular file.
    EXPECT_EQ(read_regular_file(dir / "link").error().os_code, ELOOP);
    fs::create_directory(dir / "folder");
    EXPECT_EQ(read_regular_file(dir / "folder").error().to_string(), "folder is not a regular file");

    // Opening a fifo for reading normally blocks until a writer turns up, so this also checks that
    // the call comes back at all.
    ASSERT_TRUE(nuvrel::testing::make_fifo(dir / "fifo"));
    // The outer optional stays empty if the read did not finish, which keeps that apart from a
    // read that returned an error.
    std::optional<std::expected<std::string, nuvrel::base::IoError>> got;
    EXPECT_TRUE(nuvrel::testing::returns_beside_fifo(dir / "fifo", [&] { got = read_regular_file(dir / "fifo"); }));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().to_string(), "fifo is not a regular file");
}

// Read by the size its stat gave: whole when it stayed, emptied or shrank, and grew since.
TEST(ReadToEnd, BySizeReadsWhatTheFileHoldsNow) {
    TempDir dir;
    struct Case {
        std::string at_stat, at_read;
    };
    const std::string large(100000, 'x');
    for (const Case& c : {Case{"page\n", "page\n"}, Case{"", ""}, Case{"page\n", "pa"}, Case{"page\n", "page\nmore\n"},
                          Case{"p", large}}) {
        SCOPED_TRACE(c.at_read.size());
        // The size is taken while the file holds at_stat; the content then changes through the
        // same descriptor, so read_to_end gets a size that may be out of date.
        ASSERT_TRUE(atomic_write(dir / "f", std::string_view(c.at_stat)));
        const nuvrel::base::FileHandle fd(::open((dir / "f").c_str(), O_RDWR | O_CLOEXEC));
        struct stat st {};
        ASSERT_EQ(::fstat(fd.fd(), &st), 0);
        // With pwrite the descriptor's offset stays at 0, so the read starts at the beginning
        // without a seek.
        ASSERT_EQ(::pwrite(fd.fd(), c.at_read.data(), c.at_read.size(), 0), static_cast<ssize_t>(c.at_read.size()));
        // Cuts off what a shorter text leaves behind: going from "page\n" to "pa" leaves 2 bytes
        // while st_size still says 5.
        ASSERT_EQ(::ftruncate(fd.fd(), static_cast<off_t>(c.at_read.size())), 0);
        EXPECT_EQ(nuvrel::base::read_to_end(fd.fd(), static_cast<std::size_t>(st.st_size)).value_or("<failed>"),
                  c.at_read);
    }
}

// An unnamed file takes a name by its descriptor where the system lets it, else by its name
// under /proc (the reference): either way the same file under the same name, a taken name
// refused with the file kept for the next, and a folder gone refused as not found.
TEST(UnnamedFile, TakesAFreeNameTheSameByEitherLink) {
    for (const bool by_descriptor : {true, false}) {
        SCOPED_TRACE(by_descriptor ? "descriptor first" : "name under /proc");
        TempDir tmp;
        const fs::path dir = tmp.path() / "pages";
        fs::create_directories(dir);
        const int folder = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        nuvrel::base::set_descriptor_links_for_test(by_descriptor);
        const auto page = [&](const std::string& text) {
            auto f = nuvrel::base::UnnamedFile::create(folder, nuvrel::base::NewFileMode::ordinary);
            // These are EXPECT checks because a fatal ASSERT returns without a value, which a
            // lambda returning the file cannot do.
            EXPECT_TRUE(f.has_value());
            EXPECT_TRUE(f->write_all(nuvrel::base::as_bytes(text)).has_value());
            EXPECT_TRUE(f->flush().has_value());
            return std::move(*f);
        };
        auto first = page("first\n");
        ASSERT_TRUE(first.take_free_name(folder, "a.md").has_value());
        // Once the file has its name, the object no longer holds a descriptor.
        EXPECT_LT(first.fd(), 0);
        auto second = page("second\n");
        auto taken = second.take_free_name(folder, "a.md");
        ASSERT_FALSE(taken.has_value());
        EXPECT_EQ(taken.error().os_code, EEXIST);
        // The same object is used again, so the refusal must have left both its descriptor and its
        // content intact.
        ASSERT_TRUE(second.take_free_name(folder, "b.md").has_value());
        EXPECT_EQ(nuvrel::testing::slurp(dir / "a.md"), "first\n");
        EXPECT_EQ(nuvrel::testing::slurp(dir / "b.md"), "second\n");
        struct stat st {};
        ASSERT_EQ(::stat((dir / "b.md").c_str(), &st), 0);
        // One link means that b.md is the file's only name and the refused attempt left none
        // behind.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, mode_of(dir / "a.md"));
        auto third = page("third\n");
        // The descriptor stays valid after the folder is deleted, so the next call fails on the
        // linking and not on a bad descriptor.
        fs::remove_all(dir);
        auto gone = third.take_free_name(folder, "c.md");
        ASSERT_FALSE(gone.has_value());
        EXPECT_EQ(gone.error().os_code, ENOENT);
        ::close(folder);
    }
    // The switch would otherwise keep the last round's false for the tests that follow.
    nuvrel::base::set_descriptor_links_for_test(true);
}

// A file written whole into an open folder, with no name until it is linked in or, where the
// file system has no unnamed files, under a hidden temporary: a new name, a file replaced, a link
// at the name replaced and not followed, the executable mode kept, no temporary left behind; a
// folder gone fails.
TEST(WriteWholeFileAt, PlacesTheFileEitherWay) {
    const OpenUmask open_umask;
    using nuvrel::base::NewFileMode;
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed file" : "hidden temporary");
        nuvrel::base::set_unnamed_files_for_test(unnamed);
        TempDir tmp;
        const fs::path dir = tmp.path() / "tree";
        fs::create_directories(dir);
        ASSERT_TRUE(nuvrel::testing::spit(dir / "old.md", "old\n"));
        ASSERT_TRUE(nuvrel::testing::spit(tmp.path() / "outside.md", "outside\n"));
        // The link leads out of the folder, so a write that followed it would change outside.md,
        // which is checked after the loop.
        fs::create_symlink(tmp.path() / "outside.md", dir / "link.md");
        const int folder = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        const struct {
            const char* name;
            std::string text;
            NewFileMode mode;
        } cases[] = {{"new.md", "new\n", NewFileMode::ordinary},
                     {"old.md", "replaced\n", NewFileMode::ordinary},
                     {"link.md", "in place of the link\n", NewFileMode::ordinary},
                     {"run.sh", "#!/bin/sh\n", NewFileMode::executable}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto w = nuvrel::base::write_whole_file_at(folder, c.name, nuvrel::base::as_bytes(c.text), c.mode);
            ASSERT_TRUE(w.has_value()) << w.error().to_string();
            EXPECT_EQ(nuvrel::testing::slurp(dir / c.name), c.text);
            EXPECT_FALSE(fs::is_symlink(dir / c.name));
            // The value of a NewFileMode is its permission bits; with the umask at 0 none are
            // cleared, so the two can be compared directly.
            EXPECT_EQ(mode_of(dir / c.name), static_cast<mode_t>(c.mode));
        }
        EXPECT_EQ(nuvrel::testing::slurp(tmp.path() / "outside.md"), "outside\n");
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"link.md", "new.md", "old.md", "run.sh"}));
        fs::remove_all(dir);
        auto gone = nuvrel::base::write_whole_file_at(folder, "late.md", nuvrel::base::as_bytes("late\n"),
                                                      NewFileMode::ordinary);
        EXPECT_FALSE(gone.has_value());
        ::close(folder);
    }
    nuvrel::base::set_unnamed_files_for_test(true);
}

// The name holds the whole new file at once; neither flush is made (a failing flush cannot touch
// it), both are left to the caller through the handles it hands back.
TEST(ReplaceFileUnflushed, NameTakesTheNewBytesAndBothFlushesAreLeftToTheCaller) {
    TempDir dir;
    const auto target = dir / "p.md";
    ASSERT_TRUE(atomic_write(target, std::string_view("old")));
    // The inode number is noted now so that the old file can be recognised later, when it no
    // longer has a name.
    struct stat old {};
    ASSERT_EQ(::stat(target.c_str(), &old), 0);
    nuvrel::testing::ScopedFsyncFault fault(EIO);
    auto placed = nuvrel::base::replace_file_unflushed(target, nuvrel::base::as_bytes("new text"));
    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_EQ(read_file(target).value(), "new text");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"p.md"});
    // The file written over is held, nameless, until its handle closes.
    struct stat replaced {};
    ASSERT_EQ(::fstat(placed->replaced.fd(), &replaced), 0);
    EXPECT_EQ(replaced.st_ino, old.st_ino);
    EXPECT_EQ(replaced.st_nlink, 0u);
    auto fresh = nuvrel::base::replace_file_unflushed(dir / "new.md", nuvrel::base::as_bytes("x"));
    ASSERT_TRUE(fresh);
    // Nothing stood under this name before, so there is no replaced file to hold.
    EXPECT_LT(fresh->replaced.fd(), 0);
    struct stat file {
    }, named{}, folder{}, made{};
    ASSERT_EQ(::fstat(placed->file.fd(), &file), 0);
    ASSERT_EQ(::stat(target.c_str(), &named), 0);
    ASSERT_EQ(::fstat(placed->folder.fd(), &folder), 0);
    ASSERT_EQ(::stat(dir.path().c_str(), &made), 0);
    // Matching inodes show that the handles refer to the file now under the name and to the folder
    // it lies in, so flushing them covers what was placed.
    EXPECT_EQ(file.st_ino, named.st_ino);
    EXPECT_EQ(folder.st_ino, made.st_ino);
    // The fault is still active, so these results show that a flush through the returned handles
    // does reach fsync and reports its errno.
    EXPECT_EQ(nuvrel::base::flush_file(placed->file.fd()), EIO);
    EXPECT_EQ(nuvrel::base::flush_file(placed->folder.fd()), EIO);
}

TEST(ReplaceFileUnflushed, OnAFileSystemThatMayRenameBeforeTheDataTheBytesAreFlushedFirst) {
    // tmpfs stands for such a file system here: a failed flush there leaves the old file named.
    char made[] = "/dev/shm/nuvrel-test-XXXXXX";
    // The Xs are overwritten with the chosen name, which is why made is a writable array and not a
    // pointer to a literal.
    if (!std::filesystem::is_directory("/dev/shm") || ::mkdtemp(made) == nullptr) GTEST_SKIP() << "no /dev/shm";
    const std::filesystem::path dir(made);
    const auto target = dir / "p.md";
    ASSERT_TRUE(atomic_write(target, std::string_view("old")));
    {
        nuvrel::testing::ScopedFsyncFault fault(EIO);
        auto placed = nuvrel::base::replace_file_unflushed(target, nuvrel::base::as_bytes("new text"));
        EXPECT_FALSE(placed);
        EXPECT_EQ(read_file(target).value(), "old");
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"p.md"});
    }
    // The same call succeeds once the fault is gone, so it was the flush that stopped the first
    // attempt.
    auto placed = nuvrel::base::replace_file_unflushed(target, nuvrel::base::as_bytes("new text"));
    EXPECT_TRUE(placed);
    EXPECT_EQ(read_file(target).value(), "new text");
    // This folder lies outside any TempDir and has to be removed by hand.
    std::filesystem::remove_all(dir);
}

TEST(ReplaceFileUnflushed, AFailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
    TempDir dir;
    const auto target = dir / "p.md";
    ASSERT_TRUE(atomic_write(target, std::string_view("old")));
    {
        ScopedWriteFault fault(WriteFault::Fail, ENOSPC);
        // The failure comes before the rename, so there is nothing to undo under the name itself.
        auto placed = nuvrel::base::replace_file_unflushed(target, nuvrel::base::as_bytes("new text"));
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error().os_code, ENOSPC);
    }
    EXPECT_EQ(read_file(target).value(), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"p.md"});
    EXPECT_FALSE(nuvrel::base::replace_file_unflushed(dir / "missing/p.md", nuvrel::base::as_bytes("x")));
}

TEST(ReplaceFileUnflushed, FlushResultsAreJudgedAsFlushFolderJudgesAFolder) {
    // A failure of the file wins, as {ENOSPC, EIO} gives ENOSPC. The folder counts only when the
    // file is fine, and its EINVAL or ENOTSUP is passed over; the same EINVAL from the file
    // remains a failure.
    struct Case {
        int file, folder, failure;
    } const cases[] = {{0, 0, 0},      {EIO, 0, EIO},   {0, EIO, EIO},      {ENOSPC, EIO, ENOSPC},
                       {0, EINVAL, 0}, {0, ENOTSUP, 0}, {EINVAL, 0, EINVAL}};
    for (const auto& c : cases)
        EXPECT_EQ(nuvrel::base::unflushed_file_failure(c.file, c.folder), c.failure) << c.file << " " << c.folder;
}

// A file staged or replaced in a folder is made, renamed and flushed in the folder it was opened
// in: once the folder's path leads elsewhere (moved away, a link to another folder in its place),
// nothing is written there, no temporary either.
TEST(StagedFile, TakesItsNameInTheFolderItWasWrittenInWhereverItsPathLeadsSince) {
    TempDir dir;
    const fs::path folder = dir / "f", moved = dir / "f-moved", outside = dir / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside);
    // From here the path folder leads to outside, while descriptors opened earlier still refer to
    // the original folder, now called moved.
    const auto swap_folder = [&] {
        fs::rename(folder, moved);
        fs::create_directory_symlink(outside, folder);
    };
    // Removing the link does not touch outside, because fs::remove does not follow links. The name
    // must be free before the folder can move back.
    const auto swap_back = [&] {
        fs::remove(folder);
        fs::rename(moved, folder);
    };
    for (const bool staged_by_path : {true, false}) {
        SCOPED_TRACE(staged_by_path ? "staged by path" : "staged in the open folder");
        std::optional<nuvrel::base::StagedFile> staged;
        if (staged_by_path) {
            auto s = nuvrel::base::StagedFile::write(folder / "p.md", nuvrel::base::as_bytes("staged"));
            ASSERT_TRUE(s) << s.error().to_string();
            staged.emplace(std::move(*s));
        } else {
            // This handle goes out of scope at the end of the block, so the staged file has to
            // take its name later without the caller's descriptor.
            FileHandle open(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            auto s = nuvrel::base::StagedFile::write_at(open.fd(), "p.md", nuvrel::base::as_bytes("staged"));
            ASSERT_TRUE(s) << s.error().to_string();
            staged.emplace(std::move(*s));
        }
        swap_folder();
        // The path passed in now leads to outside, yet the file must appear in moved, where it was
        // written.
        ASSERT_TRUE(staged->take_name(folder / "p.md"));
        EXPECT_EQ(read_file(moved / "p.md").value(), "staged");
        EXPECT_EQ(names_in(moved), std::vector<std::string>{"p.md"});
        EXPECT_TRUE(names_in(outside).empty());
        swap_back();
        // The next round stages the same name and expects the folder to hold nothing else.
        fs::remove(folder / "p.md");
    }

    // A staged file never placed is removed from its own folder too.
    {
        auto s = nuvrel::base::StagedFile::write(folder / "q.md", nuvrel::base::as_bytes("left"));
        ASSERT_TRUE(s);
        // The swap comes before s is destroyed, so its cleanup runs while the old path already
        // leads elsewhere.
        swap_folder();
    }
    EXPECT_TRUE(names_in(moved).empty());
    EXPECT_TRUE(names_in(outside).empty());
    swap_back();

    // The folder has to be opened before the swap; opened afterwards, the path would give outside.
    FileHandle open(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(atomic_write(folder / "r.md", std::string_view("old")));
    swap_folder();
    auto replaced = nuvrel::base::replace_file_unflushed_at(open.fd(), "r.md", nuvrel::base::as_bytes("new"));
    ASSERT_TRUE(replaced) << replaced.error().to_string();
    EXPECT_EQ(read_file(moved / "r.md").value(), "new");
    EXPECT_EQ(names_in(moved), std::vector<std::string>{"r.md"});
    EXPECT_TRUE(names_in(outside).empty());
    // A result of 0 means that the flushes left to the caller succeed too, even though the
    // folder's path has changed.
    EXPECT_EQ(nuvrel::base::flush_unflushed_file(*replaced), 0);
}
