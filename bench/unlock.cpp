// Unlocking a vault of 10,000 pages through the desktop command (key file, search and history
// opened, the settings walks; the group key follows on a worker) against one direct libargon2
// derivation with the same parameters, measured in one run. Prints both times and their ratio;
// fails above 1.15.
#include <argon2.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "bench_result.hpp"
#include "command_calls.hpp"
#include "commands/json_value.hpp"
#include "crypto/key_files.hpp"
#include "host_call.hpp"
#include "pages/page.hpp"
#include "pages/secret.hpp"
#include "search/engine.hpp"
#include "search/maintenance.hpp"
#include "shell/app.hpp"
#include "shell/command_thread.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault_state.hpp"

namespace fs = std::filesystem;
using namespace nuvrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPages = 10'000;
constexpr double kLimit = 1.15;
const std::string kPassword = "correct horse battery staple";

using nuvrel::bench::ms_since;

using nuvrel::bench::median;

using nuvrel::bench::die;

using nuvrel::bench::call;

// Pages in twenty folders, in the index and in the history, as a vault in use has them.
void fill_vault(const fs::path& vault) {
    std::vector<search::SearchDocument> docs;
    docs.reserve(kPages);
    for (int i = 0; i < kPages; ++i) {
        pages::Page p;
        p.meta.id = fmt::format("bench-{:05}", i);
        p.meta.title = fmt::format("Page {} of the bench", i);
        p.meta.created_at = base::UtcDateTime::from_unix(1'700'000'000 + i);
        p.meta.updated_at = p.meta.created_at;
        p.meta.folder = fmt::format("folder{}", i % 20);
        for (int w = 0; w < 60; ++w) p.content += fmt::format("word{} ", (i * 31 + w * 7) % 5000);
        p.path = fmt::format("{}/page-{:05}.md", p.meta.folder, i);
        auto text = pages::render_page_text(p.meta, p.content);
        if (!text) die(text.error().to_string());
        fs::create_directories((vault / p.path).parent_path());
        std::ofstream(vault / p.path, std::ios::binary) << *text;
        docs.push_back(pages::build_search_document(p));
    }
    auto index = search::open_search_index(search::search_index_dir(vault));
    if (!index) die(index.error().to_string());
    if (auto r = search::replace_all_search_documents(*index, docs); !r) die(r.error().to_string());
    const std::string q = testing::shell_quote(vault.string());
    if (testing::run_command("git -C " + q + " add -A && git -C " + q +
                             " -c user.name=bench -c user.email=bench@localhost commit -qm pages >/dev/null 2>&1")
            .exit_code != 0)
        die("git commit of the pages failed");
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    testing::TempDir home("nuvrel-bench-unlock-home");
    nuvrel::bench::use_home(home.path());
    testing::TempDir root("nuvrel-bench-unlock");
    const fs::path vault = root.path() / "vault";
    const nlohmann::json open_args = {{"password", kPassword}, {"vaultDir", vault.string()}};

    auto app = shell::App::create();
    std::vector<double> ours, peer, ratios, floor_ratios, with_group;
    {
        shell::CommandHost host(app);
        call(host, "create_vault", open_args);
        call(host, "key_lock_vault", nlohmann::json::object());
        fill_vault(vault);

        auto key_file = base::read_file(vault / ".securenotes" / "vault.key");
        if (!key_file || key_file->size() < 1 + crypto::kSaltLen) die("vault.key unreadable");
        const auto* salt = reinterpret_cast<const std::uint8_t*>(key_file->data()) + 1;

        auto vault_state = app.state<vault::VaultState>();
        // The reply comes before the group key: its worker is waited for before the next
        // measurement, so it never runs beside one, and that time is shown too.
        auto unlock = [&] {
            auto t = Clock::now();
            call(host, "unlock_vault", open_args);
            double ms = ms_since(t);
            if (!vault_state->get_group_key()) die("no group key after the unlock");
            with_group.push_back(ms_since(t));
            call(host, "key_lock_vault", nlohmann::json::object());
            return ms;
        };
        // The peer runs on a thread of its own, as the command does: on the main thread, whose heap
        // the vault's generation grew, the library would be handed memory touched already.
        auto raw = [&] {
            std::uint8_t out[32];
            if (argon2id_hash_raw(crypto::kArgonPasses, crypto::kArgonMemoryKiB, crypto::kArgonLanes, kPassword.data(),
                                  kPassword.size(), salt, crypto::kSaltLen, out, sizeof out) != ARGON2_OK)
                die("argon2id_hash_raw failed");
        };
        auto derive = [&] {
            auto t = Clock::now();
            std::thread(raw).join();
            return ms_since(t);
        };
        // Two raw derivations at once: how close to one this machine's free cores allow any unlock to come.
        auto derive_two = [&] {
            auto t = Clock::now();
            std::thread a(raw), b(raw);
            a.join();
            b.join();
            return ms_since(t);
        };

        // The first open's catch-up takes the pages' stamps into the index, as a vault in use has
        // them; every later one finds nothing to read again.
        call(host, "unlock_vault", open_args);
        app.state<search::SearchState>()->wait_caught_up();
        call(host, "key_lock_vault", nlohmann::json::object());
        unlock();
        derive();
        for (int i = 0; i < rounds; ++i) {
            // The last unlock's housekeeping (rotation scan, trash purge) answers no call: let it end
            // rather than run beside this round's two derivations.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            // Each pair gives one ratio.
            const auto [o, p] = nuvrel::bench::alternated(i, unlock, derive);
            ours.push_back(o);
            peer.push_back(p);
            ratios.push_back(o / p);
            floor_ratios.push_back(derive_two() / p);
        }
    }
    app.shutdown();

    const double ratio = median(ratios);
    std::printf("unlock of a vault of %d pages (Argon2id %u KiB, %u passes, %u lanes), %d rounds, medians\n", kPages,
                crypto::kArgonMemoryKiB, crypto::kArgonPasses, crypto::kArgonLanes, rounds);
    std::printf("  ours (unlock_vault):      %8.2f ms wall\n", median(ours));
    std::printf("  ours until the group key is there: %8.2f ms wall\n", median(with_group));
    std::printf("  peer (argon2id_hash_raw): %8.2f ms wall\n", median(peer));
    std::printf("  two raw derivations at once / one: %.3f (this machine's floor for the ratio)\n",
                median(floor_ratios));
    return nuvrel::bench::print_result("unlock, wall (median of pairs) / argon2id_hash_raw", median(ours), median(peer),
                                       "ms", ratio, true, kLimit)
               ? 0
               : 1;
}
