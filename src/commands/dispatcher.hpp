#pragma once
// Routes each front-end call by its exact name to the handler of the command table.
// Synchronous commands run on the calling thread; asynchronous ones as runtime tasks.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/runtime.hpp"
#include "commands/call.hpp"
#include "commands/command_table.hpp"
#include "commands/invocation.hpp"
#include "commands/state_registry.hpp"

namespace nuvrel::commands {

// The handlers bound so far, by command name. Binding a name outside the table, or binding
// a name twice, is a fault of the build and ends the process.
class Bindings {
public:
    void bind(std::string_view name, Handler handler);
    const Handler* find(std::string_view name) const;

private:
    std::unordered_map<std::string_view, Handler> handlers_;
};

// Binds every handler that this build carries (one registration function per area).
void register_all_commands(Bindings& b);

// The reason an entry without a handler answers.
std::string not_available_text(std::string_view command);

class Dispatcher {
public:
    // Uses the handlers of register_all_commands; events are dropped unless a sink is given.
    Dispatcher(std::shared_ptr<const StateRegistry> registry, std::shared_ptr<base::Runtime> runtime,
               std::shared_ptr<base::EventSink> events = nullptr);
    Dispatcher(std::shared_ptr<const StateRegistry> registry, std::shared_ptr<base::Runtime> runtime, Bindings bindings,
               std::shared_ptr<base::EventSink> events = nullptr);

    // True when the name is in the table: the call has been answered, or will be by its task.
    // False otherwise, without answering.
    bool dispatch_command(Invocation inv);

    // What the host does with a call: dispatch it, and answer unknown names itself.
    void invoke(Invocation inv);

    bool is_bound(std::string_view name) const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

// Display text of the host's answer to a name outside the table.
std::string not_found_text(std::string_view command);

}  // namespace nuvrel::commands
