// HTTP on 127.0.0.1 only, one thread per connection:
//   GET  anything      the embedded front end, with its policy, as the window's scheme serves it
//   POST /__ipc        {"cmd","args"} -> {"ok","value"}, through the real dispatcher
//   GET  /__events     the back end's events as server-sent events, {"event","payload"} each
//   POST /__emit       {"event","payload"}: sends an event as the back end would (checks only)
// The three need the run's token (header X-Nuvrel-Token, or token= for the stream), a Host that
// names this listener and no Origin but this listener's; anything else is 403 with no body.
#include "devhost/serve.hpp"

#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_text.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "commands/json_value.hpp"
#include "devhost/builtins.hpp"
#include "devhost/test_timing.hpp"
#include "history/git_state.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/command_thread.hpp"
#include "shell/event_log.hpp"
#include "shell/ipc.hpp"
#include "vault/init.hpp"

namespace nuvrel::devhost {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Every open event stream gets each event; the optional file gets them too.
class StreamHub final : public base::EventSink {
public:
    // One reader's mailbox: emit() fills the queue and stream_events() drains it, both under this
    // mutex. Shared ownership keeps it alive for its connection thread after close() has dropped
    // it from the hub.
    struct Stream {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::string> queue;
        bool closed = false;
    };

    explicit StreamHub(std::shared_ptr<base::EventSink> file) : file_(std::move(file)) {}

    std::shared_ptr<Stream> open() {
        auto s = std::make_shared<Stream>();
        std::lock_guard lock(mutex_);
        streams_.push_back(s);
        return s;
    }
    void close(const std::shared_ptr<Stream>& s) {
        std::lock_guard lock(mutex_);
        std::erase(streams_, s);
    }

    void emit(std::string_view event, std::string_view payload_json) override {
        if (file_) file_->emit(event, payload_json);
        // The name is encoded as JSON here, but the payload is pasted in as it stands, so callers
        // must pass JSON text. Event x with an empty payload becomes {"event":"x","payload":null}.
        std::string data = "{\"event\":" + nlohmann::json(std::string(event)).dump() +
                           ",\"payload\":" + std::string(payload_json.empty() ? "null" : payload_json) + "}";
        // Locks are taken hub first, then stream. stream_events() releases its stream's lock
        // before it calls close(), so the two orders never cross.
        std::lock_guard lock(mutex_);
        for (auto& s : streams_) {
            std::lock_guard sl(s->mutex);
            s->queue.push_back(data);
            s->wake.notify_all();
        }
    }

private:
    std::shared_ptr<base::EventSink> file_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Stream>> streams_;
};

struct Server {
    unsigned short port = 0;
    std::string token;
    std::shared_ptr<StreamHub> hub;
    std::unique_ptr<shell::CommandHost> host;

