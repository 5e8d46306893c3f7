// The loopback client against a canned HTTP peer on 127.0.0.1: what it sends, how each reply
// reads, and that the token stays home when the listener belongs to someone else.
#include "api_client/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace nuvrel::api_client {
namespace {

// Listens on an ephemeral loopback port; serve() answers one connection with `reply` and keeps
// what the client sent.
class CannedPeer {
public:
    // The socket is already listening when the constructor returns, so a client may connect before
    // the serving thread reaches accept: the connection then waits in the backlog.
    CannedPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves sin_port at 0, which asks the kernel for a free port;
        // getsockname below reads back the one it chose.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // The serving thread uses fd_ and received_ through this, so it is joined before the
    // descriptor closes. A thread still waiting in accept would block here, so a test that starts
    // one must also connect.
    ~CannedPeer() {
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    // Start one serving thread per peer, here or in serve_kept: assigning over a std::thread that
    // is still joinable ends the program.
    void serve(std::string reply) {
        thread_ = std::thread([this, reply = std::move(reply)] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            received_ = read_request(c);
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    // One connection, kept: answers each reply in turn on it, so a second connection gets nothing.
    void serve_kept(std::vector<std::string> replies) {
        thread_ = std::thread([this, replies = std::move(replies)] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            for (const auto& reply : replies) {
                // Reading a whole request before each reply keeps the two sides in step. The
                // requests are run together in received_, so a test has to search for the second
                // one inside the text.
                received_ += read_request(c);
                ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        });
    }
    // The join makes the thread's writes to received_ visible here without a lock. Call this once,
    // after serving has started: a second join on the same thread throws.
    const std::string& received() {
        thread_.join();
        return received_;
    }

    // Collects bytes until the headers and the body they announce are in, over as many recv calls
    // as that takes. If the client closes first or recv fails, what has come so far is returned,
    // which may be nothing.
    static std::string read_request(int c) {
        std::string in;
        char buf[4096];
        while (true) {
            const auto head = in.find("\r\n\r\n");
            if (head != std::string::npos) {
                std::size_t length = 0;
                // The test against head keeps the same words inside a body from being taken for
                // the header. Without the header the length stays 0 and the request ends at the
                // blank line.
                if (auto at = in.find("Content-Length: "); at != std::string::npos && at < head)
                    length = std::stoul(in.substr(at + 16));
                // The 4 counts the blank line's \r\n\r\n: with head at 60 and a Content-Length of
                // 15, the request is complete at 79 bytes.
                if (in.size() >= head + 4 + length) break;
            }
            const auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
        }
        return in;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::string received_;
};

// The length is taken from the body, so the two agree; a case that needs a short body or no length
// writes its response out by hand.
std::string http(std::string_view status_line, std::string_view body) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status_line, body.size(),
                       body);
}

// The ending shared by both 401 texts, with or without a token hint.
constexpr std::string_view kAdvice =
    ". Run `nuvrel mcp doctor` to see which config file holds a stale token, or `nuvrel mcp install <client>` to "
    "issue a fresh shared one";

// A success gives the parsed JSON with its key order kept, and an empty 200 is a parse error,
// while a 204 to a Delete reads as {"deleted":true}. An error status gives its code, its reason
// and the trimmed body; a body of only white space leaves out the colon as well.
TEST(ApiClient, RepliesReadByTheReplyRule) {
    const std::string token = "nvrs_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        Method method;
        std::string response;
        // When set, the token is also passed as the second argument of call, and the 401 text then
        // names it in shortened form.
        bool hint;
        std::string expected;  // the value dumped, or the error text
    } cases[] = {
        {Method::Get, http("200 OK", R"({"b":1,"a":[]})"), false, R"({"b":1,"a":[]})"},
        {Method::Post, http("200 OK", ""), false, "Parse failed: EOF while parsing a value at line 1 column 0"},
        {Method::Get, http("404 Not Found", R"({"error":{"code":"NOT_FOUND"}})"), false,
         R"(API error 404 Not Found: {"error":{"code":"NOT_FOUND"}})"},
        {Method::Get, http("500 Internal Server Error", " \n"), false, "API error 500 Internal Server Error"},
        {Method::Get, http("599 Odd", "x"), false, "API error 599 <unknown status code>: x"},
        {Method::Get, http("401 Unauthorized", "Invalid token\n"), false,
         std::string("API error 401 Unauthorized: Invalid token. The token this tool was given is not one the vault "
                     "open in Nuvrel knows") +
             std::string(kAdvice)},
        {Method::Get, http("401 Unauthorized", "Invalid token"), true,
         std::string("API error 401 Unauthorized: Invalid token. Token nvrs_\u2026cdef is not one the vault open in "
                     "Nuvrel knows") +
             std::string(kAdvice)},
        {Method::Delete, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", false, R"({"deleted":true})"},
        {Method::Delete, http("200 OK", R"({"moved":"trash"})"), false, R"({"moved":"trash"})"},
        {Method::Get, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n{\"a\"", false,
         "Reading the response failed: "},
    };
    for (const auto& c : cases) {
        CannedPeer peer;
        peer.serve(c.response);
        auto out = call({c.method, peer.port(), "/api/x", token, {}, {}},
                        c.hint ? std::optional<std::string_view>(token) : std::nullopt);
        const std::string got = out ? out->dump() : out.error().message;
        // An expected text ending in ": " is compared as a prefix, because the rest is the
        // transport's own wording. This serves the reply that announces 50 bytes and delivers 4.
        if (c.expected.ends_with(": "))
            EXPECT_TRUE(got.starts_with(c.expected)) << got;
        else
            EXPECT_EQ(got, c.expected) << c.response;
        // The peer runs as the same user as the client, so none of these failures may be put down
        // to a foreign listener.
        if (!out) {
            EXPECT_FALSE(out.error().foreign_listener);
        }
    }
}

TEST(ApiClient, SendsMethodHeadersAndBodyAsGiven) {
    CannedPeer peer;
    peer.serve(http("200 OK", "{}"));
    const std::string body = R"({"title":"a b"})";
    // Encoding the page turns its slash into %2F, which keeps it a single path segment. The last
    // field goes out as If-Match with its quotes intact.
    auto out = call({Method::Put, peer.port(), "/api/pages/" + url_encode("notes/a b.md"), "tok", body, "\"v1\""});
    ASSERT_TRUE(out) << out.error().message;
    const std::string& sent = peer.received();
    EXPECT_TRUE(sent.starts_with("PUT /api/pages/notes%2Fa%20b.md HTTP/1.1\r\n")) << sent;
    EXPECT_NE(sent.find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos);
    EXPECT_NE(sent.find("\r\nIf-Match: \"v1\"\r\n"), std::string::npos);
    EXPECT_NE(sent.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    // The peer answers only after it has the whole body, so a client that announced Expect:
    // 100-continue would be left waiting for an interim reply.
    EXPECT_EQ(sent.find("Expect:"), std::string::npos);
    EXPECT_TRUE(sent.ends_with("\r\n\r\n" + body));
}

// The calls of one session share one connection: the peer accepts once and answers both on it.
TEST(ApiClient, CallsKeepOneConnection) {
    CannedPeer peer;
    // Unlike http(), this leaves out Connection: close, which would tell the client to drop the
    // connection after the first reply.
    const auto kept = [](std::string_view body) {
        return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
    };
    peer.serve_kept({kept(R"({"n":1})"), kept(R"({"n":2})")});
    Request first{Method::Get, peer.port(), "/api/one", "tok", {}, {}};
    // A second connection would sit in the backlog unanswered; the limit lets such a call fail
    // instead of hanging.
    first.timeout_seconds = 10;
    Request second{Method::Post, peer.port(), "/api/two", "tok", R"({"a":1})", {}};
    second.timeout_seconds = 10;
    auto one = call(first);
    auto two = call(second);
    ASSERT_TRUE(one) << one.error().message;
    ASSERT_TRUE(two) << two.error().message;
    EXPECT_EQ(one->dump(), R"({"n":1})");
    EXPECT_EQ(two->dump(), R"({"n":2})");
    const std::string& sent = peer.received();
    EXPECT_TRUE(sent.starts_with("GET /api/one HTTP/1.1\r\n")) << sent;
    EXPECT_NE(sent.find("POST /api/two HTTP/1.1\r\n"), std::string::npos) << sent;
}

TEST(ApiClient, NoListenerFailsAtOnce) {
    std::uint16_t port;
    {
        // The listener closes at the end of this block, which leaves a port number that was valid
        // a moment ago and that nobody serves.
        CannedPeer closed;
        port = closed.port();
    }
    auto out = call({Method::Get, port, "/api/status", "tok", {}, {}});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message.starts_with("Request failed: ")) << out.error().message;
    // Leaving out the first letter lets the check match both "Connect" and "connect".
    EXPECT_NE(out.error().message.find("onnect"), std::string::npos) << out.error().message;
}

// Another user's listener: the connection stands but the request, token included, never leaves.
TEST(ApiClient, TokenIsNotSentToAnotherUsersListener) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // The child listens as another user while the parent calls as root. The pipe carries the port
    // first and then whatever the child received, and the parent reads in that order.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipefd[0]);
        // The group is changed first, because the right to do so is gone after setuid. If either
        // fails, the child exits without writing a port and the parent's first read comes up
        // short.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        CannedPeer peer;
        const std::uint16_t port = peer.port();
        (void)!::write(pipefd[1], &port, sizeof port);
        // Each refused call's connection: nothing arrives on either before it closes.
        std::string got;
        for (int i = 0; i < 2; ++i) {
            const int c = ::accept(peer.fd(), nullptr, nullptr);
            got += CannedPeer::read_request(c);
            ::close(c);
        }
        (void)!::write(pipefd[1], got.data(), got.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::uint16_t port = 0;
    ASSERT_EQ(::read(pipefd[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    // The second call is refused as the first was: a refused connection is never kept.
    for (int i = 0; i < 2; ++i) {
        auto out = call({Method::Get, port, "/api/status", "secret-token", {}, {}});
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().foreign_listener);
        EXPECT_EQ(out.error().message, fmt::format("Request failed: 127.0.0.1:{} is served by another user's program; "
                                                   "the token was not sent",
                                                   port));
    }
    std::string leaked;
    char buf[512];
    // End of file comes only once both write ends are closed: the parent's was closed above, the
    // child's goes when it exits.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) leaked.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(leaked, "");
}

// Encoding works byte by byte, so the two bytes of \xc3\xa9 give two escapes. The slash is escaped
// here, whereas percent_encode_reference keeps it.
TEST(ApiClient, UrlEncode) {
    EXPECT_EQ(url_encode("credentials/github.md"), "credentials%2Fgithub.md");
    EXPECT_EQ(url_encode("a b,c~-._Z9"), "a%20b%2Cc~-._Z9");
    EXPECT_EQ(url_encode("\xc3\xa9"), "%C3%A9");
}

}  // namespace
}  // namespace nuvrel::api_client
