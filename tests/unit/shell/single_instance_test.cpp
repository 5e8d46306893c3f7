// One instance per user: the first claim holds the lock and hears later starts; a later claim
// hands over and gets no lock; an oversized or foreign message is dropped.
#include "shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "support/temp_dir.hpp"

namespace {

using namespace nuvrel;

TEST(SingleInstance, LaterStartHandsOverItsArgumentsAndFolder) {
    nuvrel::testing::TempDir t;
    const auto folder = t.path() / "run" / "app.nuvrel.desktop";
    std::promise<shell::Handover> got;
    auto first = shell::claim_single_instance(folder, {{}, "/"}, [&](shell::Handover h) { got.set_value(h); });
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->lock);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(first->lock->socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto second = shell::claim_single_instance(folder, {{"--tray"}, "/home/u"}, [](shell::Handover) {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->lock);
    auto h = got.get_future().get();
    EXPECT_EQ(h.args, std::vector<std::string>{"--tray"});
    EXPECT_EQ(h.cwd, "/home/u");

    // Once the first lets go, the next claim is the running one.
    first->lock.reset();
    auto third = shell::claim_single_instance(folder, {{}, "/"}, [](shell::Handover) {});
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->lock);
}

TEST(SingleInstance, OversizedMessageIsDroppedWithoutAnAnswer) {
    nuvrel::testing::TempDir t;
    int calls = 0;
    auto first = shell::claim_single_instance(t.path() / "a", {{}, "/"}, [&](shell::Handover) { ++calls; });
    ASSERT_TRUE(first && first->lock);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, first->lock->socket_path().c_str());
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string big = R"({"args":[")" + std::string(shell::kMaxHandoverBytes, 'a') + R"("],"cwd":"/"})";
    (void)::send(s, big.data(), big.size(), MSG_NOSIGNAL);
    ::shutdown(s, SHUT_WR);
    char c;
    EXPECT_LE(::recv(s, &c, 1, 0), 0);  // closed without the answer
    ::close(s);
    first->lock.reset();  // joins the listener, so every message has been handled
    EXPECT_EQ(calls, 0);
}

TEST(SingleInstance, HandoverMessageForm) {
    auto h = shell::parse_handover(shell::handover_text({{"a", "ü"}, "/w"}));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->args, (std::vector<std::string>{"a", "ü"}));
    for (const char* bad : {"", "[]", R"({"cwd":"/"})", R"({"args":[1],"cwd":"/"})", R"({"args":[]})"})
        EXPECT_FALSE(shell::parse_handover(bad)) << bad;
}

}  // namespace
