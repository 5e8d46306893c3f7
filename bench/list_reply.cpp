// list_pages as the front end receives it (the command host, the dispatcher, the reply text and
// its {"ok","value"} wrapping) against list_vault_pages on the same open vault of 10,000 pages,
// in the same run and on the same blocking pool the command runs on: a thread whose heap is
// warm from other work lists faster, which is shown too but not what the reply costs. Prints
// both medians and their ratio (target: at most 1.5); the same at 1,000 pages for information,
// and at 50,000 given --large (writing that vault takes minutes).
//
//   bench_list_reply [rounds] [--large]
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "bench_result.hpp"
#include "page_vault.hpp"
#include "pages/listing.hpp"
#include "shell/app.hpp"
#include "shell/command_thread.hpp"
#include "shell/ipc.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault_state.hpp"

namespace fs = std::filesystem;
using namespace nuvrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPages = 10'000;
constexpr double kTarget = 1.5;

using nuvrel::bench::ms_since;

using nuvrel::bench::median;

using nuvrel::bench::die;

struct Timing {
    double ours = 0, peer = 0, ratio = 0;
    double main_thread = 0;  // the listing on the bench's own thread
    std::size_t reply_bytes = 0;
};

// Alternates the two sides so drift hits both alike; each pair gives one ratio.
Timing measure(shell::CommandHost& host, base::Runtime& runtime, const fs::path& vault, int pages, int rounds) {
    std::size_t bytes = 0;
    auto ours = [&] {
        auto t = Clock::now();
        auto reply = host.call_and_wait("list_pages", commands::Arguments());
        if (!reply.ok) die("list_pages: " + reply.json);
        const std::string text = shell::ipc_reply_text(std::move(reply));
        const double ms = ms_since(t);
        bytes = text.size();
        return ms;
    };
    auto list_here = [&] {
        auto t = Clock::now();
        const auto listed = pages::list_vault_pages(vault);
        const double ms = ms_since(t);
        if (listed.size() != static_cast<std::size_t>(pages)) die(fmt::format("listed {} pages", listed.size()));
        return ms;
    };
    auto peer = [&] {
        std::promise<double> done;
        runtime.spawn_blocking([&] { done.set_value(list_here()); });
        return done.get_future().get();
    };
    ours();  // warms the page cache and the heap for both sides
    peer();
    list_here();
    std::vector<double> o, p, r, main_thread;
    for (int i = 0; i < rounds; ++i) {
        const auto [a, b] = bench::alternated(i, ours, peer);
        o.push_back(a);
        p.push_back(b);
        r.push_back(a / b);
        main_thread.push_back(list_here());
    }
    return {median(o), median(p), median(r), median(main_thread), bytes};
}

Timing run_at(const shell::App& app, shell::CommandHost& host, int pages, int rounds) {
    testing::TempDir root("nuvrel-bench-list-reply");
    const fs::path vault = root.path() / "vault";
    bench::make_page_vault(vault, pages);
    auto state = app.state<vault::VaultState>();
    auto random = base::random_array<32>();
    if (!random) die("no random key");
    if (!state->set_vault_path(vault) || !state->set_master_key(base::SecretBytes(random->begin(), random->end())))
        die("the vault state refused the folder");
    return measure(host, app.runtime(), vault, pages, rounds);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9;
    bool large_too = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--large")
            large_too = true;
        else
            rounds = std::max(1, std::atoi(argv[i]));
    }
    testing::TempDir home("nuvrel-bench-list-reply-home");
    // The last-vault note and the keychain stay out of the user's own.
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");

    auto app = shell::App::create();
    Timing main_row, small;
    std::optional<Timing> large;
    {
        shell::CommandHost host(app);
        small = run_at(app, host, 1'000, rounds);
        main_row = run_at(app, host, kPages, rounds);
        if (large_too) large = run_at(app, host, 50'000, std::max(1, rounds / 3));
    }
    app.shutdown();

    std::vector<std::pair<int, Timing>> rows{{1'000, small}, {kPages, main_row}};
    if (large) rows.emplace_back(50'000, *large);
    for (const auto& [n, t] : rows)
        std::printf(
            "%6d pages: list_pages %8.1f ms, list_vault_pages %8.1f ms on the pool (%.2f per pair), %8.1f ms on the "
            "main thread; reply %zu bytes\n",
            n, t.ours, t.peer, t.ratio, t.main_thread, t.reply_bytes);
    return bench::print_result("list_pages through the dispatcher / in-process listing, 10,000 pages", main_row.ours,
                               main_row.peer, "ms", main_row.ratio, true, kTarget)
               ? 0
               : 1;
}
