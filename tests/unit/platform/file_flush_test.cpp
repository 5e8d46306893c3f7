// The flush batch's two halves against one flush_file a file, on either kind of queue: the groups
// answered in the order started, each answer in its file's place (a bad or closed descriptor
// among good ones), a group beyond those in flight flushed on the spot, groups left started waited
// for at the end, and a failed flush of one file told in its place.
#include "platform/file_flush.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "support/one_processor.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::platform {
namespace {

struct Files {
    testing::TempDir dir{"nuvrel-file-flush"};
    std::vector<int> fds;

    int open_one(const std::string& name) {
        const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, name.data(), name.size()), static_cast<ssize_t>(name.size()));
        fds.push_back(fd);
        return fd;
    }
    ~Files() {
        for (int fd : fds) ::close(fd);
    }
};

std::vector<int> one_at_a_time(const std::vector<int>& fds) {
    std::vector<int> out;
    for (int fd : fds) out.push_back(base::flush_file(fd));
    return out;
}

// Both kinds of queue: one any thread may use, and one only its maker's thread uses.
class FileFlushKinds : public ::testing::TestWithParam<bool> {};

TEST_P(FileFlushKinds, StartedGroupsAnswerInOrderAsOneFlushAFile) {
    const bool one_thread = GetParam();
    Files f;
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    const int closed = ::fcntl(null, F_DUPFD_CLOEXEC, 900);  // above the files opened below
    ::close(null);
    ASSERT_GE(closed, 900);
    ::close(closed);  // a number no file holds now
    std::vector<std::vector<int>> groups(FileFlushBatch::kGroups + 1);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (int i = 0; i < 40; ++i) groups[g].push_back(f.open_one("g" + std::to_string(g) + "-" + std::to_string(i)));
        groups[g][7] = -1;
        groups[g][30] = closed;
    }
    groups.push_back({});  // an empty group keeps its turn
    FileFlushBatch batch(one_thread);
    for (const auto& g : groups) batch.start(g);
    EXPECT_EQ(batch.started(), groups.size());
    for (const auto& g : groups) {
        std::vector<int> out(g.size(), 99);
        batch.finish(out);
        EXPECT_EQ(out, one_at_a_time(g));
        if (!g.empty()) {
            EXPECT_EQ(out[7], EBADF);
            EXPECT_EQ(out[30], EBADF);
            EXPECT_EQ(out[0], 0);
        }
    }
    EXPECT_EQ(batch.started(), 0u);

    // The whole flush still takes any number of files, also while a group is started.
    std::vector<int> many;
    for (int i = 0; i < static_cast<int>(FileFlushBatch::kBatch) + 3; ++i)
        many.push_back(f.open_one("m" + std::to_string(i)));
    many[FileFlushBatch::kBatch] = -1;
    batch.start(groups[0]);
    std::vector<int> out(many.size(), 99);
    batch.flush(many, out);
    EXPECT_EQ(out, one_at_a_time(many));
    std::vector<int> first(groups[0].size(), 99);
    batch.finish(first);
    EXPECT_EQ(first, one_at_a_time(groups[0]));

    // Left started: the batch waits for them before it goes.
    auto later = std::make_unique<FileFlushBatch>(one_thread);
    later->start(groups[1]);
    later->start(groups[2]);
    later.reset();
}

INSTANTIATE_TEST_SUITE_P(Queues, FileFlushKinds, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OneThread" : "AnyThread"; });

// A group of new files' bytes (Flush::data) answers as a group flushed whole: through the queue
// each file in its place, a missing one EBADF, also with one processor, where the batch starts
// writing the bytes itself first; and, while a hook sees each flush, the one flush that fails is
// reported in its own place and every other file is still flushed.
int g_file_flushes = 0;
int g_failing_fd = -1;
int failing_file_flush(int fd) {
    ++g_file_flushes;
    if (fd == g_failing_fd) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

TEST(FileFlushBatch, DataFlushesAnswerEachFileInItsPlace) {
    Files f;
    std::vector<int> group;
    for (int i = 0; i < 30; ++i) group.push_back(f.open_one("d" + std::to_string(i)));
    group[4] = -1;
    struct Case {
        const char* name;
        base::FsyncHook each;
        int failing;
        bool one_processor;
    };
    for (const Case& c : {Case{"through the queue", nullptr, -1, false}, Case{"with one processor", nullptr, -1, true},
                          Case{"one flush failing", &failing_file_flush, 11, false}}) {
        SCOPED_TRACE(c.name);
        g_file_flushes = 0;
        g_failing_fd = c.failing < 0 ? -1 : group[c.failing];
        base::set_fsync_hook(c.each);
        std::vector<std::vector<int>> outs(2, std::vector<int>(group.size(), 99));
        {
            std::optional<testing::OneProcessor> one;
            if (c.one_processor) ASSERT_TRUE(one.emplace().held());
            FileFlushBatch batch;
            batch.start(group, FileFlushBatch::Flush::data);
            batch.start(group, FileFlushBatch::Flush::data);
            for (auto& out : outs) batch.finish(out);
        }
        base::set_fsync_hook(nullptr);
        std::vector<int> expected(group.size(), 0);
        expected[4] = EBADF;
        if (c.failing >= 0) expected[c.failing] = EIO;
        for (const auto& out : outs) EXPECT_EQ(out, expected);
        EXPECT_EQ(g_file_flushes, c.each ? 60 : 0);
    }
}

}  // namespace
}  // namespace nuvrel::platform
