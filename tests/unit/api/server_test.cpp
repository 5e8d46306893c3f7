// The local API server's state: bound before the start answers, one server at a time, and the
// stop that clears it once the server has drained; connections of other users kept to a share of
// their own.
#include "api/server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/loopback_owner.hpp"
#include "support/fake_api_host.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "vault/clients.hpp"
#include "vault/vault_config.hpp"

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

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

std::uint16_t local_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A client socket; `before_connect` learns its port while the server cannot have seen it yet.
struct Client {
    Client(std::uint16_t port, const std::function<void(std::uint16_t)>& before_connect = {}) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto any = loopback(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
        if (before_connect) before_connect(local_port(fd));
        auto to = loopback(port);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~Client() { ::close(fd); }
    void send(std::string_view text) const { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
    // What arrives until the server closes or `limit` passes; `closed` tells which.
    std::string read_until_closed(std::chrono::milliseconds limit, bool& closed) const {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + limit;
        closed = false;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return got;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                return got;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    std::string status_line(std::chrono::milliseconds limit) const {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (got.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got.substr(0, got.find("\r\n"));
    }
    bool still_open() const {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    int fd = -1;
    bool connected = false;
};

constexpr std::string_view kHalfHead = "GET /api/nothing HTTP/1.1\r\nHost: localhost\r\n";
constexpr std::string_view kWholeRequest = "GET /api/nothing HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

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

// Other users' connections are told apart when accepted (here by their port, a stand-in for the
// owner look-up): a slow head of theirs ends at their short wait and their places are their own,
// so they neither take the owner's nor wait as long as the owner's do.
TEST_F(Server, OtherUsersShareAFewPlacesAndWaitLess) {
    std::mutex mu;
    std::set<std::uint16_t> others;
    std::size_t asked = 0;  // connections accepted so far
    std::condition_variable cv;
    ServerLimits limits;
    limits.connections = 2;
    limits.others_connections = 2;
    limits.head_time = 120s;
    limits.others_wait_time = 300ms;
    limits.from_owner = [&](int fd) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        std::lock_guard lk(mu);
        ++asked;
        cv.notify_all();
        return !others.contains(ntohs(sa.sin_port));
    };
    // The accept loop takes one connection at a time: once the next is asked about, the ones
    // before have their places.
    auto accepted = [&](std::size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 60s, [&] { return asked >= n; });
    };
    auto started = state.start(host, *runtime, 0, limits);
    ASSERT_TRUE(started) << started.error();
    const std::uint16_t port = started->port;
    auto as_other = [&](std::uint16_t p) {
        std::lock_guard lk(mu);
        others.insert(p);
    };

    // The owner's two places are taken by slow heads; a third of the owner's is refused.
    Client owner1(port), owner2(port);
    owner1.send(kHalfHead);
    owner2.send(kHalfHead);
    ASSERT_TRUE(accepted(2));
    Client owner3(port);
    owner3.send(kWholeRequest);
    EXPECT_EQ(owner3.status_line(30s), "HTTP/1.1 503 Service Unavailable");

    // Other users' two slow heads are held, a third of theirs is refused at once.
    Client other1(port, as_other), other2(port, as_other);
    other1.send(kHalfHead);
    other2.send(kHalfHead);
    ASSERT_TRUE(accepted(5));
    Client other3(port, as_other);
    other3.send(kWholeRequest);
    EXPECT_EQ(other3.status_line(30s), "HTTP/1.1 503 Service Unavailable");

    // Theirs end after their short wait, long before the owner's head time.
    bool closed = false;
    EXPECT_EQ(other1.read_until_closed(60s, closed), "");
    EXPECT_TRUE(closed);
    other2.read_until_closed(60s, closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(owner1.still_open());
    EXPECT_TRUE(owner2.still_open());

    // Their places are free again (once the server has let go of the closed ones); the owner's
    // are still taken.
    std::string line;
    testing::wait_until(
        [&] {
            Client other4(port, as_other);
            other4.send(kWholeRequest);
            line = other4.status_line(30s);
            return line != "HTTP/1.1 503 Service Unavailable";
        },
        60s, 20ms);
    EXPECT_EQ(line, "HTTP/1.1 404 Not Found");
    Client owner4(port);
    owner4.send(kWholeRequest);
    EXPECT_EQ(owner4.status_line(30s), "HTTP/1.1 503 Service Unavailable");
}

// Without a stand-in the owner is asked of the system: this process's own connection is the
// owner's, served even where other users have no place at all.
TEST_F(Server, OwnConnectionsAreFoundAsTheOwners) {
    ServerLimits limits;
    limits.others_connections = 0;
    auto started = state.start(host, *runtime, 0, limits);
    ASSERT_TRUE(started) << started.error();
    Client mine(started->port);
    mine.send(kWholeRequest);
    EXPECT_EQ(mine.status_line(30s), "HTTP/1.1 404 Not Found");
}

// A job poll parks on the connection's timer: a job queued meanwhile reaches it at once, and a
// stop ends the wait instead of letting it run out.
class WaitingPoll : public Server {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.path() / ".securenotes");
        ASSERT_TRUE(vault::write_config(dir.path(), vault::VaultConfig{}));
        auto ext = vault::new_client_token("Browser", vault::ClientScope::Secrets, kToken, {}, "extension");
        vault::ClientRegistry reg;
        reg.version = 1;
        reg.clients = {ext};
        ASSERT_TRUE(vault::save_client_registry(dir.path(), reg));
        ASSERT_TRUE(host->vault->set_vault_path(dir.path()));
        host->limiter = std::make_shared<SecretReadLimiter>();
        host->jobs = std::make_shared<BrowserJobs>();
        auto started = state.start(host, *runtime, 0);
        ASSERT_TRUE(started) << started.error();
        port = started->port;
    }
    // Sends a poll waiting `wait` seconds and returns once the server has looked at the queue.
    std::unique_ptr<Client> park(int wait) {
        auto c = std::make_unique<Client>(port);
        c->send("GET /api/browser/jobs?wait=" + std::to_string(wait) +
                " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kToken + "\r\nConnection: close\r\n\r\n");
        testing::wait_until([&] { return host->jobs->is_extension_connected(); }, 30s, 5ms);
        return c;
    }
    static inline const std::string kToken = "nvrs_" + std::string(64, '3');
    testing::TempDir dir{"nuvrel-poll"};
    std::uint16_t port = 0;
};

TEST_F(WaitingPoll, AJobQueuedMeanwhileIsHandedOutAtOnce) {
    auto c = park(20);
    browser::BrowserJobPayload p;
    p.credential.label = "Mail";
    auto id = host->jobs->enqueue(std::move(p));
    ASSERT_TRUE(id);
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    const std::string reply = c->read_until_closed(15s, closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_NE(reply.find("\"id\":\"" + *id + "\""), std::string::npos) << reply;
    EXPECT_EQ(host->jobs->status(*id)->state, browser::BrowserJobState::Taken);
}

// A poll whose caller hung up takes no job: it goes back to the queue and the live poll gets it,
// whether the hang-up came while the poll waited or before its first look found the job.
TEST_F(WaitingPoll, APollThatHungUpLeavesTheJobToTheLivePoll) {
    const std::string request = "GET /api/browser/jobs?wait=20 HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                                kToken + "\r\nConnection: close\r\n\r\n";
    auto queue = [&] {
        browser::BrowserJobPayload p;
        p.credential.label = "Mail";
        p.credential.fields.emplace("password", base::SecretString("hunter2"));
        auto id = host->jobs->enqueue(std::move(p));
        EXPECT_TRUE(id);
        return id.value_or("");
    };
    const std::vector<std::string_view> cases = {"while it waited", "before its first look"};
    for (const auto when : cases) {
        SCOPED_TRACE(when);
        std::string id;
        if (when == cases[0]) {
            park(20).reset();
            id = queue();
        } else {
            id = queue();
            Client gone(port);
            gone.send(request);
        }
        Client live(port);
        live.send(request);
        bool closed = false;
        const std::string reply = live.read_until_closed(30s, closed);
        EXPECT_NE(reply.find("\"id\":\"" + id + "\""), std::string::npos) << reply;
        EXPECT_NE(reply.find("hunter2"), std::string::npos) << reply;
        EXPECT_EQ(host->jobs->status(id)->state, browser::BrowserJobState::Taken);
        EXPECT_FALSE(host->jobs->take_queued()) << "the job went to one poll only";
    }
}

TEST_F(WaitingPoll, AStopEndsTheWait) {
    auto c = park(25);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(state.request_stop());
    bool closed = false;
    const std::string reply = c->read_until_closed(20s, closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_NE(reply.find(R"({"job":null})"), std::string::npos) << reply;
    EXPECT_TRUE(state.wait_stopped(30s));
}

// A write of pages does its own part of the request at the write-behind weight, so a storm of
// them leaves the reads beside it their share of the cores; reads, on the loop or on the pool,
// keep the weight the server was started with.
TEST_F(Server, PageWritesRunAtTheWriteBehindWeightAndReadsAtTheirOwn) {
    testing::TempDir dir("nuvrel-weights");
    std::filesystem::create_directories(dir.path() / ".securenotes");
    ASSERT_TRUE(vault::write_config(dir.path(), vault::VaultConfig{}));
    const std::string token = "nvrn_" + std::string(64, '4');
    vault::ClientRegistry reg;
    reg.version = 1;
    reg.clients = {vault::new_client_token("Tool", vault::ClientScope::Notes, token, {}, std::nullopt)};
    ASSERT_TRUE(vault::save_client_registry(dir.path(), reg));
    ASSERT_TRUE(host->vault->set_vault_path(dir.path()));
    struct Weight {
        int nice = 0;
        int policy = -1;
    };
    std::mutex mu;
    std::vector<Weight> seen;
    host->on_authorize = [&] {
        const Weight w{::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), ::sched_getscheduler(0)};
        std::lock_guard lk(mu);
        seen.push_back(w);
    };
    const Weight own{::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), ::sched_getscheduler(0)};
    const Weight behind{nuvrel::testing::write_behind_nice_from_here(), SCHED_BATCH};
    auto started = state.start(host, *runtime, 0);
    ASSERT_TRUE(started) << started.error();

    const std::string body = R"({"content":"# A\n\nwords\n"})";
    const std::string with_body =
        fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
    const struct {
        std::string request;
        bool body;
        Weight expected;
    } cases[] = {
        {"PUT /api/pages/a.md", true, behind},
        {"POST /api/pages", true, behind},
        {"DELETE /api/pages/a.md", false, behind},
        {"GET /api/pages/a.md", false, own},  // on the connection's loop
        {"GET /api/pages", false, own},       // on the blocking pool
    };
    for (const auto& c : cases) {
        Client client(started->port);
        client.send(c.request + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
                    "\r\nConnection: close\r\n" + (c.body ? with_body : std::string("\r\n")));
        bool closed = false;
        const std::string reply = client.read_until_closed(30s, closed);
        EXPECT_TRUE(closed) << c.request;
        std::lock_guard lk(mu);
        ASSERT_EQ(seen.size(), 1u) << c.request << ": " << reply;
        EXPECT_EQ(seen.front().nice, c.expected.nice) << c.request;
        EXPECT_EQ(seen.front().policy, c.expected.policy) << c.request;
        seen.clear();
    }
}

// A pairing request parks until the user answers it in the window, holding no thread of the
// blocking pool (the runtime has one): another request is served meanwhile.
class PairingWait : public Server {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.path() / ".securenotes");
        ASSERT_TRUE(host->vault->set_vault_path(dir.path()));
        host->pairing = std::make_shared<PairingState>();
        host->can_show = true;
        host->pairing->open(vault::ClientScope::Secrets);
        // The connections made from ports named here count as another user's, as if the owner
        // look-up had found one; every other one is asked of the system.
        ServerLimits limits;
        limits.from_owner = [this](int fd) {
            sockaddr_in sa{};
            socklen_t len = sizeof sa;
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len);
            {
                std::lock_guard lk(mu);
                if (others.contains(ntohs(sa.sin_port))) return false;
            }
            auto owner = platform::connection_peer_owner(fd);
            return owner && *owner == ::geteuid();
        };
        auto started = state.start(host, *runtime, 0, limits);
        ASSERT_TRUE(started) << started.error();
        port = started->port;
    }
    void as_other(std::uint16_t p) {
        std::lock_guard lk(mu);
        others.insert(p);
    }
    static constexpr std::string_view kPair =
        "POST /api/pair HTTP/1.1\r\nHost: localhost\r\nOrigin: chrome-extension://abc\r\n"
        "Connection: close\r\nContent-Length: 0\r\n\r\n";
    // Sends a pairing request and returns once the window shows it.
    std::unique_ptr<Client> park(std::string& id) {
        const auto before = host->pairings_shown().size();
        auto c = std::make_unique<Client>(port);
        c->send(kPair);
        testing::wait_until([&] { return host->pairings_shown().size() > before; }, 30s, 5ms);
        id = host->pairings_shown().back().id;
        return c;
    }
    std::vector<std::string> waiting() {
        std::vector<std::string> ids;
        for (const auto& r : host->pairing->status().waiting) ids.push_back(r.id);
        return ids;
    }
    std::size_t clients() {
        auto reg = vault::load_client_registry(dir.path());
        return reg ? reg->clients.size() : 0;
    }
    // The user accepts request `id`: its caller `c` gets the token, the only client.
    void expect_pairs(const Client& c, const std::string& id) {
        host->pairing->answer(id, true);
        bool closed = false;
        const std::string paired = c.read_until_closed(30s, closed);
        EXPECT_NE(paired.find(R"({"token":"nvrs_)"), std::string::npos) << paired;
        EXPECT_EQ(clients(), 1u);
    }
    static bool closed_window(const std::string& reply) {
        return reply.starts_with("HTTP/1.1 403") && reply.find("PAIRING_CLOSED") != std::string::npos &&
               reply.find("token") == std::string::npos;
    }
    testing::TempDir dir{"nuvrel-pair"};
    std::uint16_t port = 0;
    std::mutex mu;
    std::set<std::uint16_t> others;
};

TEST_F(PairingWait, TheTokenComesOnlyWithTheUsersAcceptAndARefusalGetsNone) {
    std::string first, second;
    auto a = park(first);
    auto b = park(second);
    EXPECT_EQ(host->pairings_shown().back().origin, "chrome-extension://abc");
    // Both wait, and the one blocking thread still serves another request.
    Client other(port);
    other.send(kWholeRequest);
    EXPECT_EQ(other.status_line(15s), "HTTP/1.1 404 Not Found");
    bool closed = false;
    EXPECT_EQ(a->read_until_closed(300ms, closed), "");
    EXPECT_FALSE(closed);

    host->pairing->answer(second, false);
    const std::string refused = b->read_until_closed(15s, closed);
    EXPECT_NE(refused.find("HTTP/1.1 403"), std::string::npos) << refused;
    EXPECT_NE(refused.find("PAIRING_CLOSED"), std::string::npos) << refused;
    EXPECT_FALSE(std::filesystem::exists(vault::clients_path(dir.path())));

    host->pairing->answer(first, true);
    const std::string paired = a->read_until_closed(15s, closed);
    EXPECT_NE(paired.find("HTTP/1.1 200"), std::string::npos) << paired;
    EXPECT_NE(paired.find(R"({"token":"nvrs_)"), std::string::npos) << paired;
    auto reg = vault::load_client_registry(dir.path());
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->clients.size(), 1u);
    EXPECT_FALSE(host->pairing->status().armed);
}

// Another account's request is answered as a closed window at once: never shown or listed, it
// takes none of the places, so the owner's request, which names its program, still pairs.
TEST_F(PairingWait, AnotherAccountIsAnsweredAsAClosedWindowAndTheOwnerStillPairs) {
    std::vector<std::unique_ptr<Client>> theirs;
    for (std::size_t i = 0; i <= PairingState::kMaxWaiting; ++i) {
        theirs.push_back(std::make_unique<Client>(port, [this](std::uint16_t p) { as_other(p); }));
        theirs.back()->send(kPair);
        bool closed = false;
        const std::string reply = theirs.back()->read_until_closed(30s, closed);
        EXPECT_TRUE(closed_window(reply)) << reply;
    }
    EXPECT_TRUE(host->pairings_shown().empty());
    EXPECT_TRUE(waiting().empty());
    EXPECT_TRUE(host->pairing->status().armed);

    std::string id;
    auto mine = park(id);
    const auto shown = host->pairings_shown().back();
    EXPECT_EQ(shown.pid, ::getpid());
    EXPECT_EQ(shown.program, std::filesystem::read_symlink("/proc/self/exe").filename().string());
    EXPECT_EQ(waiting(), std::vector<std::string>{id});
    expect_pairs(*mine, id);
}

// The same, with a process that really runs as nobody: before the window opens and while it is open.
TEST_F(PairingWait, AProcessOfNobodyIsRefusedBeforeAndWhileTheWindowIsOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run curl as nobody";
    if (std::system("command -v setpriv >/dev/null && command -v curl >/dev/null") != 0)
        GTEST_SKIP() << "needs setpriv and curl";
    auto as_nobody = [this] {
        const std::string command = fmt::format(
            "setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -m 30 -w '\\n%{{http_code}}' -X POST "
            "-H 'Origin: chrome-extension://abc' http://127.0.0.1:{}/api/pair",
            port);
        std::string out;
        FILE* p = ::popen(command.c_str(), "r");
        if (!p) return out;
        char buf[4096];
        while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
        return out;
    };
    const std::string closed_reply =
        "{\"error\":{\"code\":\"PAIRING_CLOSED\",\"message\":\"pairing is not open \u2014 ask Nuvrel to connect "
        "an extension first\"}}\n403";
    host->pairing->cancel();
    EXPECT_EQ(as_nobody(), closed_reply);
    host->pairing->open(vault::ClientScope::Secrets);
    EXPECT_EQ(as_nobody(), closed_reply);
    EXPECT_TRUE(host->pairings_shown().empty());
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(clients(), 0u);

    std::string id;
    auto mine = park(id);
    expect_pairs(*mine, id);
}

// Callers that hang up leave the window at once: a full window has room again, and accepting a
// request whose caller is gone registers no client and leaves the window open.
TEST_F(PairingWait, CallersThatHangUpFreeTheirPlacesAndAreGivenNothing) {
    std::vector<std::unique_ptr<Client>> gone;
    std::vector<std::string> ids(PairingState::kMaxWaiting);
    for (auto& id : ids) gone.push_back(park(id));
    EXPECT_EQ(waiting(), ids);
    {
        Client full(port);
        full.send(kPair);
        bool closed = false;
        const std::string reply = full.read_until_closed(30s, closed);
        EXPECT_TRUE(closed_window(reply)) << reply;
    }
    gone.clear();
    EXPECT_TRUE(testing::wait_until([&] { return waiting().empty(); }, 30s, 5ms)) << waiting().size();
    host->pairing->answer(ids[0], true);
    EXPECT_TRUE(host->pairing->status().armed);
    EXPECT_EQ(clients(), 0u);

    std::string ninth;
    auto live = park(ninth);
    EXPECT_EQ(waiting(), std::vector<std::string>{ninth});
    expect_pairs(*live, ninth);
}

TEST_F(PairingWait, AStopEndsTheWaitWithoutAToken) {
    std::string id;
    auto c = park(id);
    ASSERT_TRUE(state.request_stop());
    bool closed = false;
    const std::string reply = c->read_until_closed(20s, closed);
    EXPECT_NE(reply.find("PAIRING_CLOSED"), std::string::npos) << reply;
    EXPECT_TRUE(state.wait_stopped(30s));
    host->pairing->answer(id, true);
    EXPECT_FALSE(std::filesystem::exists(vault::clients_path(dir.path())));
}

// The connection's time limits kept by one lazily set timer against the stream's own timers (the
// pool reference): a slow head, an idle keep-alive connection, a short body and a slow second
// head all end the same way after the same replies, and requests paced within the idle time
// keep the connection past it.
TEST_F(Server, TimeLimitsEndConnectionsAsTheStreamsTimersDo) {
    ServerLimits limits;
    limits.head_time = 1500ms;
    limits.body_time = 1500ms;
    limits.idle_time = 1500ms;
    ServerLimits reference_limits = limits;
    reference_limits.every_request_on_pool = true;
    LocalApiState reference_state;
    auto fast = state.start(host, *runtime, 0, limits);
    auto reference = reference_state.start(host, *runtime, 0, reference_limits);
    ASSERT_TRUE(fast && reference);
    const std::string kept = "GET /api/nothing HTTP/1.1\r\nHost: localhost\r\n\r\n";
    struct Step {
        std::string text;
        std::chrono::milliseconds pause{0};
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::size_t replies;
    };
    const std::vector<Case> cases = {
        {"a slow head", {{std::string(kHalfHead)}}, 0},
        {"an idle connection after a reply", {{kept}}, 1},
        {"a body shorter than its length",
         {{"POST /api/nothing HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc"}},
         0},
        {"a reply, then a slow head", {{kept + std::string(kHalfHead)}}, 1},
        {"requests paced within the idle time",
         {{kept, 500ms}, {kept, 500ms}, {kept, 500ms}, {kept, 500ms}, {std::string(kWholeRequest)}},
         5},
    };
    for (const auto& [name, steps, replies] : cases) {
        SCOPED_TRACE(name);
        std::string got[2];
        bool closed[2] = {false, false};
        std::thread both[2];
        const std::uint16_t ports[2] = {fast->port, reference->port};
        for (int i = 0; i < 2; ++i)
            both[i] = std::thread([&, i] {
                Client c(ports[i]);
                for (const auto& step : steps) {
                    c.send(step.text);
                    // The scenario's pace, not a wait for anything.
                    std::this_thread::sleep_for(step.pause);
                }
                got[i] = c.read_until_closed(60s, closed[i]);
            });
        for (auto& t : both) t.join();
        EXPECT_TRUE(closed[0]);
        EXPECT_TRUE(closed[1]);
        EXPECT_EQ(got[0], got[1]);
        std::size_t seen = 0;
        for (auto at = got[0].find("HTTP/1.1 "); at != std::string::npos; at = got[0].find("HTTP/1.1 ", at + 1)) ++seen;
        EXPECT_EQ(seen, replies);
    }
    reference_state.stop_and_wait(60s);
}

}  // namespace
}  // namespace nuvrel::api
