// Draws served from a batch of the system's bytes: never a byte handed out twice, not across
// refills, nested batches or a fork, and back to one call a draw once the batch ends.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "base/random.hpp"

namespace nuvrel::base {
namespace {

using Draw = std::array<std::uint8_t, 16>;

Draw draw() {
    auto d = random_array<16>();
    EXPECT_TRUE(d.has_value());
    return d.value_or(Draw{});
}

TEST(RandomBatch, DrawsAreDistinctAcrossRefillsNestingAndOddSizes) {
    std::set<Draw> seen;
    {
        RandomBatch outer;
        // Several buffers' worth, with draws of odd sizes between, so draws straddle refills.
        for (int i = 0; i < 2 * static_cast<int>(RandomBatch::kBytes); ++i) {
            if (i % 7 == 0) {
                std::array<std::uint8_t, 5> odd{};
                ASSERT_TRUE(fill_random(odd));
            }
            if (i == 100) {
                RandomBatch inner;
                for (int k = 0; k < 50; ++k) EXPECT_TRUE(seen.insert(draw()).second);
            }
            EXPECT_TRUE(seen.insert(draw()).second) << "draw " << i;
        }
        // A draw larger than a batch gives would empty it: it goes to the system whole.
        std::vector<std::uint8_t> large(RandomBatch::kBytes * 2);
        ASSERT_TRUE(fill_random(large));
        EXPECT_NE(std::set<std::uint8_t>(large.begin(), large.end()).size(), 1u);
    }
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(draw()).second);
}

TEST(RandomBatch, ForkedChildNeverDrawsTheParentsBytes) {
    RandomBatch batch;
    (void)draw();  // the buffer is filled and mostly unread
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        const Draw d = draw();
        const bool ok = ::write(fds[1], d.data(), d.size()) == static_cast<ssize_t>(d.size());
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    Draw child{};
    ASSERT_EQ(::read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent's next bytes are those the child would have drawn from a copied buffer.
    EXPECT_NE(draw(), child);
}

}  // namespace
}  // namespace nuvrel::base
