// The outward client against the sync stand-in: what it sends is what the stand-in records.
#include "outward/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/base64.hpp"
#include "support/standin.hpp"

namespace {

using namespace nuvrel;
using nuvrel::testing::StandIn;
using outward::HttpFailure;
using Json = nlohmann::json;

// Takes the path from the source tree the build was configured with, so the script is found
// whatever folder the tests run from.
std::string script() {
    return std::string(NUVREL_SOURCE_DIR) + "/tests/standins/sync_service.py";
}

outward::Header header(std::string name, std::string_view value) {
    return outward::Header{std::move(name), base::SecretString(value)};
}

Json requests(const StandIn& s) {
    return Json::parse(s.get("/__control/requests"));
}

// The log carries bodies as base64 because JSON text cannot hold arbitrary bytes. A body that does
// not decode becomes a marker text, so the comparison fails readably instead of dereferencing an
// empty optional.
std::string body_of(const Json& entry) {
    auto bytes = base::base64_decode(entry["body"].get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<not base64>");
}

// A listener that never accepts: connections queue up unanswered, and can be counted.
struct SilentListener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    SilentListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 8);
        // Only after bind is the chosen port known, so it is read back from the socket; it arrives
        // in network byte order.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~SilentListener() { ::close(fd); }
    // The kernel completes connections into the backlog without any accept, so a client that
    // connected earlier is still found here. The socket is non-blocking, so an empty queue gives
    // false at once. Each true answer takes one connection off the queue, so a second call asks
    // about the next one.
    bool someone_connected() const {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return false;
        ::close(c);
        return true;
    }
};

TEST(OutwardAddress, HttpsEverywhereAndPlainHttpOnlyToThisMachine) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://sync.example/api", true},
        {"HTTPS://Sync.Example", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://[::1]:9/", true},
        {"http://localhost/", true},
        {"http://LocalHost:1", true},
        {"http://192.0.2.1", false},
        {"http://sync.example/", false},
        {"http://127.0.0.2/", false},
        {"http://localhost.sync.example/", false},
        {"http://localhost@sync.example/", false},
        {"http://sync.example/#@127.0.0.1", false},
        {"ftp://127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"127.0.0.1:80", false},
        {"not an address", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(outward::address_allowed(c.url), c.allowed) << c.url;
}

TEST(OutwardSend, RefusedAddressIsNeverConnected) {
    SilentListener listener;
    // The listener takes any local address; only the rule keeps the client from it.
    const std::string url = "http://127.0.0.2:" + std::to_string(listener.port) + "/";
    auto r = outward::send({"GET", url, {}, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpFailure::Kind::Refused);
    // The error kind alone would not show that nothing was tried; an empty queue on the listener
    // does.
    EXPECT_FALSE(listener.someone_connected());

    const auto start = std::chrono::steady_clock::now();
    auto far = outward::send({"GET", "http://192.0.2.1/", {}, {}});
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().kind, HttpFailure::Kind::Refused);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(OutwardSend, SendsHeadersAndBodyAsGivenAndNothingElseOfItsOwn) {
    StandIn s(script());
    s.post("/__control/replies", R"([{"path":"/plain","status":201,"body":"made"}])");
    // The length is given because the first byte is zero and would end a plain C string: 2 raw
    // bytes, a space, 6 letters, then carriage return and line feed make 11.
    const std::string body("\x00\xff binary\r\n", 11);
    outward::HttpRequest req{"POST", s.url() + "/plain/a?b=c", {}, base::as_bytes(body)};
    req.headers.push_back(header("X-First", "1"));
    req.headers.push_back(header("X-Second", "two words\tand a tab"));
    auto r = outward::send(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "made");

    auto log = requests(s);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], "/plain/a?b=c");
    EXPECT_EQ(body_of(log[0]), body);
    std::vector<std::string> names;
    for (const auto& h : log[0]["headers"]) names.push_back(h[0]);
    // Gives the position of a header name, or names.size() when it is absent. The match is exact,
    // case included.
    auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    // Headers must go out in the order they were pushed.
    EXPECT_LT(at("X-First"), at("X-Second"));
    // Headers that HTTP clients often add by themselves. A position equal to names.size() means
    // the name was not found.
    for (const char* absent : {"Content-Type", "Expect", "User-Agent", "Transfer-Encoding"})
        EXPECT_EQ(at(absent), static_cast<long>(names.size())) << absent;
    EXPECT_EQ(log[0]["headers"][at("X-Second")][1], "two words\tand a tab");
}

TEST(OutwardSend, MethodsAndEmptyBodies) {
    StandIn s(script());
    for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
        auto r = outward::send({method, s.url() + "/plain", {}, {}});
        ASSERT_TRUE(r) << method << ": " << r.error().text;
        EXPECT_EQ(r->status, 404);
    }
    auto log = requests(s);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[1]["method"], "POST");
    EXPECT_EQ(log[2]["method"], "DELETE");
    EXPECT_EQ(log[3]["method"], "PUT");
    // An empty body is also empty as base64, so the raw log field can be compared without body_of.
    for (const auto& entry : log) EXPECT_EQ(entry["body"], "");
}

