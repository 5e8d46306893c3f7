/*
 * Serves SSH agent requests on a Unix socket. A launch prepares the folder, clears a dead socket,
 * binds, and spawns the accept loop while the state's lock is held. The loop checks the user
 * behind a connection and gives it a coroutine on a strand of its own, which reads a frame,
 * answers it and reads the next. Work on the vault goes to the blocking pool, so the I/O threads
 * stay free. A stop removes the path and closes the acceptor; connections are tracked in a
 * separate list that shutdown walks to close them.
 */
#include "ssh_agent/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "api/approvals_asio.hpp"
#include "base/expected.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/runtime_asio.hpp"
#include "base/utf8.hpp"
#include "platform/paths.hpp"
#include "ssh_agent/log_targets.hpp"
#include "ssh_agent/protocol.hpp"
#include "ssh_agent/signing.hpp"

namespace nuvrel::ssh_agent {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using asio::awaitable;
// Errors come back as the first member of the result instead of being thrown, so the loops below
// can branch on them.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Shared by the accept loop and its connections, so the host lives on while a connection is open,
// even after a stop. The pool is only referenced and must outlive them all.
struct AgentContext {
    std::shared_ptr<api::ApiHost> host;
    asio::thread_pool& blocking;
};

// Device and inode together tell one socket file from another at the same path.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};

// Removes the socket only while it is still the one this loop bound.
void remove_if_ours(const std::string& path, FileId id) {
    // lstat looks at the entry itself: a link put at the path is no socket and stays.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == id.dev && st.st_ino == id.ino)
        ::unlink(path.c_str());
}

// Joins the acceptor with its stop signal. The state and the accept loop both hold it, and send()
// may come from another thread than the loop's, hence the atomic flag.
class Listener final : public SshAgentStop, public std::enable_shared_from_this<Listener> {
public:
    Listener(local::acceptor acceptor, std::string path, FileId id)
        : acceptor(std::move(acceptor)), path(std::move(path)), id(id) {}

    void send() override {
        // The exchange lets just the first caller through, so the path is removed and the close is
        // posted once.
        if (sent_.exchange(true)) return;
        // The path goes now, so a launch right after the stop can bind it again.
        remove_if_ours(path, id);
        // The acceptor belongs to its strand, so it is closed there and not on the caller's
        // thread. The captured pointer keeps the listener alive until then. The close ends a
        // pending accept with an error, on which the loop checks sent().
        asio::post(acceptor.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->acceptor.close(ec);
        });
    }
    bool sent() const override { return sent_.load(); }

    local::acceptor acceptor;
    const std::string path;
    const FileId id;

private:
    std::atomic<bool> sent_{false};
};

// Runs `fn(obj)` on the blocking pool. Only trivially destructible values cross into the
// spawned lambda: g++ 12 mishandles temporaries with destructors around co_await.
template <class R, class T>
awaitable<R> on_blocking(asio::thread_pool& pool, T* obj, R (*fn)(T*)) {
    // The caller must keep `obj` alive until the await returns. Both kinds of caller do: the host
    // is held by the context, and a SignAttempt lies in the waiting coroutine's frame.
    co_return co_await asio::co_spawn(
        pool.get_executor(), [obj, fn]() -> awaitable<R> { co_return fn(obj); }, asio::use_awaitable);
}

std::vector<std::uint8_t> list_identities(api::ApiHost* host) {
    const auto keys = load_agent_identities(*host);
    std::vector<Identity> ids;
    // The pairs only view the blobs and comments, so `keys` must live until the answer is encoded.
    for (const auto& k : keys) ids.emplace_back(k.key_blob, k.comment);
    return encode_identities_answer(ids);
}
// This and the next two give the steps of a SignAttempt the plain function pointer that
// on_blocking takes.
SignAttempt::Decision decide(SignAttempt* a) {
    return a->decide();
}
std::string refused_by_user(SignAttempt* a) {
    return a->refused_by_user();
}
std::expected<std::vector<std::uint8_t>, std::string> sign(SignAttempt* a) {
    return a->sign();
}

// The reason goes to the log alone; the client gets the bare failure byte.
std::vector<std::uint8_t> refused(const std::string& reason) {
    base::log::info(kServerTarget, "[ssh-agent] signature refused: {}", reason);
    return failure_message();
}

