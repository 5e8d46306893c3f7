// The owner of a loopback connection's far end, read from a table in the kernel's format.
#include "platform/loopback_owner.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace nuvrel::platform {
namespace {

TEST(LoopbackOwner, ReadsTheServerEndOfTheConnection) {
    nuvrel::testing::TempDir dir;
    const auto table = dir.path() / "tcp";
    std::ofstream(table) << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                            "timeout inode\n"
                            "   0: 0100007F:2463 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 1\n"
                            "   1: 0100007F:2463 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1001 0 2\n"
                            "   2: 0100007F:D431 0100007F:2463 01 00000000:00000000 00:00000000 00000000     0 0 3\n";
    EXPECT_EQ(loopback_peer_owner(9315, 54321, table).value(), 1001u);
    EXPECT_FALSE(loopback_peer_owner(9315, 54322, table));
    EXPECT_FALSE(loopback_peer_owner(9315, 54321, dir.path() / "missing"));
}

}  // namespace
}  // namespace nuvrel::platform
