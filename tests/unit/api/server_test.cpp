// The local API server's state: bound before the start answers, one server at a time, and the
// stop that clears it once the server has drained.
#include "api/server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "support/fake_api_host.hpp"

namespace nuvrel::api {
namespace {

using namespace std::chrono_literals;

// Whether something listens on 127.0.0.1:`port`.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

class Server : public ::testing::Test {
protected:
    void TearDown() override {
        state.stop_and_wait(60s);
        runtime->shutdown();
    }

    std::shared_ptr<testing::FakeApiHost> host = std::make_shared<testing::FakeApiHost>();
    std::shared_ptr<base::Runtime> runtime = base::make_runtime({2, 1});
    LocalApiState state;
};

TEST_F(Server, StartsStopsAndStartsAgain) {
    EXPECT_FALSE(state.is_running());
    EXPECT_EQ(state.port(), 0);
    EXPECT_FALSE(state.request_stop());
    EXPECT_FALSE(state.request_close_now());
    EXPECT_TRUE(state.wait_stopped(0ms));

    auto first = state.start(host, *runtime, 0);
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->already_running);
    ASSERT_NE(first->port, 0);
    EXPECT_TRUE(accepts(first->port));
    EXPECT_TRUE(state.is_running());
    EXPECT_EQ(state.port(), first->port);

    // A second start changes nothing and names the running port.
    auto again = state.start(host, *runtime, 0);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->already_running);
    EXPECT_EQ(again->port, first->port);

    ASSERT_TRUE(state.request_stop());
    ASSERT_TRUE(state.wait_stopped(60s));
    EXPECT_FALSE(state.is_running());
    EXPECT_EQ(state.port(), 0);
    EXPECT_FALSE(accepts(first->port));
    EXPECT_FALSE(state.request_stop());

    auto next = state.start(host, *runtime, 0);
    ASSERT_TRUE(next) << next.error();
    EXPECT_FALSE(next->already_running);
    ASSERT_TRUE(state.request_close_now());
    EXPECT_TRUE(state.wait_stopped(60s));
    EXPECT_FALSE(state.is_running());
}

TEST_F(Server, StartsAtOnceMakeOneServer) {
    std::vector<std::expected<StartedServer, std::string>> results(4);
    std::vector<std::thread> ts;
    for (auto& r : results) ts.emplace_back([&] { r = state.start(host, *runtime, 0); });
    for (auto& t : ts) t.join();
    int started = 0;
    std::set<std::uint16_t> ports;
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error();
        started += r->already_running ? 0 : 1;
        ports.insert(r->port);
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(ports, std::set<std::uint16_t>{state.port()});
}

TEST_F(Server, ATakenPortIsRefusedAndLeavesNoServer) {
    auto first = state.start(host, *runtime, 0);
    ASSERT_TRUE(first) << first.error();
    LocalApiState other;
    auto r = other.start(host, *runtime, first->port);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Failed to bind 127.0.0.1:" + std::to_string(first->port) + ": Address already in use (os error 98)");
    EXPECT_FALSE(other.is_running());
    EXPECT_EQ(other.port(), 0);
}

}  // namespace
}  // namespace nuvrel::api
