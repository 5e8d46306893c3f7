#pragma once
// The application handle: the state registry with the twelve managed states, the shared
// runtime, the event sink and the dispatcher. Copies share everything.
#include <chrono>
#include <functional>
#include <memory>

#include "base/runtime.hpp"
#include "commands/api_host.hpp"
#include "commands/dispatcher.hpp"
#include "commands/state_registry.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::shell {

// Registers the twelve managed states in their fixed order.
void register_managed_states(commands::StateRegistry& registry);

class App {
public:
    struct Options {
        std::shared_ptr<base::EventSink> events;  // null: events are dropped
        base::RuntimeOptions runtime;
        std::function<vault::WatcherTiming()> watcher_timing;  // empty: the watchers run on the vault's clock
        std::chrono::milliseconds auto_sync_interval{30'000};  // between two passes of the hosted auto-sync
    };
    static App create(Options options);
    static App create() { return create(Options{}); }

    const std::shared_ptr<commands::StateRegistry>& registry() const noexcept { return parts_->registry; }
    base::Runtime& runtime() const noexcept { return *parts_->runtime; }
    base::EventSink& events() const noexcept { return *parts_->events; }
    commands::Dispatcher& dispatcher() const noexcept { return *parts_->dispatcher; }

    // The registered state of T; a type never registered ends the process.
    template <class T>
    std::shared_ptr<T> state() const {
        return parts_->registry->state<T>();
    }

    const std::shared_ptr<base::EventSink>& events_ptr() const noexcept { return parts_->events; }
    std::weak_ptr<base::Runtime> runtime_ptr() const noexcept { return parts_->runtime; }

    // Stops the local API server (waiting for its drain), then the runtime after its queued
    // tasks; the states stay registered.
    void shutdown() const;

private:
    struct Parts {
        // Before the registry, so states that stop their threads on release still have it.
        std::shared_ptr<base::EventSink> events;
        std::shared_ptr<commands::StateRegistry> registry;
        std::shared_ptr<base::Runtime> runtime;
        std::unique_ptr<commands::Dispatcher> dispatcher;
    };
    std::shared_ptr<Parts> parts_;
};

// The desktop application's host for the local API server and the SSH agent: typed lookups
// in the application's registry, so every host made from the same application gives the
// same instances.
std::shared_ptr<commands::ApiHost> make_desktop_host(const App& app);

// The SSH agent's state, looked up on the application itself.
std::shared_ptr<commands::SshAgentState> ssh_agent_state(const App& app);

// How a host process ends, its managed states left standing: the threads an unlock leaves
// running (its jobs, the lock watchers) are never stopped, so the exit handlers and static
// destructors (the crypto library's cleanup, the logger's) must not run beneath them. Waits for
// the index's queued changes and the checkout flushes, flushes the log and standard streams, and ends with `status`.
[[noreturn]] void end_process(int status);

}  // namespace nuvrel::shell