TEST(OutwardSend, HeadersThatWouldSplitTheRequestAreRefused) {
    StandIn s(script());
    // A carriage return or a line feed is enough on its own; the first value shows the aim, a
    // second header smuggled in through the value of the first.
    for (const char* value : {"a\r\nX-Injected: 1", "a\nb", "a\rb"}) {
        outward::HttpRequest req{"GET", s.url() + "/plain", {}, {}};
        req.headers.push_back(header("X-Value", value));
        auto r = outward::send(req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, HttpFailure::Kind::BadRequest);
    }
    // The same care applies to header names, where a space is not allowed, and to the method,
    // which opens the request line.
    outward::HttpRequest bad_name{"GET", s.url() + "/plain", {}, {}};
    bad_name.headers.push_back(header("X Name", "v"));
    EXPECT_FALSE(outward::send(bad_name));
    EXPECT_FALSE(outward::send({"GET\r\nX: y", s.url() + "/plain", {}, {}}));
    // The log stays empty across all five attempts, so the checks run before anything is sent.
    EXPECT_EQ(requests(s).size(), 0u);
}

TEST(OutwardSend, RedirectsAreNotFollowed) {
    StandIn s(script());
    s.post("/__control/replies",
           R"([{"path":"/plain","status":302,"body":"moved","headers":{"Location":"/moved-here"}}])");
    outward::HttpRequest req{"GET", s.url() + "/plain", {}, {}};
    // With a credential on board, following the redirect could carry it to an address the caller
    // never named, so the 302 itself is handed back as the reply.
    req.headers.push_back(header("Authorization", "Bearer t"));
    auto r = outward::send(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 302);
    auto log = requests(s);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/plain");
}

// A caller that sends no credential may follow redirects, but never to plain http.
TEST(OutwardSend, RedirectsWhenAskedGoToHttpsOnly) {
    StandIn s(script());
    s.post("/__control/replies",
           R"([{"path":"/plain","status":302,"body":"moved","headers":{"Location":"/moved-here"}}])");
    outward::HttpOptions options;
    // AnyHttp lets the first plain http request out. The relative Location then resolves to the
    // same http origin, so the second hop is plain http as well, and that one must not be made.
    options.addresses = outward::AddressRule::AnyHttp;
    options.max_redirects = 5;
    auto r = outward::send({"GET", s.url() + "/plain", {}, {}}, options);
    ASSERT_FALSE(r);
    // The blocked hop ends the whole send as Transport, not Refused, and the 302 reply is not
    // returned.
    EXPECT_EQ(r.error().kind, HttpFailure::Kind::Transport);
    auto log = requests(s);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/plain");
}