// Gives the reply body without its length prefix. Bad, unsupported and refused requests all end in
// a failure message, so the connection stays open for the next one.
awaitable<std::vector<std::uint8_t>> handle_request(AgentContext& ctx, std::span<const std::uint8_t> message) {
    auto req = parse_agent_request(message);
    if (!req) {
        base::log::debug(kServerTarget, "[ssh-agent] bad request: {}", req.error());
        co_return failure_message();
    }
    if (req->kind == AgentRequest::Kind::Other) {
        base::log::debug(kServerTarget, "[ssh-agent] unsupported request {}", req->type);
        co_return failure_message();
    }
    if (req->kind == AgentRequest::Kind::RequestIdentities) {
        auto answer = co_await on_blocking(ctx.blocking, ctx.host.get(), &list_identities);
        co_return answer;
    }
    // Lives in this coroutine's frame, so its address holds across the awaits. A step ends before
    // the next one starts, so the steps share its fields without a lock.
    SignAttempt attempt(*ctx.host, std::move(req->sign));
    const SignAttempt::Decision decision = co_await on_blocking(ctx.blocking, &attempt, &decide);
    if (decision.next == SignAttempt::Next::Refuse) co_return refused(decision.reason);
    if (decision.next == SignAttempt::Next::Ask) {
        api::ApprovalQuestion q{
            attempt.vault_dir(), std::string(kAgentClientId), std::string(kAgentClientName), "ssh.sign",
            attempt.page(),      attempt.tool_name(),         attempt.recent_reads()};
        const bool approved = co_await api::request_secret_approval(*ctx.host, std::move(q));
        if (!approved) {
            // Writes to the access log, so it too runs on the pool.
            const std::string reason = co_await on_blocking(ctx.blocking, &attempt, &refused_by_user);
            co_return refused(reason);
        }
    }
    auto blob = co_await on_blocking(ctx.blocking, &attempt, &sign);
    if (!blob) co_return refused(blob.error());
    co_return encode_sign_response(*blob);
}

// Open connections, so the end of the process can close them; a stop leaves them open.
struct OpenConnections {
    // Guards the set: connections on different strands and a shutdown on another thread all reach
    // it.
    std::mutex mutex;
    std::set<local::socket*> sockets;
};
OpenConnections& open_connections() {
    static OpenConnections c;
    return c;
}

awaitable<void> serve_agent_connection(local::socket sock, std::shared_ptr<AgentContext> ctx) {
    {
        // The inner scope drops the lock before the first co_await. The coroutine may resume on
        // another thread, and a mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(open_connections().mutex);
        open_connections().sockets.insert(&sock);
    }
    // Unlists the socket on whichever way the coroutine ends. As a local it is destroyed before
    // the parameter `sock`, so the set holds no pointer to a dead socket.
    struct Unlist {
        local::socket* s;
        ~Unlist() {
            std::lock_guard lock(open_connections().mutex);
            open_connections().sockets.erase(s);
        }
    } unlist{&sock};
    // One request at a time: the next head is read after the reply is written, so replies keep the
    // order of the requests.
    for (;;) {
        std::uint8_t head[4];
        auto [ec, n] = co_await asio::async_read(sock, asio::buffer(head), kTuple);
        // An end of stream here is the usual goodbye of a client and is not logged.
        if (ec) {
            if (ec != asio::error::eof)
                base::log::debug(kServerTarget, "[ssh-agent] connection closed: {}", ec.message());
            co_return;
        }
        // Big-endian: 0, 0, 1, 4 gives 256 + 4 = 260. The bytes are widened to unsigned first,
        // because a shift by 24 could reach the sign bit of an int.
        const std::uint32_t len =
            (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) | head[3];
        // Checked before the body is allocated, which caps it at 262144 bytes. The connection must
        // close on a refusal: the body stays unread, so the start of the next frame would be lost.
        if (auto ok = check_frame_length(len); !ok) {
            base::log::debug(kServerTarget, "[ssh-agent] connection closed: {}", ok.error());
            co_return;
        }
        std::vector<std::uint8_t> body(len);
        auto [bec, got] = co_await asio::async_read(sock, asio::buffer(body), kTuple);
        // Here an end of stream is logged too, since it cuts a frame short.
        if (bec) {
            base::log::debug(kServerTarget, "[ssh-agent] connection closed: {}", bec.message());
            co_return;
        }
        std::vector<std::uint8_t> reply;
        // The body was read whole, so the stream stands at a frame boundary and the connection can
        // go on after an exception.
        try {
            reply = co_await handle_request(*ctx, body);
        } catch (const std::exception& e) {
            base::log::error(kServerTarget, "[ssh-agent] request failed: {}", e.what());
            reply = failure_message();
        }
        // A named local, because the write only views the buffer and it must last until the await
        // returns.
        const auto out = frame(reply);
        auto [wec, wrote] = co_await asio::async_write(sock, asio::buffer(out), kTuple);
        if (wec || wrote != out.size()) co_return;
    }
}

