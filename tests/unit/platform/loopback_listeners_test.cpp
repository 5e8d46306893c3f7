// The loopback listeners of one user, read from a table in the kernel's format.
#include "platform/loopback_listeners.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace nuvrel::platform {
namespace {

TEST(LoopbackListeners, OfOneUserAtTheLoopbackAddressOnly) {
    nuvrel::testing::TempDir dir;
    const auto table = dir.path() / "tcp";
    // Listening: 9315 and 41234 of uid 1000, 8080 of another user, 5432 on every address; and a
    // connection of uid 1000.
    std::ofstream(table) << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                            "timeout inode\n"
                            "   0: 0100007F:2463 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 1\n"
                            "   1: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001 0 2\n"
                            "   2: 00000000:1538 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 3\n"
                            "   3: 0100007F:D431 0100007F:2463 01 00000000:00000000 00:00000000 00000000  1000 0 4\n"
                            "   4: 0100007F:A112 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 5\n";
    EXPECT_EQ(loopback_listeners(1000, table), (std::vector<std::uint16_t>{9315, 41234}));
    EXPECT_EQ(loopback_listeners(1001, table), (std::vector<std::uint16_t>{8080}));
    EXPECT_EQ(loopback_listeners(1002, table), std::vector<std::uint16_t>{});
    EXPECT_TRUE(loopback_listeners(1000, dir.path() / "missing").empty());
}

}  // namespace
}  // namespace nuvrel::platform