TEST(OutwardSend, OtherAddressRules) {
    StandIn s(script());
    outward::HttpOptions https_only;
    https_only.addresses = outward::AddressRule::HttpsOnly;
    const std::vector<std::string> urls{s.url() + "/plain", "HTTPS://127.0.0.1:1/", "ftp://127.0.0.1/"};
    for (const auto& url : urls) {
        auto r = outward::send({"GET", url, {}, {}}, https_only);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().kind, HttpFailure::Kind::Refused) << url;
    }
    EXPECT_EQ(requests(s).size(), 0u);

    // Any host over plain http: the listener on another loopback address is reached.
    SilentListener listener;
    outward::HttpOptions any;
    any.addresses = outward::AddressRule::AnyHttp;
    // The listener never answers, so this short limit is what ends the call.
    any.total_timeout = std::chrono::milliseconds(500);
    auto r = outward::send({"GET", "http://127.0.0.2:" + std::to_string(listener.port) + "/", {}, {}}, any);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpFailure::Kind::Transport);
    // A queued connection proves the address passed the rule and that the Transport failure came
    // later, from the silence.
    EXPECT_TRUE(listener.someone_connected());
    // Under AnyHttp an ftp address fails as Transport, while HttpsOnly above gave Refused for the
    // same scheme.
    auto ftp = outward::send({"GET", "ftp://127.0.0.1:1/", {}, {}}, any);
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().kind, HttpFailure::Kind::Transport);
}

TEST(OutwardSend, UserAgentOnlyWhenGiven) {
    StandIn s(script());
    outward::HttpOptions options;
    options.user_agent = "Nuvrel/0.0.1";
    ASSERT_TRUE(outward::send({"GET", s.url() + "/plain", {}, {}}, options));
    auto log = requests(s);
    ASSERT_EQ(log.size(), 1u);
    // Starts empty, so a missing header fails the comparison instead of passing as an empty text.
    std::optional<std::string> agent;
    for (const auto& h : log[0]["headers"])
        if (h[0] == "User-Agent") agent = h[1];
    EXPECT_EQ(agent, "Nuvrel/0.0.1");
}

TEST(OutwardSend, ReplyCap) {
    StandIn s(script());
    // Both replies carry 100 bytes, one for each send below. The cap is inclusive: 100 bytes fit a
    // cap of 100, and a cap of 99 turns the same reply into TooLarge.
    const std::string hundred(100, 'x');
    s.post("/__control/replies",
           "[{\"path\":\"/plain\",\"body\":\"" + hundred + "\"},{\"path\":\"/plain\",\"body\":\"" + hundred + "\"}]");
    outward::HttpOptions options;
    options.max_reply_bytes = 100;
    auto fits = outward::send({"GET", s.url() + "/plain", {}, {}}, options);
    ASSERT_TRUE(fits) << fits.error().text;
    EXPECT_EQ(fits->body.size(), 100u);
    options.max_reply_bytes = 99;
    auto over = outward::send({"GET", s.url() + "/plain", {}, {}}, options);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, HttpFailure::Kind::TooLarge);
    EXPECT_EQ(over.error().text, "reply too large");
}

TEST(OutwardSend, BodySinkTakesTheReplyInPiecesWithinTheCap) {
    StandIn s(script());
    // Streamed without a length, so only the pieces counted can end it; 3 MiB comes in several.
    const std::uint64_t size = 3u << 20;
    // The cap is tried at exactly the reply size and one byte below it, 3145727; in the third case
    // the cap would allow everything and the sink itself stops the transfer.
    const struct {
        std::uint64_t cap;
        bool refuse_second;
        std::optional<HttpFailure::Kind> failure;
        std::uint64_t at_most;  // bytes the sink may have taken
    } cases[] = {
        {size, false, std::nullopt, size},
        {size - 1, false, HttpFailure::Kind::TooLarge, size - 1},
        {size, true, HttpFailure::Kind::SinkFailed, size},
    };
    for (const auto& c : cases) {
        // The reply is scripted anew for each case. The braces nest as list, object, then key and
        // value pairs; Json::array keeps the outer level an array though it has a single element.
        s.post("/__control/replies", Json::array({{{"path", "/zeros"}, {"zeros", size}}}).dump());
        std::uint64_t taken = 0;
        std::size_t pieces = 0;
        bool all_zero = true;
        outward::HttpOptions options;
        options.max_reply_bytes = c.cap;
        options.body_sink = [&](std::span<const std::uint8_t> piece) {
            // The refusal comes before the counters move, so taken then covers the first piece
            // only and pieces stays at 1.
            if (c.refuse_second && pieces == 1) return false;
            ++pieces;
            taken += piece.size();
            all_zero = all_zero && std::all_of(piece.begin(), piece.end(), [](std::uint8_t b) { return b == 0; });
            return true;
        };
        auto r = outward::send({"GET", s.url() + "/zeros", {}, {}}, options);
        // Checked for failures too: with the cap one byte short, a piece that would cross it must
        // not reach the sink.
        EXPECT_LE(taken, c.at_most) << c.cap;
        EXPECT_TRUE(all_zero);
        if (!c.failure) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(r->status, 200);
            // The sink has taken the bytes, so the reply keeps no second copy in its body.
            EXPECT_TRUE(r->body.empty());
            EXPECT_EQ(taken, size);
            // More than one call shows the reply was streamed and not gathered first and handed
            // over whole.
            EXPECT_GT(pieces, 1u);
        } else {
            ASSERT_FALSE(r) << c.cap;
            EXPECT_EQ(r.error().kind, *c.failure) << r.error().text;
        }
    }
}

