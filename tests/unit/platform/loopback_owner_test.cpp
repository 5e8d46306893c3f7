// The owner of a loopback connection's far end: read from a table in the kernel's format, and
// asked of the running system for connections this test makes.
#include "platform/loopback_owner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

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

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// A listener on 127.0.0.1 and its port.
std::uint16_t listen_on(Fd& l) {
    l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto sa = loopback(0);
    socklen_t len = sizeof sa;
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l.fd, 8) != 0) return 0;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A connection of this process to itself: the listener `l`, the connecting end `c`, the accepted `a`.
void connect_to_self(Fd& l, Fd& c, Fd& a) {
    const std::uint16_t port = listen_on(l);
    ASSERT_NE(port, 0);
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto to = loopback(port);
    ASSERT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    a.fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(a.fd, 0);
}

// A child process connects to `port`, as `uid` when given, and holds its connection while `look`
// is shown the accepted end (-1 when none came) and the child's id; the child's exit status.
template <class Look>
int from_child(const Fd& l, std::uint16_t port, std::optional<uid_t> uid, Look&& look) {
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // Only calls that are safe after fork in a threaded process.
        ::close(done[1]);
        if (uid && (::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0)) ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto sa = loopback(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(3);
        char byte;
        (void)!::read(done[0], &byte, 1);  // holds the connection until the parent has looked
        ::_exit(0);
    }
    ::close(done[0]);
    Fd a;
    pollfd p{l.fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) == 1) a.fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    look(a.fd, child);
    ::close(done[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

TEST(ConnectionPeerOwner, FindsThisUserAtBothEnds) {
    Fd l, c, a;
    ASSERT_NO_FATAL_FAILURE(connect_to_self(l, c, a));
    EXPECT_EQ(connection_peer_owner(a.fd).value(), ::geteuid());
    EXPECT_EQ(connection_peer_owner(c.fd).value(), ::geteuid());
    // A listener has no far end, a file is no socket.
    EXPECT_FALSE(connection_peer_owner(l.fd));
    EXPECT_FALSE(connection_peer_owner(STDERR_FILENO));
}

// The process holding the far end: this one for its own connection, a child once it alone holds
// its socket; a listener has no far end.
TEST(ConnectionPeerProcess, NamesTheProcessHoldingTheFarEnd) {
    Fd l, c, a;
    ASSERT_NO_FATAL_FAILURE(connect_to_self(l, c, a));
    const auto me = connection_peer_process(a.fd);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->pid, ::getpid());
    EXPECT_EQ(me->program, std::filesystem::read_symlink("/proc/self/exe").filename().string());
    EXPECT_FALSE(connection_peer_process(l.fd));
    EXPECT_FALSE(connection_peer_process(-1));

    Fd other;
    const std::uint16_t port = listen_on(other);
    ASSERT_NE(port, 0);
    std::optional<PeerProcess> found;
    pid_t child = 0;
    const int status = from_child(other, port, std::nullopt, [&](int fd, pid_t pid) {
        found = connection_peer_process(fd);
        child = pid;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid, child);
}

// Needs the right to become another user: the test runs as root in CI.
TEST(ConnectionPeerOwner, FindsAnotherUsersConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Fd l;
    const std::uint16_t port = listen_on(l);
    ASSERT_NE(port, 0);
    std::expected<uid_t, std::string> owner = std::unexpected(std::string("no connection"));
    const int status = from_child(l, port, 65534, [&](int fd, pid_t) { owner = connection_peer_owner(fd); });
    EXPECT_EQ(owner.value(), 65534u);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace nuvrel::platform
