// Keep-alive authenticated GETs of /api/status (host guard, token layer reading the settings and
// the client registry, the status route, access-log line) against a bare Beast server on the same runtime that
// answers every request with a fixed 200, driven by the same client threads in one run. Prints
// both rates and their ratio; fails below the target.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/server.hpp"
#include "base/runtime_asio.hpp"
#include "bench_result.hpp"
#include "shell/app.hpp"
#include "support/temp_dir.hpp"
#include "vault/clients.hpp"
#include "vault/vault_config.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace nuvrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kTarget = 0.5;
constexpr int kClients = 4;
constexpr int kRounds = 3;
const std::string kToken = "nvrn_" + std::string(64, '7');

using nuvrel::bench::die;

// The peer: reads each request with Beast and answers the same fixed 200, keeping the connection.
asio::awaitable<void> raw_session(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    for (;;) {
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"ok":true})";
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !req.keep_alive()) co_return;
    }
}

asio::awaitable<void> raw_accept(tcp::acceptor& acceptor, asio::io_context& loop) {
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(loop), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto ex = sock.get_executor();
        asio::co_spawn(ex, raw_session(std::move(sock)), asio::detached);
    }
}

// `per_client` keep-alive GETs on each of kClients connections at once; answers requests/s.
double drive(std::uint16_t port, int per_client, unsigned expect_status) {
    std::atomic<int> wrong{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&, c] {
            asio::io_context io;
            beast::tcp_stream stream(io);
            beast::error_code ec;
            stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
            if (ec) {
                ++wrong;
                return;
            }
            http::request<http::empty_body> req{http::verb::get, "/api/status", 11};
            req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
            req.set(http::field::authorization, "Bearer " + kToken);
            req.keep_alive(true);
            beast::flat_buffer buf;
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < per_client; ++i) {
                http::write(stream, req, ec);
                http::response<http::string_body> res;
                if (!ec) http::read(stream, buf, res, ec);
                if (ec || res.result_int() != expect_status) {
                    ++wrong;
                    return;
                }
            }
        });
    const auto t0 = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const std::chrono::duration<double> dt = Clock::now() - t0;
    if (wrong) die(fmt::format("{} client(s) got a wrong reply or lost the connection", wrong.load()));
    return kClients * per_client / dt.count();
}

}  // namespace

int main(int argc, char** argv) {
    const int per_client = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;

    // A vault folder with settings and one Notes client, so no read budget applies.
    testing::TempDir vault("nuvrel-bench-api");
    fs::create_directories(vault.path() / ".securenotes");
    if (!vault::write_config(vault.path(), vault::VaultConfig{})) die("settings not written");
    auto client = vault::new_client_token("Bench", vault::ClientScope::Notes, kToken, {}, std::nullopt);
    if (!vault::save_client_registry(vault.path(), vault::ClientRegistry{1, {client}})) die("registry not written");

    auto app = shell::App::create();
    if (!app.state<vault::VaultState>()->set_vault_path(vault.path())) die("vault state refused the folder");
    auto started = app.state<api::LocalApiState>()->start(shell::make_desktop_host(app), app.runtime(), 0);
    if (!started) die(started.error());
    // The same server with every request handed to the blocking pool, as all were before the
    // strand served the requests that neither block nor wait.
    api::LocalApiState pooled_state;
    api::ServerLimits pooled_limits;
    pooled_limits.every_request_on_pool = true;
    auto pooled = pooled_state.start(shell::make_desktop_host(app), app.runtime(), 0, pooled_limits);
    if (!pooled) die(pooled.error());

    // The peer on the same event loop and its threads.
    auto parts = base::asio_parts(app.runtime());
    if (!parts) die("the runtime serves no sockets");
    tcp::acceptor raw(parts->loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t raw_port = raw.local_endpoint().port();
    asio::co_spawn(parts->loop, raw_accept(raw, parts->loop), asio::detached);

    // Warm both, then alternate and keep each side's best round.
    drive(started->port, 200, 200);
    drive(pooled->port, 200, 200);
    drive(raw_port, 200, 200);
    double ours = 0, reference = 0, peer = 0;
    for (int r = 0; r < kRounds; ++r) {
        ours = std::max(ours, drive(started->port, per_client, 200));
        reference = std::max(reference, drive(pooled->port, per_client, 200));
        peer = std::max(peer, drive(raw_port, per_client, 200));
    }
    asio::post(parts->loop, [&raw] { raw.close(); });
    pooled_state.stop_and_wait(std::chrono::seconds(30));

    const auto log = vault.path() / ".securenotes/internal/access";
    std::size_t logged = 0;
    for (auto& f : fs::directory_iterator(log)) logged += fs::file_size(f.path());
    app.shutdown();

    const double ratio = ours / peer;
    std::printf("keep-alive GET /api/status, %d connections x %d requests, %d rounds (best of each)\n", kClients,
                per_client, kRounds);
    std::printf("ours (guard, token layer, access log; %zu log bytes): %.0f requests/s\n", logged, ours);
    std::printf("ours, every request on the blocking pool: %.0f requests/s\n", reference);
    std::printf("raw Beast, fixed 200: %.0f requests/s\n", peer);
    std::printf("every request on the pool/raw: %.2f\n", reference / peer);
    return nuvrel::bench::print_result("keep-alive GET /api/status / raw Beast", ours, peer, "requests/s", ratio, false,
                                       kTarget)
               ? 0
               : 1;
}
