// A short file read in one call through the thread's own queue: the bytes of every regular file
// of a size the buffer holds whole, none for anything the ordinary read must decide, the open's
// resolve rules kept, and a FIFO neither read nor left open.
#include "platform/file_ring.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/file_batch.hpp"
#include "platform/open_without_links.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> short_file(const fs::path& p, bool without_links = true) {
    const auto got =
        read_short_file(AT_FDCWD, p.c_str(), O_RDONLY | O_NONBLOCK, without_links ? resolve_without_links(false) : 0);
    return got ? std::optional<std::string>(*got) : std::nullopt;
}

// Whether this thread's queue reads at all here; a system without one gives none for every file.
bool queue_here(const fs::path& dir) {
    std::ofstream(dir / "probe") << "x";
    return short_file(dir / "probe").has_value();
}

TEST(FileRing, ShortFilesWholeAndTheRestLeftToTheOrdinaryRead) {
    testing::TempDir tmp("nuvrel-file-ring");
    const fs::path dir = tmp.path();
    if (!queue_here(dir)) GTEST_SKIP() << "the system's queue cannot be set up here";
    const auto file = [&](const std::string& name, std::size_t size) {
        std::string text(size, '\0');
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + size) % 26);
        std::ofstream(dir / name, std::ios::binary) << text;
        return text;
    };
    struct Case {
        std::size_t size;
        bool whole;
    };
    for (const Case c : {Case{1, true}, Case{600, true}, Case{kShortFile - 1, true}, Case{0, false},
                         Case{kShortFile, false}, Case{kShortFile + 1, false}, Case{200000, false}}) {
        const std::string name = "size-" + std::to_string(c.size);
        const std::string text = file(name, c.size);
        const auto got = short_file(dir / name);
        ASSERT_EQ(got.has_value(), c.whole) << c.size;
        if (got) EXPECT_TRUE(*got == text) << c.size;
    }
    // Read one after another by the same queue: nothing of the last file is left over.
    const std::string a = file("a", 5000), b = file("b", 30);
    EXPECT_EQ(short_file(dir / "a"), a);
    EXPECT_EQ(short_file(dir / "b"), b);
    EXPECT_EQ(short_file(dir / "a"), a);

    fs::create_directory(dir / "folder");
    fs::create_symlink("a", dir / "link");
    EXPECT_EQ(short_file(dir / "folder"), std::nullopt);
    EXPECT_EQ(short_file(dir / "missing"), std::nullopt);
    EXPECT_EQ(short_file(dir / "link"), std::nullopt) << "the resolve rules hold";
    EXPECT_EQ(short_file(dir / "link", false), a) << "without them a link is followed";

    // Every thread has a queue of its own.
    std::optional<std::string> other;
    std::thread([&] { other = short_file(dir / "b"); }).join();
    EXPECT_EQ(other, b);
}

TEST(FileRing, AFifoIsNeitherReadNorLeftOpen) {
    testing::TempDir tmp("nuvrel-file-ring-fifo");
    const fs::path dir = tmp.path();
    if (!queue_here(dir)) GTEST_SKIP() << "the system's queue cannot be set up here";
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int held = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::write(held, "waiting", 7), 7);
    EXPECT_EQ(short_file(dir / "fifo"), std::nullopt);
    char back[16] = {};
    EXPECT_EQ(::read(held, back, sizeof back), 7) << "the FIFO's bytes are still there";
    EXPECT_EQ(std::string(back, 7), "waiting");
    ::close(held);
    // With no reader left, a writer cannot open it: the queue holds it open no more.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_LT(writer, 0);
    EXPECT_EQ(errno, ENXIO);
    if (writer >= 0) ::close(writer);
    // The slot is free for the next file.
    std::ofstream(dir / "after") << "after";
    EXPECT_EQ(short_file(dir / "after"), "after");
}

// Where the system refuses to make a queue (a sandbox's filter here), nothing is read through
// one and the batch reader reads through the ordinary calls: the callers' own reads decide.
TEST(FileRing, NoQueueWhereTheSystemRefusesOne) {
    testing::TempDir tmp("nuvrel-file-ring-refused");
    const fs::path dir = tmp.path();
    std::ofstream(dir / "page") << "text";
    const auto refused = [&] {
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),  // seccomp_data.nr
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            std::_Exit(2);
        // Asked twice, on two threads: refused the first time, not asked again.
        if (short_file(dir / "page")) std::_Exit(3);
        std::thread([&] {
            if (short_file(dir / "page")) std::_Exit(4);
        }).join();
        FileBatchReader reader(true);
        if (reader.queued()) std::_Exit(5);
        const std::string name = (dir / "page").string();
        const FileBatchReader::Item item{AT_FDCWD, name.c_str()};
        std::optional<std::string> got;
        reader.read({&item, 1}, {&got, 1});
        std::_Exit(got == "text" ? 0 : 6);
    };
    // A child of its own, with no queue this process made before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(refused(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nuvrel::platform
