#include "api/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "api/access_log.hpp"
#include "api/approvals_asio.hpp"
#include "api/log_targets.hpp"
#include "api/router.hpp"
#include "api/routes/page_guards.hpp"
#include "api/signal_wait.hpp"
#include "base/expected.hpp"
#include "base/http_status.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/runtime_asio.hpp"
#include "base/secret.hpp"
#include "platform/loopback_owner.hpp"
#include "platform/thread_priority.hpp"

namespace nuvrel::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Conn : std::enable_shared_from_this<Conn> {
    Conn(tcp::socket s, bool owner, AccessLineQueue& lines)
        : stream(std::move(s)), owner(owner), lines(lines), watchdog(stream.get_executor()) {}
    beast::tcp_stream stream;
    const bool owner;        // opened by this process's user
    AccessLineQueue& lines;  // its loop's held access-log lines
    // Touched only on the connection's loop.
    bool busy = false;
    bool stopping = false;
    boost::asio::steady_timer* waiting_poll = nullptr;  // a stop ends a parked wait at once
    // While a parked reply watches its socket: the watch's number (a late completion of an
    // earlier one is ignored), and whether the caller has hung up.
    unsigned watch = 0;
    bool watching_socket = false;
    bool hung_up = false;
    // When the socket work under way must have ended (max: no limit), kept by one timer that is
    // set again only when it would fire too late. Beside the stream's own timers, which arm and
    // cancel a wait for every read and write, it costs one wake-up per limit, not per request.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    boost::asio::steady_timer watchdog;
    bool watching = false;  // a wait of the watchdog is pending
};

// The socket is closed once the deadline has passed, as the stream's timeout closes it; a
// deadline moved later sets the timer again.
void arm_watchdog(Conn& c) {
    c.watchdog.expires_at(c.deadline);
    c.watching = true;
    c.watchdog.async_wait([self = c.shared_from_this()](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        self->watching = false;
        if (self->deadline == std::chrono::steady_clock::time_point::max()) return;
        if (std::chrono::steady_clock::now() >= self->deadline) {
            self->stream.close();
            return;
        }
        arm_watchdog(*self);
    });
}

// One parked wait: a notice of its signal cancels its timer.
class SignalWaiter final : public browser::WakeSignal::Waiter, public std::enable_shared_from_this<SignalWaiter> {
public:
    explicit SignalWaiter(const asio::any_io_executor& ex) : timer(ex) {}
    void wake() override {
        asio::post(timer.get_executor(), [self = shared_from_this()] {
            self->woken = true;
            self->timer.cancel();
        });
    }
    asio::steady_timer timer;
    bool woken = false;  // on the timer's loop
};

