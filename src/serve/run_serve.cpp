/*
 * Runs the server on the calling thread, from its checks to the final commit. Policy, client
 * registry, passphrase and key come first, so an error there ends the run before anything listens.
 * Then the vault state is filled, index and history are opened, and the API server and, if asked
 * for, the SSH agent are started. A signal reaches Stopper, which stops both and ends the loop
 * once the API server has drained; index queues and pending git work are finished after that.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>

#include "api/server.hpp"
#include "base/log.hpp"
#include "base/runtime_asio.hpp"
#include "base/utf8.hpp"
#include "crypto/key_files.hpp"
#include "history/git_state.hpp"
#include "search/maintenance.hpp"
#include "serve/key_file.hpp"
#include "serve/serve.hpp"
#include "ssh_agent/server.hpp"
#include "ssh_agent/signing.hpp"
#include "vault/clients.hpp"
#include "vault/folders.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::serve {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Fail = std::unexpected<std::string>;
constexpr std::string_view kServeTarget = "nuvrel_lib::serve";
constexpr auto kDrainLimit = std::chrono::seconds(10);

std::string shown(const fs::path& p) {
    return base::utf8::lossy(p.native());
}

// Text and line feed go out in one call, so that output of another thread cannot come between
// them.
void to_stderr(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// No log sink is installed in this mode, so the warnings go to standard error as well.
void warn(const std::string& message) {
    base::log::warn(kServeTarget, "{}", message);
    to_stderr(message);
}

// Looks at every byte even after a difference, so the time taken does not tell where two texts of
// equal length part.
bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Until the server has drained: the first signal starts the drain, a second closes what is open.
struct Stopper {
    // The references are to objects of run_serve that outlive this one. Waiting handlers hold
    // `this`, so it must stay in place until the loop has ended.
    asio::signal_set& signals;
    asio::steady_timer poll;
    api::LocalApiState& api;
    ssh_agent::SshAgentState& ssh;
    base::Runtime& runtime;
    // 0 while serving, 1 while draining, more once open connections are to be closed.
    int seen = 0;

    void on_signal(const boost::system::error_code& ec) {
        // watch cancels the signal wait when the drain is over; that must not count as another
        // signal.
        if (ec == asio::error::operation_aborted) return;
        // Any other error counts as a signal too, so the server stops instead of running on with
        // no way to end it.
        ++seen;
        if (seen == 1) {
            api.request_stop();
            ssh_agent::shutdown_ssh_agent(ssh);
            watch();
        } else {
            api.request_close_now();
        }
        // One wait delivers one signal, so it is set up again for the next. After an error it is
        // not, as the wait could fail again at once.
        if (!ec) signals.async_wait([this](const boost::system::error_code& e, int) { on_signal(e); });
    }
    void watch() {
        if (!api.is_running()) {
            boost::system::error_code ignored;
            signals.cancel(ignored);
            base::stop_loop(runtime);
            return;
        }
        // Looks again every 20 ms on the loop itself, which leaves the thread free to finish open
        // requests meanwhile.
        poll.expires_after(std::chrono::milliseconds(20));
        poll.async_wait([this](const boost::system::error_code& e) {
            if (!e) watch();
        });
    }
};

}  // namespace

std::expected<void, std::string> run_serve(const fs::path& vault_dir, const fs::path& key_file,
                                           const fs::path& policy_path, std::uint16_t port, bool with_agent) {
    auto rules = load_serve_policy(policy_path);
    if (!rules) return Fail(rules.error());
    auto registry = vault::load_client_registry(vault_dir);
    if (!registry) return Fail(registry.error().to_string());
    // Counts in the registry as read at start, for the check below only; the host reads it afresh
    // for later requests. A registered client with the agent's fixed name gives 2, and a rule by
    // that name then ends the start.
    auto carriers = [&](std::string_view name) {
        std::size_t n = name == ssh_agent::kAgentClientName ? 1 : 0;
        for (const auto& c : registry->clients)
            if (c.name == name) ++n;
        return n;
    };
    if (auto ok = check_rule_names(*rules, carriers); !ok) return Fail(ok.error());
    if (rules->empty())
        warn(fmt::format("[serve] policy {} has no rules: every request will be refused", shown(policy_path)));

    if (auto ok = vault::check_vault_dir(vault_dir); !ok) return Fail(ok.error().to_string());
    std::optional<base::SecretBytes> key;
    {
        // The block ends the passphrase's life as soon as the key has been read.
        auto passphrase = read_serve_passphrase();
        if (!passphrase) return Fail(passphrase.error());
        auto k = crypto::read_vault_key_file(passphrase->view(), key_file);
        if (!k) return Fail(fmt::format("cannot unlock {} with {}", shown(key_file), kPassphraseVar));
        key.emplace(std::move(*k));
    }
    // Whoever can read the key file holds the vault once the passphrase leaks too.
    if (struct stat st{}; ::stat(key_file.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        warn(fmt::format("[serve] key file {} can be read by other users (mode {:04o}); restrict it with chmod 600 {}",
                         shown(key_file), st.st_mode & 07777, shown(key_file)));
    // A key file may open and still belong to another vault. The verifier derived from its key
    // shows this before the key is put to use, provided the config holds one.
    const auto cfg = vault::read_config(vault_dir);
    if (cfg.master_key_verify &&
        !same_text(crypto::vault_key_verifier(std::span<const std::uint8_t>(*key)), *cfg.master_key_verify))
        return Fail(fmt::format("{} does not unlock the vault at {}", shown(key_file), shown(vault_dir)));

    auto vault_state = std::make_shared<vault::VaultState>();
    if (auto ok = vault_state->set_master_key(std::move(*key)); !ok) return Fail(ok.error().to_string());
    key.reset();
    if (auto ok = vault_state->set_vault_path(vault_dir); !ok) return Fail(ok.error().to_string());

    std::shared_ptr<base::Runtime> runtime;
    try {
        // The loop has no thread of its own: it runs when this thread calls run_loop_here.
        runtime = base::make_runtime({.loop_threads = 1, .blocking_threads = 4, .caller_runs_loop = true});
    } catch (const std::exception& e) {
        return Fail(fmt::format("cannot start the async runtime: {}", e.what()));
    }
    auto git = std::make_shared<history::GitState>();
    auto agent_state = std::make_shared<ssh_agent::SshAgentState>();
    auto host = make_headless_host(runtime, std::move(*rules), vault_state, git, agent_state);
    // A failed index is no reason to stop: the server goes on with a warning, and the catch-up
    // below is left out.
    const auto index = search::init_search_index(vault_dir, *host->search_state());
    if (!index) warn(fmt::format("[serve] search index unavailable: {}", index.error().to_string()));
    history::open_git_history(vault_dir, *git);
    // After the history's open, which may put back files a killed sync checkout left.
    if (index) search::start_index_catch_up(vault_dir, *host->search_state());

    // serve_main, on the loop of this thread.
    api::LocalApiState api_state;
    api::ServerLimits limits;
    limits.drain_time = kDrainLimit;
    auto started = api_state.start(host, *runtime, port, limits);
    if (!started) {
        // The loop has not run yet, so there is nothing to drain.
        runtime->shutdown();
        return Fail(started.error());
    }
    auto parts = base::asio_parts(*runtime);
    asio::signal_set signals(parts->loop);
    boost::system::error_code sig_ec;
    // From here on a signal no longer ends the process. One that comes before the wait is set up
    // is queued by the set and delivered then.
    signals.add(SIGINT, sig_ec);
    if (!sig_ec) signals.add(SIGTERM, sig_ec);
    Stopper stopper{signals, asio::steady_timer(parts->loop), api_state, *agent_state, *runtime};

    // Drains as after a first signal, for the cases where no signal wait is set up. The loop must
    // run here, since the server's remaining work and the polling timer depend on it.
    auto end_loop = [&] {
        stopper.seen = 1;
        api_state.request_stop();
        ssh_agent::shutdown_ssh_agent(*agent_state);
        stopper.watch();
        base::run_loop_here(*runtime);
    };
    if (with_agent) {
        auto agent = ssh_agent::launch_ssh_agent(agent_state, host, *runtime);
        // The API server is already listening, so it is drained before the error is returned.
        if (!agent) {
            end_loop();
            runtime->shutdown();
            return Fail(agent.error());
        }
        to_stderr(fmt::format("nuvrel serve: SSH agent on {}", *agent));
    }
    to_stderr(fmt::format("nuvrel serve: vault {} on http://127.0.0.1:{} (policy {}), Ctrl-C to stop", shown(vault_dir),
                          started->port, shown(policy_path)));
    if (sig_ec) {
        // Nothing can tell this process to stop: it stops now, as after a signal.
        end_loop();
    } else {
        signals.async_wait([&](const boost::system::error_code& e, int) { stopper.on_signal(e); });
        base::run_loop_here(*runtime);
    }
    // The order matters: once the runtime is shut down and the index queues are done, the last
    // commit can take in what the final requests changed.
    runtime->shutdown();
    search::wait_for_index_queues();

    auto commit = history::flush_git_batch(*git);
    if (!commit) {
        // Logged without warn, since the returned error already carries the message to the caller.
        const std::string text = commit.error().display();
        base::log::warn(kServeTarget, "[serve] final commit failed: {}", text);
        return Fail(fmt::format("final commit failed: {}", text));
    }
    return {};
}

}  // namespace nuvrel::serve
