/*
 * Decides by a file lock which start is the running instance, and lets later starts pass it a
 * message over a Unix socket. claim_single_instance tries the lock; the winner binds the socket
 * and gives both descriptors to a Listener, whose thread reads and acknowledges a message before
 * it calls back. A start that finds the lock taken sends its message through hand_over and waits
 * for the one-byte answer. The lock and not the socket file tells who is running: a crash leaves
 * the file behind, but the kernel releases the lock.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/expected.hpp"
#include "base/json_text.hpp"

namespace nuvrel::shell {
namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> failure(std::string_view what, const fs::path& p, int e) {
    return std::unexpected(fmt::format("single instance: {} {}: {}", what, p.string(), std::strerror(e)));
}

// Owns one descriptor, with -1 for none. A move leaves -1 in the source, so the descriptor is
// closed once, by its last owner.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The kernel supplies the peer's user id, so the peer cannot choose it; if the query fails, the
// answer is no.
bool same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Limits each single recv or send: a silent peer makes the call fail instead of blocking the
// thread for good.
void set_timeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::expected<void, std::string> private_folder(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(folder.parent_path(), ec)) {
        fs::create_directories(folder.parent_path(), ec);
        if (ec) return failure("cannot create", folder.parent_path(), ec.value());
        ::chmod(folder.parent_path().c_str(), 0700);
    }
    // An entry that exists already is let through here and judged by the checks below. lstat looks
    // at the entry itself, so a symbolic link is refused as not a folder even when it points to
    // one.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failure("cannot create", folder, errno);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return failure("cannot read", folder, errno);
    if (!S_ISDIR(st.st_mode)) return failure("not a folder:", folder, ENOTDIR);
    if (st.st_uid != ::geteuid()) return failure("not the user's own:", folder, EPERM);
    // The mask takes in the set-id and sticky bits as well: 0755 and 01700 are both reset to 0700,
    // while an exact 0700 needs no chmod.
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return failure("cannot restrict", folder, errno);
    return {};
}

std::optional<sockaddr_un> address_of(const fs::path& p) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The terminating zero must fit too, hence >=: with Linux's 108-byte sun_path, a path of 107
    // bytes passes and one of 108 is refused.
    if (p.native().size() >= sizeof sa.sun_path) return std::nullopt;
    std::memcpy(sa.sun_path, p.c_str(), p.native().size() + 1);
    return sa;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a closed peer into an error return; otherwise SIGPIPE would by default end the
        // process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The running instance's side. lock_ is never read again, only kept open, because closing it gives
// up the claim. The callback runs on the listener thread, so while it is busy later starts wait in
// the socket's queue.
class Listener final : public InstanceLock {
public:
    Listener(Fd lock, Fd sock, fs::path path, std::function<void(Handover)> cb)
        : lock_(std::move(lock)), sock_(std::move(sock)), path_(std::move(path)), cb_(std::move(cb)) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) == 0) stop_read_.reset(p[0]), stop_write_.reset(p[1]);
        // Started last, since run uses the socket, the callback and the stop pipe as soon as it
        // begins.
        thread_ = std::thread([this] { run(); });
    }
    ~Listener() override {
        // The byte wakes poll, and the join ends all use of the members before they are destroyed.
        // The socket file is removed while lock_ is still held, so it cannot be one that a new
        // instance has just bound.
        if (stop_write_.get() >= 0) (void)::write(stop_write_.get(), "x", 1);
        if (thread_.joinable()) thread_.join();
        ::unlink(path_.c_str());
    }
    const fs::path& socket_path() const override { return path_; }

private:
    void run() {
        for (;;) {
            pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the socket, so that connections still waiting do not put off the
            // stop.
            if (fds[1].revents) return;
            Fd c(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (c.get() < 0) {
                // These concern one call or one connection, so polling resumes at once.
                if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // out of descriptors: no spinning
                continue;
            }
            if (!same_user(c.get())) continue;
            serve(c.get());
        }
    }

    // Reads until the peer shuts its sending side, as the message carries no length. On a timeout,
    // an oversized text or a parse error it returns without an answer, and the sender sees the
    // connection close.
    void serve(int fd) {
        set_timeout(fd, 2);
        std::string text;
        char buf[8192];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            if (text.size() > kMaxHandoverBytes) return;
        }
        auto h = parse_handover(text);
        if (!h) return;
        (void)write_all(fd, "\n");
        // Called after the answer is sent, so the later start can end without waiting for the
        // callback.
        cb_(std::move(*h));
    }

    Fd lock_, sock_;
    fs::path path_;
    std::function<void(Handover)> cb_;
    Fd stop_read_, stop_write_;
    std::thread thread_;
};

// True means acknowledged; false means nobody accepted the connection, which the caller may try
// again. Errors are final, among them every failure after connecting.
std::expected<bool, std::string> hand_over(const fs::path& path, const std::string& message) {
    auto sa = address_of(path);
    if (!sa) return std::unexpected(std::string("single instance: socket path too long"));
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return failure("cannot open a socket for", path, errno);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) return false;
    if (!same_user(s.get())) return std::unexpected(std::string("single instance: the socket belongs to another user"));
    set_timeout(s.get(), 3);
    // The shutdown after the message is what serve takes as its end. Without it both sides would
    // wait, one for more text and the other for the answer, until a timeout.
    if (!write_all(s.get(), message)) return failure("cannot hand over through", path, errno);
    ::shutdown(s.get(), SHUT_WR);
    char ack = 0;
    if (::recv(s.get(), &ack, 1, 0) != 1)
        return std::unexpected(std::string("single instance: the running instance did not answer"));
    return true;
}

}  // namespace

std::expected<Handover, std::string> parse_handover(std::string_view text) {
    if (text.size() > kMaxHandoverBytes) return std::unexpected(std::string("hand-over message too large"));
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::unexpected(std::string("hand-over message is not a JSON object"));
    Handover h;
    auto args = j.find("args");
    auto cwd = j.find("cwd");
    if (args == j.end() || !args->is_array()) return std::unexpected(std::string("hand-over message: missing `args`"));
    if (cwd == j.end() || !cwd->is_string()) return std::unexpected(std::string("hand-over message: missing `cwd`"));
    for (const auto& a : *args) {
        if (!a.is_string()) return std::unexpected(std::string("hand-over message: an argument is not a string"));
        h.args.push_back(a.get<std::string>());
    }
    h.cwd = cwd->get<std::string>();
    return h;
}

std::string handover_text(const Handover& h) {
    nlohmann::ordered_json j = {{"args", h.args}, {"cwd", h.cwd}};
    return base::json::compact(j);
}

std::expected<InstanceClaim, std::string> claim_single_instance(const fs::path& folder, const Handover& mine,
                                                                std::function<void(Handover)> on_handover) {
    NUVREL_CHECK(private_folder(folder));
    const fs::path lock_path = folder / "instance.lock", sock_path = folder / "instance.sock";
    auto sa = address_of(sock_path);
    if (!sa) return std::unexpected(std::string("single instance: socket path too long"));
    std::string message = handover_text(mine);
    if (message.size() > kMaxHandoverBytes) {
        Handover trimmed{{}, mine.cwd};  // the arguments are ignored by the running instance anyway
        message = handover_text(trimmed);
    }
    // The running instance may be between taking the lock and listening: try again for a while.
    for (int attempt = 0; attempt < 60; ++attempt) {
        // The lock belongs to this open file, so close-on-exec matters: a child program that
        // inherited the descriptor could keep the lock held after this process ends. The lock file
        // itself is left in place.
        Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (lock.get() < 0) return failure("cannot open", lock_path, errno);
        // With the lock held no other instance is listening, so a socket file found here is a
        // leftover; it has to go because bind fails on an existing path.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            ::unlink(sock_path.c_str());
            Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (s.get() < 0) return failure("cannot open a socket for", sock_path, errno);
            if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0)
                return failure("cannot bind", sock_path, errno);
            // Set before listen: until then connections are refused, so none is accepted under the
            // wider mode bind may have given the file.
            if (::chmod(sock_path.c_str(), 0600) != 0) return failure("cannot restrict", sock_path, errno);
            if (::listen(s.get(), 8) != 0) return failure("cannot listen on", sock_path, errno);
            return InstanceClaim{
                std::make_unique<Listener>(std::move(lock), std::move(s), sock_path, std::move(on_handover))};
        }
        if (errno != EWOULDBLOCK) return failure("cannot lock", lock_path, errno);
        // Only a false result leads to another round. If the running instance ends meanwhile, the
        // next round gets the lock and this start becomes the instance.
        auto sent = hand_over(sock_path, message);
        NUVREL_CHECK(sent);
        if (*sent) return InstanceClaim{};
        // Sixty rounds with 50 ms pauses give up after about three seconds, plus the time spent in
        // the calls.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::unexpected(std::string("single instance: the running instance does not answer"));
}

}  // namespace nuvrel::shell