// Whether the caller has gone: its socket reads the end of the stream, or fails. Bytes waiting
// (a request sent behind this one) are no hang-up.
bool caller_gone(Conn& c) {
    if (c.hung_up) return true;
    char byte;
    const ssize_t n = ::recv(c.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    c.hung_up = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    return c.hung_up;
}

// A hang-up while parked ends the wait at once. The socket is looked at first: the loop's
// reactor reports only what changes once the watch is set.
void watch_socket(Conn& c) {
    if (caller_gone(c)) return;
    const unsigned watch = ++c.watch;
    c.watching_socket = true;
    c.stream.socket().async_wait(
        tcp::socket::wait_read, [self = c.shared_from_this(), watch](const boost::system::error_code& ec) {
            if (ec == asio::error::operation_aborted || watch != self->watch || !self->watching_socket) return;
            self->watching_socket = false;
            if (ec)
                self->hung_up = true;
            else if (!caller_gone(*self))
                return;  // a request sent behind this one
            if (self->waiting_poll) self->waiting_poll->cancel();
        });
}

void stop_watching_socket(Conn& c) {
    if (!c.watching_socket) return;
    c.watching_socket = false;
    beast::error_code ec;
    c.stream.socket().cancel(ec);
}

enum class WaitEnd { Found, Over, Gone };

// Waits until a look finds what the wait is for, the deadline or the caller's hang-up, looking
// again after every notice (no object with a destructor crosses a suspension here).
awaitable<WaitEnd> wait_for_signal(Conn& c, const SignalWait& w) {
    auto& signal = *w.signal;
    for (;;) {
        if (c.hung_up) co_return WaitEnd::Gone;
        const auto now = w.now();
        if (now >= w.deadline || c.stopping) co_return WaitEnd::Over;
        auto waiter = std::make_shared<SignalWaiter>(c.stream.get_executor());
        if (!signal.wait(waiter)) {
            waiter->timer.expires_after(w.deadline - now);
            c.waiting_poll = &waiter->timer;
            co_await waiter->timer.async_wait(kTuple);
            c.waiting_poll = nullptr;
            if (!waiter->woken) {
                // A notice that took this waiter as its time ran out goes to the next one.
                if (!signal.forget(waiter.get())) signal.notify();
                co_return c.hung_up ? WaitEnd::Gone : WaitEnd::Over;
            }
        }
        if (c.hung_up) {
            // The notice was for a caller still there.
            signal.notify();
            co_return WaitEnd::Gone;
        }
        if (w.look()) co_return WaitEnd::Found;
    }
}

// The reply once the wait is over, made on the blocking pool. Plain coroutines with parameters
// by value: GCC 12 destroyed shared_ptrs twice when they were captured by a coroutine lambda, or
// declared in a block of the connection loop across a suspension.
awaitable<Response> finish_waiting(std::shared_ptr<SignalWait> wait, bool found) {
    try {
        co_return wait->finish(found);
    } catch (const std::exception& e) {
        base::log::error(kServerTarget, "[api] request failed: {}", e.what());
        co_return plain_text(500, "Internal Server Error");
    }
}

// None when the caller of a wait that hands something over has hung up: nothing is handed to it.
awaitable<std::optional<Response>> answer_waiting(Conn& c, std::shared_ptr<SignalWait> wait,
                                                  asio::thread_pool& blocking) {
    if (wait->gone) watch_socket(c);
    const WaitEnd end = co_await wait_for_signal(c, *wait);
    stop_watching_socket(c);
    if (wait->gone && (end == WaitEnd::Gone || caller_gone(c))) {
        wait->gone(end == WaitEnd::Found);
        co_return std::nullopt;
    }
    const bool found = end == WaitEnd::Found;
    if (wait->finish_on_strand) co_return co_await finish_waiting(wait, found);
    co_return co_await asio::co_spawn(blocking.get_executor(), finish_waiting(wait, found), asio::use_awaitable);
}

// A fixed reply that ends the connection, written without the HTTP library's serializer. A body
// over the limit is named in plain text, as every other refusal of a request's body is.
std::string closing_reply(unsigned status) {
    constexpr std::string_view kTooLarge = "Failed to buffer the request body: length limit exceeded";
    const std::string_view text = status == 413 ? kTooLarge : std::string_view();
    const std::string_view type = text.empty() ? "" : "content-type: text/plain; charset=utf-8\r\n";
    return fmt::format("HTTP/1.1 {} {}\r\n{}content-length: {}\r\nconnection: close\r\n\r\n{}", status,
                       base::http_reason_phrase(status), type, text.size(), text);
}

LayerReply answer_layers(const ApiContext& ctx, const Request& req, AccessLineQueue& lines) {
    // Its access-log line goes out with those of the requests answered beside it, before the reply.
    const HeldAccessLines held(lines);
    try {
        return handle_api_request(ctx, req);
    } catch (const std::exception& e) {
        base::log::error(kServerTarget, "[api] request failed: {}", e.what());
        return plain_text(500, "Internal Server Error");
    }
}

// Requests that neither block nor wait long: past the guard and the token layer's small reads
// they build their reply from memory, or from one page file read whole. The status path is one
// literal route, so any method on it is the status reply or a 405.
bool answered_on_loop(const Request& req) {
    const std::string path = target_path(req.target);
    return path == "/api/status" || reads_one_page_by_path(req.method, path);
}

// Every method but a read on the pages' routes.
bool writes_pages(const Request& req) {
    if (req.method == "GET" || req.method == "HEAD") return false;
    const std::string path = target_path(req.target);
    return path == "/api/pages" || path.starts_with("/api/pages/");
}

class Server : public std::enable_shared_from_this<Server> {
public:
    Server(base::AsioParts parts, asio::any_io_executor writes, std::span<asio::io_context* const> loops,
           tcp::acceptor acceptor, ApiContext ctx, ServerLimits limits, std::function<void()> on_finished)
        : parts_(parts),
          writes_(std::move(writes)),
          loops_(loops.begin(), loops.end()),
          acceptor_(std::move(acceptor)),
          ctx_(std::move(ctx)),
          limits_(limits),
          drain_timer_(acceptor_.get_executor()),
          on_finished_(std::move(on_finished)) {
        for (std::size_t i = 0; i < loops_.size(); ++i) lines_.push_back(std::make_unique<AccessLineQueue>());
        if (!limits_.from_owner)
            limits_.from_owner = [uid = ::geteuid()](int fd) {
                auto owner = platform::connection_peer_owner(fd);
                return owner && *owner == uid;
            };
    }

    void start() { asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached); }

    // Stop accepting; idle connections close now, busy ones after their current reply.
    void stop() {
        std::set<std::shared_ptr<Conn>> conns;
        {
            std::lock_guard lk(mu_);
            if (stopping_) return;
            stopping_ = true;
            conns = conns_;
        }
        auto self = shared_from_this();
        asio::post(acceptor_.get_executor(), [self] {
            beast::error_code ec;
            self->acceptor_.close(ec);
            self->drain_timer_.expires_after(self->limits_.drain_time);
            self->drain_timer_.async_wait([self](beast::error_code ec) {
                if (!ec) self->close_all();
            });
        });
        for (auto& c : conns)
            asio::post(c->stream.get_executor(), [c] {
                c->stopping = true;
                if (c->waiting_poll) c->waiting_poll->cancel();
                if (!c->busy) c->stream.socket().close();
            });
    }

    void stop_now() {
        stop();
        close_all();
    }

private:
    void close_all() {
        std::set<std::shared_ptr<Conn>> conns;
        {
            std::lock_guard lk(mu_);
            conns = conns_;
        }
        for (auto& c : conns) asio::post(c->stream.get_executor(), [c] { c->stream.socket().close(); });
    }

    void finish_if_drained() {
        {
            std::lock_guard lk(mu_);
            if (!accept_done_ || !conns_.empty() || finished_) return;
            finished_ = true;
        }
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->drain_timer_.cancel(); });
        if (on_finished_) on_finished_();
    }

    static awaitable<void> accept_loop(std::shared_ptr<Server> s) {
        for (std::size_t next = 0;; next = (next + 1) % s->loops_.size()) {
            // Each connection stays on one loop, taken in turn: its handlers, its buffers and its
            // coroutine frames on one thread, with no strand and no lock between the loops.
            auto [ec, sock] = co_await s->acceptor_.async_accept(*s->loops_[next], kTuple);
            if (ec) {
                if (!s->acceptor_.is_open()) break;
                // Out of descriptors or memory: a pause, so the loop does not spin on the error.
                asio::steady_timer pause(s->acceptor_.get_executor(), std::chrono::milliseconds(50));
                co_await pause.async_wait(kTuple);
                continue;
            }
            ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
            // An owner that cannot be found counts as another user.
            const bool owner = s->limits_.from_owner(sock.native_handle());
            std::shared_ptr<Conn> conn;
            {
                std::lock_guard lk(s->mu_);
                if (s->stopping_) break;
                std::size_t& open = owner ? s->owner_conns_ : s->other_conns_;
                if (open < (owner ? s->limits_.connections : s->limits_.others_connections)) {
                    conn = std::make_shared<Conn>(std::move(sock), owner, *s->lines_[next]);
                    s->conns_.insert(conn);
                    ++open;
                }
            }
            if (conn) {
                auto ex = conn->stream.get_executor();
                asio::co_spawn(ex, session(s, conn), asio::detached);
            } else {
                auto ex = sock.get_executor();
                asio::co_spawn(ex, refuse(std::move(sock)), asio::detached);
            }
        }
        // A stop can land between an accept and this loop's check, before its posted close has run:
        // the port is closed here so no one finds it listening once the stop is reported.
        beast::error_code closed;
        s->acceptor_.close(closed);
        {
            std::lock_guard lk(s->mu_);
            s->accept_done_ = true;
        }
        s->finish_if_drained();
    }

    // Past the connection limit: 503, then the connection closes.
    static awaitable<void> refuse(tcp::socket sock) {
        beast::tcp_stream stream(std::move(sock));
        stream.expires_after(std::chrono::seconds(5));
        const std::string text = closing_reply(503);
        co_await asio::async_write(stream, asio::buffer(text), kTuple);
        linger_close(stream);
        // Reading what the client sent keeps the reply from being lost to a reset.
        stream.expires_after(std::chrono::seconds(2));
        beast::flat_buffer buf;
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), kTuple);
            if (ec) break;
            buf.consume(n);
        }
        beast::error_code ec;
        stream.socket().close(ec);
    }

    static void linger_close(beast::tcp_stream& stream) {
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    static awaitable<void> session(std::shared_ptr<Server> s, std::shared_ptr<Conn> c) {
        co_await serve_connection(*s, *c);
        // A connection that ended between its request and its reply leaves no line held.
        write_held_access_lines(c->lines);
        c->deadline = std::chrono::steady_clock::time_point::max();
        c->watchdog.cancel();
        linger_close(c->stream);
        beast::error_code ec;
        c->stream.socket().close(ec);
        {
            std::lock_guard lk(s->mu_);
            s->conns_.erase(c);
            --(c->owner ? s->owner_conns_ : s->other_conns_);
        }
        s->finish_if_drained();
    }

    // The refusal, then what the client still sends is read and dropped for a moment, so the
    // reply is not lost to a reset.
    static awaitable<void> write_closing(Conn& c, unsigned status) {
        c.deadline = std::chrono::steady_clock::time_point::max();
        c.stream.expires_after(std::chrono::seconds(5));
        const std::string text = closing_reply(status);
        auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(text), kTuple);
        if (ec) co_return;
        linger_close(c.stream);
        c.stream.expires_after(std::chrono::seconds(2));
        beast::flat_buffer buf;
        for (;;) {
            auto [rec, got] = co_await c.stream.async_read_some(buf.prepare(64 * 1024), kTuple);
            if (rec) break;
            buf.consume(got);
        }
    }

    static unsigned status_for(const beast::error_code& ec) {
        if (ec == http::error::header_limit) return 431;
        if (ec == http::error::body_limit) return 413;
        if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
            ec == asio::error::bad_descriptor || ec == http::error::partial_message)
            return 0;
        return 400;
    }

    // What the header read does with the bytes already buffered, before it reads the socket.
    static void parse_buffered_head(http::request_parser<http::string_body>& parser, beast::flat_buffer& buf,
                                    beast::error_code& ec) {
        if (buf.size() == 0) return;
        buf.consume(parser.put(buf.data(), ec));
        if (ec == http::error::need_more) ec = {};
    }

    // Writes as much of the reply as the socket takes without waiting.
    static void write_what_fits(Conn& c, http::serializer<false, http::string_body>& sr, beast::error_code& ec) {
        auto& sock = c.stream.socket();
        if (!sock.non_blocking()) sock.non_blocking(true, ec);
        if (!ec) http::write(sock, sr, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    }

    // The time the socket work from now on may take; none: no limit. The pool reference uses the
    // stream's own timers.
    static void set_deadline(const Server& s, Conn& c, std::optional<std::chrono::milliseconds> limit) {
        if (s.limits_.every_request_on_pool) {
            if (limit)
                c.stream.expires_after(*limit);
            else
                c.stream.expires_never();
            return;
        }
        c.deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
        if (limit && (!c.watching || c.watchdog.expiry() > c.deadline)) arm_watchdog(c);
    }

    static awaitable<void> serve_connection(Server& s, Conn& c) {
        const auto head_time = c.owner ? s.limits_.head_time : s.limits_.others_wait_time;
        const auto idle_time = c.owner ? s.limits_.idle_time : s.limits_.others_wait_time;
        beast::flat_buffer buf;
        bool first = true;
        for (;;) {
            c.busy = false;
            if (c.stopping) co_return;
            const bool was_empty = buf.size() == 0;
            if (was_empty) {
                set_deadline(s, c, first ? head_time : idle_time);
                auto [ec, n] = co_await c.stream.async_read_some(buf.prepare(8192), kTuple);
                if (ec) co_return;
                buf.commit(n);
            }
            // The head's time runs from its first bytes, the first head's from the connection's
            // start. Set only once the socket is waited on: a head parsed from the buffer never is.
            bool head_time_due = !(was_empty && first);
            auto head_wait = [&] {
                if (head_time_due) set_deadline(s, c, head_time);
                head_time_due = false;
            };
            if (s.limits_.every_request_on_pool) head_wait();
            // A request has begun: a stop lets it finish.
            c.busy = true;
            first = false;

            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(s.limits_.header_bytes));
            parser.body_limit(s.limits_.body_bytes);
            {
                // A head already read whole is parsed here, without the read operation's hop through
                // the executor; a part of one goes on through that operation with the same parser.
                beast::error_code ec;
                if (!s.limits_.every_request_on_pool) parse_buffered_head(parser, buf, ec);
                if (!ec && !parser.is_header_done()) {
                    head_wait();
                    auto [rec, n] = co_await http::async_read_header(c.stream, buf, parser, kTuple);
                    ec = rec;
                }
                if (ec) {
                    if (auto st = status_for(ec)) co_await write_closing(c, st);
                    co_return;
                }
            }
            if (!parser.is_done()) {
                auto expect = parser.get()[http::field::expect];
                if (beast::iequals(expect, "100-continue")) {
                    head_wait();
                    http::response<http::empty_body> cont{http::status::continue_, 11};
                    auto [ec, n] = co_await http::async_write(c.stream, cont, kTuple);
                    if (ec) co_return;
                }
                set_deadline(s, c, s.limits_.body_time);
                auto [ec, n] = co_await http::async_read(c.stream, buf, parser, kTuple);
                if (ec) {
                    if (auto st = status_for(ec)) co_await write_closing(c, st);
                    co_return;
                }
            }
            set_deadline(s, c, std::nullopt);

            auto& in = parser.get();
            Request req;
            req.method = std::string(in.method_string());
            req.target = std::string(in.target());
            auto first_value = [&in](http::field f) -> std::optional<std::string> {
                auto it = in.find(f);
                if (it == in.end()) return std::nullopt;
                return std::string(it->value());
            };
            req.host = first_value(http::field::host);
            req.origin = first_value(http::field::origin);
            req.authorization = first_value(http::field::authorization);
            req.content_type = first_value(http::field::content_type);
            req.if_match = first_value(http::field::if_match);
            req.body = std::move(in.body());
            req.from_owner = c.owner;
            req.socket = c.stream.socket().native_handle();
            const bool keep_alive = in.keep_alive();
            const bool head = in.method() == http::verb::head;
            const unsigned version = in.version();

            // The layers read files; that work runs on the blocking pool, the socket stays here.
            // A request that only reads the small settings files is answered here: the hand-off
            // to the pool and back would cost more than its work. A write of pages runs on the
            // write threads, so a storm of them leaves the reads their pool and their cores.
            const bool on_loop = !s.limits_.every_request_on_pool && answered_on_loop(req);
            const asio::any_io_executor runs_on = !s.limits_.every_request_on_pool && writes_pages(req)
                                                      ? s.writes_
                                                      : asio::any_io_executor(s.parts_.blocking.get_executor());
            LayerReply layered;
            if (on_loop)
                layered = answer_layers(s.ctx_, req, c.lines);
            else
                layered = co_await asio::co_spawn(
                    runs_on,
                    [&s, &c, &req]() -> awaitable<LayerReply> { co_return answer_layers(s.ctx_, req, c.lines); },
                    asio::use_awaitable);
            Response res;
            if (auto* parked = std::get_if<ParkedRequest>(&layered)) {
                // Waits on a timer of this connection's loop; no thread is held meanwhile.
                const bool approved = co_await ask_user_approval(*s.ctx_.host, std::move(parked->question));
                res = co_await asio::co_spawn(
                    runs_on,
                    [parked, approved]() -> awaitable<Response> {
                        try {
                            co_return parked->resume(approved);
                        } catch (const std::exception& e) {
                            base::log::error(kServerTarget, "[api] request failed: {}", e.what());
                            co_return plain_text(500, "Internal Server Error");
                        }
                    },
                    asio::use_awaitable);
            } else {
                res = std::move(std::get<Response>(layered));
            }
            if (res.wait) {
                auto answered = co_await answer_waiting(c, res.wait, s.parts_.blocking);
                if (!answered) co_return;
                res = std::move(*answered);
            }
            // What the reply hands over goes back when its caller is no longer there to take it.
            auto take_back = [&s, &res] {
                if (res.undelivered) asio::post(s.parts_.blocking, std::move(res.undelivered));
            };
            if (res.undelivered && caller_gone(c)) {
                take_back();
                co_return;
            }
            // The connections whose requests are ready take their turn first: the lines held
            // meanwhile are written together, each before its own reply. While another thread
            // writes them, this one serves others rather than wait.
            if (access_lines_held(c.lines)) do
                    co_await asio::defer(c.stream.get_executor(), asio::use_awaitable);
                while (!try_write_held_access_lines(c.lines));

            http::response<http::string_body> out{static_cast<http::status>(res.status), version};
            if (res.content_type) out.set(http::field::content_type, *res.content_type);
            for (auto& [k, v] : res.headers) out.set(k, v);
            const bool again = keep_alive && !c.stopping;
            out.keep_alive(again);
            out.content_length(res.body.size());
            if (!head) out.body() = std::move(res.body);
            http::serializer<false, http::string_body> sr{out};
            beast::error_code ec;
            // Most replies fit the socket's send buffer: written here at once, with no timer and no
            // completion to wait for; what does not fit goes on as before.
            if (!s.limits_.every_request_on_pool) write_what_fits(c, sr, ec);
            if (!ec && !sr.is_done()) {
                set_deadline(s, c, s.limits_.body_time);
                auto [wec, n] = co_await http::async_write(c.stream, sr, kTuple);
                ec = wec;
            }
            if (res.wipe_body) {
                base::secure_zero(out.body().data(), out.body().capacity());
                base::secure_zero(res.body.data(), res.body.capacity());
            }
            if (ec) take_back();
            if (ec || !again) co_return;
        }
    }

    base::AsioParts parts_;
    asio::any_io_executor writes_;
    std::vector<asio::io_context*> loops_;
    std::vector<std::unique_ptr<AccessLineQueue>> lines_;  // one for each loop
    tcp::acceptor acceptor_;
    ApiContext ctx_;
    ServerLimits limits_;
    asio::steady_timer drain_timer_;
    std::function<void()> on_finished_;
    std::mutex mu_;
    std::set<std::shared_ptr<Conn>> conns_;
    std::size_t owner_conns_ = 0;  // of conns_, by whose they are
    std::size_t other_conns_ = 0;
    bool stopping_ = false;
    bool accept_done_ = false;
    bool finished_ = false;
};