// Compares the user ID the kernel recorded for the peer at connect time with our effective one. A
// failed query counts as another user.
bool same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

// The loop leaves the state, only where it is still the state's own.
void finish(SshAgentState& state, const Listener& l) {
    // After a stop the path is already gone or may belong to a newer loop, which is why the file's
    // identity is compared. This call matters when the loop ends without a stop.
    remove_if_ours(l.path, l.id);
    state.finish(l);
}

awaitable<void> run_agent_accept_loop(std::shared_ptr<Listener> l, std::shared_ptr<AgentContext> ctx,
                                      std::shared_ptr<SshAgentState> state, asio::io_context& loop) {
    asio::steady_timer pause(l->acceptor.get_executor());
    for (;;) {
        // The accepted socket gets a new strand, so connections run side by side while the
        // handlers of one never overlap.
        auto [ec, sock] = co_await l->acceptor.async_accept(asio::make_strand(loop), kTuple);
        if (ec) {
            // A closed acceptor would fail again at once, so the loop ends; with an open one the
            // error is taken as passing.
            if (l->sent() || !l->acceptor.is_open()) break;
            base::log::warn(kServerTarget, "[ssh-agent] pipe connect failed: {}", ec.message());
            // A failure that repeats at once (no descriptors left) must not spin the loop.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(kTuple);
            continue;
        }
        // Decided before a byte is read from the peer.
        if (!same_user(sock.native_handle())) {
            base::log::debug(kServerTarget, "[ssh-agent] connection of another user closed");
            boost::system::error_code ignored;
            sock.close(ignored);
            continue;
        }
        // Taken first: the next line moves `sock` away.
        auto ex = sock.get_executor();
        asio::co_spawn(ex, serve_agent_connection(std::move(sock), ctx), asio::detached);
    }
    finish(*state, *l);
}

std::unexpected<std::string> cannot_create(const std::string& path, int err) {
    return std::unexpected(fmt::format("cannot create pipe {}: {}", path, base::IoError::from_errno(err).to_string()));
}

// The socket's folder: made 0700 where missing; an existing one must be ours and not a link.
std::expected<void, int> prepare_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto parent = folder.parent_path();
    // A parent that already exists keeps its mode; one made here is narrowed to 0700.
    if (!std::filesystem::exists(parent, ec)) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(ec.value());
        ::chmod(parent.c_str(), 0700);
    }
    // EEXIST is no failure yet: the checks below judge what is already there.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
    struct stat st {};
    // Not stat, which would follow a link: a link shows up as one here and is refused as ENOTDIR.
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    if (st.st_uid != ::geteuid()) return std::unexpected(EPERM);
    // The mask keeps the permission, set-ID and sticky bits: a folder of mode 0755 differs from
    // 0700 and is narrowed.
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return std::unexpected(errno);
    return {};
}

// What lies at the path: nothing, a dead socket (removed), or a refusal.
std::expected<void, int> clear_path(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::expected<void, int>{} : std::unexpected(errno);
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(EEXIST);
    // The file alone does not tell a live socket from a dead one, so a connection is tried.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return std::unexpected(errno);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copies the closing null as well. The path must be shorter than sun_path, which the launch
    // checks before it gets here.
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    const int r = ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Saved now, as close() may overwrite errno.
    const int err = errno;
    ::close(probe);
    if (r == 0) return std::unexpected(EADDRINUSE);  // another agent answers there
    // ECONNREFUSED means that nobody listens there. After another error the owner is unknown, so
    // the file stays.
    if (err != ECONNREFUSED) return std::unexpected(err);
    // ENOENT is fine: someone else removed it in between, and the path is free.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
    return {};
}

