/*
 * Finds the table entry for a call's name, runs the bound handler and answers the call's
 * responder. Synchronous commands finish before dispatch_command returns, while asynchronous ones
 * go through a runtime task to the blocking pool. Handlers, registry and event sink sit in a
 * shared Core that running tasks hold as well, so a task may outlive the Dispatcher. The bindings
 * are filled before the Core is built and are only read afterwards.
 */
#include "commands/dispatcher.hpp"

#include <fmt/format.h>

namespace nuvrel::commands {

void Bindings::bind(std::string_view name, Handler handler) {
    const CommandSpec* spec = find_command(name);
    if (!spec) base::fatal_internal_error(fmt::format("binding of unknown command {}", name));
    // The map key is a view, so it is taken from the table entry and not from the caller's `name`,
    // whose text may not live as long. emplace refuses a second handler for the same key and keeps
    // the first.
    if (!handlers_.emplace(spec->name, std::move(handler)).second)
        base::fatal_internal_error(fmt::format("command {} bound twice", name));
}

const Handler* Bindings::find(std::string_view name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
}

std::string not_available_text(std::string_view command) {
    return fmt::format("command {} is not available in this build", command);
}

std::string not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

struct Dispatcher::Core {
    std::shared_ptr<const StateRegistry> registry;
    // Weak: the last task must not be the one to tear the runtime down from its own thread.
    std::weak_ptr<base::Runtime> runtime;
    Bindings bindings;
    std::shared_ptr<base::EventSink> events;

    // Runs on the caller's thread or on a pool thread, without a lock around the handler, so state
    // shared between commands has to guard itself. `inv` must outlive the call because Call keeps
    // references into it.
    void run(const CommandSpec& spec, Invocation& inv) const {
        Outcome out;
        if (const Handler* h = bindings.find(spec.name)) {
            Call call(inv, spec, *registry, *events, runtime);
            try {
                out = (*h)(call);
            } catch (const std::exception& e) {
                // Wrapped libraries should not throw; if one does, the call still gets its answer.
                out = std::unexpected(std::string(e.what()));
            } catch (...) {
                out = std::unexpected(std::string("internal error"));
            }
        } else {
            // The name is in the table but nothing was bound to it, which gets a different text
            // from an unknown name.
            out = std::unexpected(not_available_text(spec.name));
        }
        if (!out && out.error().starts_with(kJsonFailureMark))
            inv.reply->answer(Reply{false, out.error().substr(1)});
        else
            inv.reply->answer(out ? Reply::success(std::move(*out)) : Reply::failure(out.error()));
    }
};

Dispatcher::Dispatcher(std::shared_ptr<const StateRegistry> registry, std::shared_ptr<base::Runtime> runtime,
                       std::shared_ptr<base::EventSink> events)
    : Dispatcher(
          std::move(registry), std::move(runtime),
          [] {
              Bindings b;
              register_all_commands(b);
              return b;
          }(),
          std::move(events)) {}

// The Core keeps the runtime weakly, so somebody else must own it; once the last owner lets go,
// asynchronous commands are answered with "runtime stopped".
Dispatcher::Dispatcher(std::shared_ptr<const StateRegistry> registry, std::shared_ptr<base::Runtime> runtime,
                       Bindings bindings, std::shared_ptr<base::EventSink> events)
    : core_(std::make_shared<Core>(Core{std::move(registry), std::move(runtime), std::move(bindings),
                                        events ? std::move(events) : base::null_event_sink()})) {}

bool Dispatcher::dispatch_command(Invocation inv) {
    const CommandSpec* spec = find_command(inv.command);
    if (!spec) return false;
    // Later code answers through the pointer without testing it, so a call without a responder
    // gets one here.
    if (!inv.reply) inv.reply = std::make_shared<Responder>(nullptr);
    if (spec->mode == Mode::Sync) {
        core_->run(*spec, inv);
        return true;
    }
    // The task owns the call from here; handler bodies do file and crypto work, so they run on
    // the blocking pool rather than the event loop's threads.
    auto owned = std::make_shared<Invocation>(std::move(inv));
    auto core = core_;
    auto runtime = core->runtime.lock();
    if (!runtime) {
        // The result is still true, since the name was known and the call has its answer; false
        // would make invoke answer it again as not found.
        owned->reply->answer(Reply::failure("runtime stopped"));
        return true;
    }
    // The runtime is locked again inside the task because it may have stopped since the check
    // above.
    runtime->spawn([core, spec, owned] {
        if (auto rt = core->runtime.lock())
            rt->spawn_blocking([core, spec, owned] { core->run(*spec, *owned); });
        else
            owned->reply->answer(Reply::failure("runtime stopped"));
    });
    return true;
}

void Dispatcher::invoke(Invocation inv) {
    // The responder and the name are kept before `inv` is moved away, as both are needed when the
    // name turns out to be unknown.
    auto reply = inv.reply ? inv.reply : std::make_shared<Responder>(nullptr);
    inv.reply = reply;
    std::string name = inv.command;
    if (!dispatch_command(std::move(inv))) reply->answer(Reply::failure(not_found_text(name)));
}

bool Dispatcher::is_bound(std::string_view name) const {
    return core_->bindings.find(name) != nullptr;
}

}  // namespace nuvrel::commands