// The window names the maker's host; the test build sends exactly that origin to the stand-in.
TEST(OutwardSend, TestBuildSendsTheMakersHostToTheStandIn) {
    StandIn s(script());
    s.post("/__control/replies", R"([{"path":"/plain","status":200,"body":"stand-in"}])");
    ::setenv("NUVREL_TEST_SERVICE_ORIGIN", s.url().c_str(), 1);
    outward::HttpOptions options;
    options.total_timeout = std::chrono::seconds(30);
    auto r = outward::send({"GET", std::string(NUVREL_APP_HOST) + "/plain/x", {}, {}}, options);
    // A host whose name only begins like the maker's is not the maker's.
    auto other = outward::send({"GET", std::string(NUVREL_APP_HOST) + ".invalid/plain/y", {}, {}}, options);
    ::unsetenv("NUVREL_TEST_SERVICE_ORIGIN");
    // The variable is already unset here. A failing ASSERT leaves the test at once, and a later
    // unset would be skipped and leak the origin into the tests that follow.
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "stand-in");
    EXPECT_FALSE(other);
    auto log = requests(s);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/plain/x");
}

TEST(OutwardSend, ProxySettingsOfTheEnvironmentAreIgnored) {
    StandIn s(script());
    // Plays the proxy. A client that obeyed the environment would queue up here and get no answer,
    // so the send would fail and the connection would be seen.
    SilentListener proxy;
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port);
    ::setenv("http_proxy", proxy_url.c_str(), 1);
    ::setenv("HTTPS_PROXY", proxy_url.c_str(), 1);
    ::setenv("ALL_PROXY", proxy_url.c_str(), 1);
    outward::HttpOptions options;
    options.total_timeout = std::chrono::seconds(30);
    auto r = outward::send({"GET", s.url() + "/plain", {}, {}}, options);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("ALL_PROXY");
    // As with the service origin, the proxy variables are cleared before the first ASSERT that
    // could end the test early.
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(requests(s).size(), 1u);
    EXPECT_FALSE(proxy.someone_connected());
}

TEST(OutwardSend, TotalTimeOutEndsASilentServer) {
    // The connect succeeds through the kernel's backlog, so a limit on connecting would not help;
    // only the limit on the whole exchange can end this call.
    SilentListener listener;
    outward::HttpOptions options;
    options.total_timeout = std::chrono::seconds(1);
    auto r = outward::send({"GET", "http://127.0.0.1:" + std::to_string(listener.port) + "/", {}, {}}, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpFailure::Kind::Transport);
    EXPECT_FALSE(r.error().text.empty());
}

TEST(OutwardSend, ConnectionRefusedIsATransportFailure) {
    int port = 0;
    {
        // The inner scope closes the listener before the send, leaving a port number that was just
        // free to bind and now has nobody listening.
        SilentListener l;
        port = l.port;
    }
    auto r = outward::send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpFailure::Kind::Transport);
}

}  // namespace