// Answers a listening descriptor, owned by the caller, and the identity of its socket file; on
// failure, an errno value.
std::expected<std::pair<int, FileId>, int> bind_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(errno);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    // The order counts: until listen() runs, connections are refused, so the mode is already 0600
    // when the first one can succeed.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::lstat(path.c_str(), &st) != 0 || ::listen(fd, 128) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    return std::pair{fd, FileId{st.st_dev, st.st_ino}};
}

}  // namespace

std::string agent_socket_name() {
    // For messages and replies only; system calls take the native path, whose bytes need not be
    // UTF-8.
    return base::utf8::lossy(platform::ssh_agent_socket_path().native());
}

void shutdown_ssh_agent(SshAgentState& state) {
    signal_ssh_agent_stop(state);
    // Held through the walk, so no coroutine can unlist its socket meanwhile. The closes are
    // merely posted to the sockets' strands and may run after this returns.
    std::lock_guard lock(open_connections().mutex);
    for (local::socket* sock : open_connections().sockets)
        asio::post(sock->get_executor(), [sock] {
            // Still listed means still open: the coroutine unlists it on this same strand.
            std::lock_guard again(open_connections().mutex);
            // Compares the address without touching the socket, which may be gone by now.
            if (!open_connections().sockets.contains(sock)) return;
            boost::system::error_code ec;
            sock->close(ec);
        });
}

void signal_ssh_agent_stop(SshAgentState& state) {
    state.signal_stop();
}

std::expected<std::string, std::string> launch_ssh_agent(std::shared_ptr<SshAgentState> state,
                                                         std::shared_ptr<api::ApiHost> host, base::Runtime& runtime) {
    const auto socket_path = platform::ssh_agent_socket_path();
    const std::string path = socket_path.native();
    const std::string name = agent_socket_name();
    // Capturing by reference works because launch() calls the lambda before it returns, or not at
    // all when a loop already serves.
    auto launched = state->launch([&]() -> std::expected<std::shared_ptr<SshAgentStop>, std::string> {
        auto parts = base::asio_parts(runtime);
        if (!parts)
            return std::unexpected(fmt::format("cannot create pipe {}: the runtime cannot serve sockets", name));
        // Comes before the disk is touched; a path that fills sun_path leaves no room for the
        // closing null.
        if (path.size() >= sizeof(sockaddr_un::sun_path)) return cannot_create(name, ENAMETOOLONG);
        if (auto f = prepare_folder(socket_path.parent_path()); !f) return cannot_create(name, f.error());
        // Must come before the bind, which fails on an existing file, even a dead socket.
        if (auto c = clear_path(path); !c) return cannot_create(name, c.error());
        auto bound = bind_socket(path);
        if (!bound) return cannot_create(name, bound.error());

        boost::system::error_code ec;
        local::acceptor acceptor(asio::make_strand(parts->loop));
        // From here the acceptor owns the descriptor; if the assign fails it is still ours to
        // close, and the socket file ours to remove.
        acceptor.assign(local(), bound->first, ec);
        if (ec) {
            ::close(bound->first);
            remove_if_ours(path, bound->second);
            return std::unexpected(fmt::format("cannot create pipe {}: {}", name, ec.message()));
        }
        // Must be held by a shared_ptr before send() can run, as that calls shared_from_this().
        auto listener = std::make_shared<Listener>(std::move(acceptor), path, bound->second);
        auto ctx = std::make_shared<AgentContext>(AgentContext{host, parts->blocking});
        // Under the state's lock still: the loop's own end waits until the state holds it.
        asio::co_spawn(listener->acceptor.get_executor(), run_agent_accept_loop(listener, ctx, state, parts->loop),
                       asio::detached);
        base::log::info(kServerTarget, "[ssh-agent] listening on {}", name);
        return listener;
    });
    // Only an error returns here. The answer false, for a loop that already serves, falls through
    // to the same name.
    NUVREL_CHECK(launched);
    return name;
}

}  // namespace nuvrel::ssh_agent