// 127.0.0.1 only, not inherited by children; address reuse only restarts over TIME_WAIT.
std::expected<int, std::string> bind_listener(std::uint16_t port, std::uint16_t& bound) {
    const std::string address = fmt::format("127.0.0.1:{}", port);
    auto fail = [&](int e) {
        return std::unexpected(fmt::format("Failed to bind {}: {}", address, base::IoError::from_errno(e).to_string()));
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(e);
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    bound = ntohs(sa.sin_port);
    return fd;
}

}  // namespace

// A write of pages does its own part of the request (the body's checks, the page's read and
// write) at the write-behind weight, as the index's writer and the history's batch do the rest:
// beside a storm of writes the reads keep their share of the cores, and a lone write is as quick.
// Two threads: that part is short, and the writes queue for the index's one writer after it.
struct LocalApiState::WriteThreads {
    static constexpr int kCount = 2;
    asio::io_context io{kCount};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;

    WriteThreads() {
        for (int i = 0; i < kCount; ++i)
            threads.emplace_back([this] {
                pthread_setname_np(pthread_self(), "api-page-write");
                platform::make_thread_write_behind();
                io.run();
            });
    }
    ~WriteThreads() {
        guard.reset();
        for (auto& t : threads) t.join();
    }
};

LocalApiState::LocalApiState() = default;
LocalApiState::~LocalApiState() = default;

