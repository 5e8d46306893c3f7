// The platform verifier against a polkit authority stand-in on a private system bus.
#include "platform/user_verifier.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "support/standin.hpp"
#include "support/wait.hpp"

namespace {

using nuvrel::platform::Verification;
using Json = nlohmann::json;

std::string source(const char* path) {
    return std::string(NUVREL_SOURCE_DIR) + path;
}

// verifier_ is bound before SetUp changes the address, so these tests pass only if the verifier
// follows the variable's current value and does not hold on to the one it first saw.
class PolkitVerifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* was = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = was;
        point_at(Json::parse(authority_.get("/address"))["address"].get<std::string>());
    }
    void TearDown() override {
        if (saved_)
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
        else
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    static void point_at(const std::string& address) { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
    // With known false the authority acts as if the action were not registered, whatever answer is
    // set.
    void answer(const std::string& how, bool known = true) {
        authority_.post("/answer", Json{{"answer", how}, {"known", known}}.dump());
    }
    Json checks() const { return Json::parse(authority_.get("/checks")); }

    nuvrel::platform::UserVerifier& verifier_ = nuvrel::platform::default_user_verifier();
    nuvrel::testing::StandIn authority_{source("/tests/standins/polkit_authority.py"),
                                        {source("/share/polkit/app.nuvrel.desktop.policy")}};
    // Empty means the variable was not set at all, so TearDown removes it again and does not leave
    // an empty value behind.
    std::optional<std::string> saved_;
};

// polkit's own reckoning of this process's start (field 22 of /proc/self/stat).
std::uint64_t start_time() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in field 2 stands in parentheses and may itself hold spaces or ')', so the
    // split starts after the last ')'. The +2 skips that bracket and the space, which lands on
    // field 3, where the loop begins counting.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) rest >> field;
    return std::stoull(field);
}

TEST_F(PolkitVerifierTest, EachAnswerOfTheAuthorityReachesTheCallerAndTheCheckNamesThisProcess) {
    struct Case {
        const char* answer;
        std::expected<Verification, std::string> want;
    };
    const Case cases[] = {
        {"authorized", Verification::Verified},
        {"denied", Verification::NotVerified},
        {"error", std::unexpected(std::string("the authority failed on purpose"))},
    };
    ASSERT_TRUE(verifier_.available());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        answer(c.answer);
        EXPECT_EQ(verifier_.verify("Unlock Nuvrel vault"), c.want);
    }
    const Json seen = checks()["checks"];
    // One check per case: the call to available() above must not have left a check of its own.
    ASSERT_EQ(seen.size(), std::size(cases));
    for (const auto& check : seen) {
        EXPECT_EQ(check["action"], "app.nuvrel.desktop.unlock");
        EXPECT_EQ(check["subject_kind"], "unix-process");
        EXPECT_EQ(check["subject"]["pid"], ::getpid());
        EXPECT_EQ(check["subject"]["uid"], ::getuid());
        EXPECT_EQ(check["subject"]["start-time"], start_time());
        EXPECT_EQ(check["caller_pid"], ::getpid());
        EXPECT_EQ(check["flags"], 1) << "user interaction allowed";
        // polkit refuses details from a caller other than uid 0, and would fail the whole check.
        if (::geteuid() == 0)
            EXPECT_EQ(check["details"], (Json{{"polkit.message", "Unlock Nuvrel vault"}}));
        else
            EXPECT_EQ(check["details"], Json::object());
    }
    // The ids must differ, since a cancel names its check by this id alone.
    EXPECT_NE(seen[0]["cancellation_id"], seen[1]["cancellation_id"]);
}

TEST_F(PolkitVerifierTest, WithoutTheActionOrTheAuthorityTheVerifierIsNotAvailableAndAsksNobody) {
    const std::string unavailable = "no user verifier on this platform";
    answer("authorized", /*known=*/false);
    EXPECT_FALSE(verifier_.available());
    EXPECT_EQ(verifier_.verify("Unlock Nuvrel vault"), std::unexpected(unavailable));
    EXPECT_TRUE(checks()["checks"].empty());

    point_at("unix:path=/nonexistent/system_bus_socket");
    EXPECT_FALSE(verifier_.available());
    EXPECT_EQ(verifier_.verify("Unlock Nuvrel vault"), std::unexpected(unavailable));
}

TEST_F(PolkitVerifierTest, ALockWhileThePromptIsOpenCancelsTheCheckAsNotVerified) {
    nuvrel::platform::cancel_user_verification();  // nothing open: nothing sent
    answer("hang");
    auto pending = std::async(std::launch::async, [&] { return verifier_.verify("Unlock Nuvrel vault"); });
    // The cancel has to wait until the authority has the check; sent earlier it would find nothing
    // open, and verify() would go on hanging.
    ASSERT_TRUE(nuvrel::testing::wait_until([&] { return checks()["checks"].size() == 1; }, std::chrono::seconds(60),
                                            std::chrono::milliseconds(50)));
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the prompt waits";
    nuvrel::platform::cancel_user_verification();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(pending.get(), Verification::NotVerified);
    const Json seen = checks();
    // Exactly one cancel is expected, so the call made before the prompt opened sent none.
    EXPECT_EQ(seen["cancels"], Json::array({seen["checks"][0]["cancellation_id"]}));
}

}  // namespace