    bool names_listener(std::string_view v, std::string_view scheme) const {
        for (const char* h : {"127.0.0.1", "localhost"})
            if (v == std::string(scheme) + h + ":" + std::to_string(port)) return true;
        return false;
    }
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Returns the first value of the key as raw text, without percent-decoding. In
// /__events?tokens=1&token=ab the key token skips tokens=1, because the character after the key
// must be an equals sign, and yields ab. A missing key and an empty value both give an empty
// string.
std::string query_value(std::string_view target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        auto part = rest.substr(0, amp);
        if (part.size() > key.size() && part.substr(0, key.size()) == key && part[key.size()] == '=')
            return std::string(part.substr(key.size() + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

// Host, Origin and token of the three routes.
bool allowed(const Server& s, const Request& req, bool token_in_query) {
    if (!s.names_listener(std::string_view(req[http::field::host]), "")) return false;
    // An absent Origin passes, since clients other than browsers send none; one that is present
    // has to match. An absent Host reads as empty and was refused above.
    if (req.find(http::field::origin) != req.end() &&
        !s.names_listener(std::string_view(req[http::field::origin]), "http://"))
        return false;
    std::string presented(req["X-Nuvrel-Token"]);
    // A browser's EventSource cannot set request headers, so the stream alone may carry its token
    // in the query. The header wins when both are given.
    if (presented.empty() && token_in_query) presented = query_value(std::string_view(req.target()), "token");
    return !presented.empty() && base::ct_equal(presented, s.token);
}

Response plain(const Request& req, http::status st, std::string body = {}, std::string type = {}) {
    Response r{st, req.version()};
    if (!type.empty()) r.set(http::field::content_type, type);
    r.body() = std::move(body);
    // Keep-alive follows the request, and serve_connection() reads it back to decide whether to
    // loop. prepare_payload() derives the length header from the body, so it comes after the body
    // is set.
    r.keep_alive(req.keep_alive());
    r.prepare_payload();
    return r;
}

// A message that does not parse, a built-in command and a dispatched one all end in the same reply
// shape with status 200, so a command's failure shows in the JSON and not in the HTTP status. A
// dispatched command blocks this connection's thread until its reply is there.
Response handle_ipc(Server& s, const Request& req) {
    auto parsed = shell::parse_ipc_message(req.body());
    commands::Reply reply;
    if (!parsed) {
        reply = commands::Reply::failure(parsed.error());
    } else if (shell::is_builtin_command(parsed->cmd)) {
        reply = shell::answer_builtin(parsed->cmd, parsed->args, builtin_services());
    } else {
        reply = s.host->call_and_wait(parsed->cmd, std::move(parsed->args));
    }
    return plain(req, http::status::ok, shell::ipc_reply_text(std::move(reply)), "application/json");
}

Response handle_emit(Server& s, const Request& req) {
    // With exceptions turned off, a malformed body comes back as a discarded value and gets a 400;
    // a throw here would leave the connection's thread and end the process.
    auto j = nlohmann::json::parse(req.body(), nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("event") || !j["event"].is_string())
        return plain(req, http::status::bad_request, "expected {\"event\",\"payload\"}", "text/plain");
    auto payload = j.contains("payload") ? j["payload"] : nlohmann::json(nullptr);
    s.hub->emit(j["event"].get<std::string>(), payload.dump());
    return plain(req, http::status::ok, "null", "application/json");
}

Response handle_asset(const Request& req) {
    if (req.method() != http::verb::get && req.method() != http::verb::head)
        return plain(req, http::status::method_not_allowed);
    std::string_view target(req.target());
    // The start address printed by run_serve() carries ?token=, so the query has to be cut off
    // before the lookup: /?token=ab is looked up as /.
    auto path = target.substr(0, target.find_first_of("?#"));
    auto asset = shell::serve_asset(path.empty() ? "/" : path);
    if (!asset) return plain(req, http::status::not_found);
    Response r = plain(req, http::status::ok, std::move(asset->body), asset->content_type);
    if (asset->policy) r.set("Content-Security-Policy", *asset->policy);
    return r;
}

// Holds the connection open and writes each event until the peer goes away.
void stream_events(Server& s, tcp::socket& sock, const Request& req) {
    // Registered before the head is written, so an event emitted once the peer has seen the head
    // is already queued for it.
    auto stream = s.hub->open();
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n"
        ": open\n\n";
    beast::error_code ec;
    asio::write(sock, asio::buffer(head), ec);
    while (!ec) {
        std::string data;
        {
            // The lock covers only the wait and the pop. The write below runs without it, so a
            // slow peer holds up its own thread and not emit().
            std::unique_lock lock(stream->mutex);
            stream->wake.wait_for(lock, std::chrono::seconds(15), [&] { return !stream->queue.empty(); });
            if (stream->queue.empty()) {
                data = ": keep-alive\n\n";  // finds a peer that has gone
            } else {
                data = "data: " + stream->queue.front() + "\n\n";
                stream->queue.pop_front();
            }
        }
        asio::write(sock, asio::buffer(data), ec);
    }
    s.hub->close(stream);
}

void serve_connection(Server& s, tcp::socket sock) {
    // Kept across requests, because a read may take in the first bytes of the next request on the
    // same connection. The parser, in contrast, serves one message and is made anew each time.
    beast::flat_buffer buf;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(shell::kMaxIpcMessageBytes);
        beast::error_code ec;
        http::read(sock, buf, parser, ec);
        if (ec == http::error::body_limit) {
            // Parsing stopped partway, so there is no request to answer from and a blank HTTP/1.1
            // one stands in. The rest of the body is still unread on the socket and would be taken
            // for the next request, hence the close.
            Request dummy;
            dummy.version(11);
            auto r = plain(dummy, http::status::payload_too_large,
                           shell::ipc_reply_text(commands::Reply::failure("request too large")), "application/json");
            r.keep_alive(false);
            http::write(sock, r, ec);
            return;
        }
        if (ec) return;
        Request req = parser.release();
        std::string_view target(req.target());
        auto path = target.substr(0, target.find('?'));
        Response res;
        // Another method on this path falls through to handle_asset(), which answers a POST with
        // 405. Once streaming starts, the connection belongs to stream_events() and is not used
        // for further requests.
        if (path == "/__events" && req.method() == http::verb::get) {
            if (!allowed(s, req, true)) {
                res = plain(req, http::status::forbidden);
            } else {
                stream_events(s, sock, req);
                return;
            }
        } else if (path == "/__ipc" || path == "/__emit") {
            // Access is checked before the method, so a caller without the token gets 403 whatever
            // method it tries.
            if (!allowed(s, req, false)) {
                res = plain(req, http::status::forbidden);
            } else if (req.method() != http::verb::post) {
                res = plain(req, http::status::method_not_allowed);
            } else {
                res = path == "/__ipc" ? handle_ipc(s, req) : handle_emit(s, req);
            }
        } else {
            res = handle_asset(req);
        }
        http::write(sock, res, ec);
        if (ec || !res.keep_alive()) return;
    }
}

std::string make_token() {
    // An empty string stands for a failed random source; run_serve() refuses to start with it.
    return base::random_hex<16>().value_or(std::string());
}

}  // namespace

int run_serve(int argc, char** argv) {
    std::optional<int> port;
    std::optional<std::string> vault, password, events;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        // Every option takes a value, so it is fetched, and i moved past it, before the name is
        // looked at. An option at the very end without a value is a usage error.
        std::optional<std::string> v = value();
        if (!v) return 2;
        if (a == "--port") {
            try {
                port = std::stoi(*v);
            } catch (...) {
                return 2;
            }
        } else if (a == "--vault") {
            vault = v;
        } else if (a == "--password") {
            password = v;
        } else if (a == "--events") {
            events = v;
        } else {
            return 2;
        }
    }
    // Port 0 is accepted and lets the system choose a free port. The vault and its password have
    // to be given together or not at all.
    if (!port || *port < 0 || *port > 65535 || vault.has_value() != password.has_value()) {
        std::fputs("usage: nuvrel-devhost serve --port P [--vault DIR --password PW] [--events FILE]\n", stderr);
        return 2;
    }

    // Ends only by a signal; the history is committed first.
    sigset_t stop;
    // Blocked before this function starts any thread, because new threads inherit the mask. A
    // thread with these signals unblocked could take one by its default action and end the process
    // before the sigwait() below sees it.
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::shared_ptr<base::EventSink> file;
    if (events) {
        auto f = shell::open_event_log(*events);
        if (!f) {
            std::fprintf(stderr, "cannot open events file %s: %s\n", events->c_str(), f.error().c_str());
            return 2;
        }
        file = *f;
    }
    auto hub = std::make_shared<StreamHub>(file);
    shell::App::Options o;
    o.events = hub;
    o.watcher_timing = watcher_timing_from_environment();
    o.auto_sync_interval = auto_sync_interval_from_environment();
    auto app = shell::App::create(std::move(o));
    // Never deleted, because the detached accept and connection threads use the raw pointer until
    // the process ends. The port stays 0 until the listener is bound.
    auto* server = new Server{0, make_token(), hub, std::make_unique<shell::CommandHost>(app)};
    if (server->token.empty()) {
        std::fputs("no random source for the token\n", stderr);
        return 1;
    }

    if (vault) {
        // A creation cut short is finished by creating again, not opened.
        const std::filesystem::path dir(*vault);
        bool exists =
            std::filesystem::exists(dir / ".securenotes" / "config.json") && !nuvrel::vault::creation_unfinished(dir);
        nlohmann::json j = {{"password", *password}, {"vaultDir", *vault}};
        auto a = commands::Arguments::from_json_text(base::json::compact(j));
        // Runs before the listener opens, so the first request already finds the vault unlocked or
        // created.
        auto r = server->host->call_and_wait(exists ? "unlock_vault" : "create_vault", std::move(*a));
        if (!r.ok) {
            std::cout << r.json << std::endl;
            return 1;
        }
    }

    // Never run: accepts, reads and writes are all blocking calls, and the context only has to
    // exist for the acceptor and its sockets.
    asio::io_context io;
    tcp::acceptor acceptor(io);
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(*port));
    // Each step runs only if the ones before it succeeded, so ec keeps the first error. Address
    // reuse has to be set between open and bind; it lets a restart take the port while old
    // connections still linger on it.
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d: %s\n", *port, ec.message().c_str());
        shell::end_process(1);
    }
    // Read back from the socket, since with --port 0 only the system knows the number. It must be
    // set before the accept thread starts, as names_listener() reads it without a lock. The
    // printed line is flushed at once, so a script reading the pipe learns port and token.
    server->port = acceptor.local_endpoint().port();
    std::cout << "http://127.0.0.1:" << server->port << "/?token=" << server->token << std::endl;

    // The acceptor is captured by reference; that holds because this stack frame stays in
    // sigwait() below while the thread runs.
    std::thread([server, &acceptor] {
        for (;;) {
            beast::error_code aec;
            tcp::socket sock = acceptor.accept(aec);
            if (aec) continue;
            std::thread([server, s = std::move(sock)]() mutable { serve_connection(*server, std::move(s)); }).detach();
        }
    }).detach();

    int sig = 0;
    sigwait(&stop, &sig);
    // The pending change only: the git_commit command would also take in what is on disk unrecorded.
    (void)history::flush_git_batch(*app.state<history::GitState>());
    shell::end_process(0);
}

}  // namespace nuvrel::devhost