bool LocalApiState::is_running() {
    auto g = run_.lock();
    return g && (*g)->running;
}

std::uint16_t LocalApiState::port() {
    auto g = run_.lock();
    return g ? (*g)->port : 0;
}

bool LocalApiState::request_stop() {
    auto g = run_.lock();
    if (!g || !(*g)->shutdown) return false;
    (*g)->shutdown();
    return true;
}

bool LocalApiState::request_close_now() {
    auto g = run_.lock();
    if (!g || !(*g)->close_now) return false;
    (*g)->close_now();
    return true;
}

bool LocalApiState::wait_stopped(std::chrono::milliseconds limit) {
    auto g = run_.lock();
    if (!g) return true;  // poisoned: no server counts as running
    return run_.wait_for(*g, stopped_, limit, [](const Run& r) { return !r.running; });
}

void LocalApiState::stop_and_wait(std::chrono::milliseconds limit) {
    if (request_stop()) wait_stopped(limit);
}

void LocalApiState::finished() {
    if (auto g = run_.lock()) **g = Run{};
    base::log::info(kServerTarget, "Local API server stopped");
    stopped_.notify_all();
}

std::expected<StartedServer, std::string> LocalApiState::start(std::shared_ptr<ApiHost> host, base::Runtime& runtime,
                                                               std::uint16_t port, ServerLimits limits) {
    std::shared_ptr<Server> server;
    std::uint16_t bound = 0;
    {
        // Held until the server is recorded, so a second start sees it running.
        auto g = run_.lock();
        if (!g) return std::unexpected("lock poisoned");
        Run& run = **g;
        if (run.running) return StartedServer{true, run.port};
        auto parts = base::asio_parts(runtime);
        const auto loops = base::socket_loops(runtime);
        if (!parts || loops.empty()) return std::unexpected("Server error: the runtime cannot serve sockets");
        auto fd = bind_listener(port, bound);
        NUVREL_CHECK(fd);

        beast::error_code ec;
        tcp::acceptor acceptor(*loops.front());
        acceptor.assign(tcp::v4(), *fd, ec);
        if (ec) {
            ::close(*fd);
            return std::unexpected(fmt::format("Server error: {}", ec.message()));
        }
        base::log::info(kServerTarget, "Local API server started on 127.0.0.1:{}", bound);

        if (!writes_) writes_ = std::make_unique<WriteThreads>();
        server = std::make_shared<Server>(*parts, writes_->io.get_executor(), loops, std::move(acceptor),
                                          ApiContext{std::move(host)}, limits, [this] { finished(); });
        // A replaced sender fires its receiver.
        if (run.shutdown) run.shutdown();
        std::weak_ptr<Server> weak = server;
        run.shutdown = [weak] {
            if (auto s = weak.lock()) s->stop();
        };
        run.close_now = [weak] {
            if (auto s = weak.lock()) s->stop_now();
        };
        run.running = true;
        run.port = bound;
    }
    server->start();
    return StartedServer{false, bound};
}

}  // namespace nuvrel::api
