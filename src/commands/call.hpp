#pragma once
// What a command handler sees of one call: argument reading by key with the front end's
// error texts, managed-state reading, and the outcome it returns for the dispatcher to send.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/secret.hpp"
#include "commands/invocation.hpp"
#include "commands/state_registry.hpp"

namespace nuvrel::commands {

struct CommandSpec;

// Success: the result's JSON text ("null" when there is none). Failure: the display text.
using Outcome = std::expected<std::string, std::string>;

// A failure whose error value is a JSON value rather than a display text (an error record such as
// {"Import": ...} or {"Server": ...}); the dispatcher sends the JSON text as it stands.
inline constexpr std::string_view kJsonFailureMark = "\x1ejson:";
inline std::unexpected<std::string> json_failure(std::string_view json_text) {
    return std::unexpected(std::string(kJsonFailureMark) + std::string(json_text));
}

// An unsigned integer read as the platform's size type (reported as "usize").
struct Usize {
    std::size_t value = 0;
};

class Call {
public:
    Call(const Invocation& inv, const CommandSpec& spec, const StateRegistry& registry, base::EventSink& events,
         std::weak_ptr<base::Runtime> runtime)
        : inv_(inv), spec_(spec), registry_(registry), events_(events), runtime_(std::move(runtime)) {}

    std::string_view command() const noexcept { return inv_.command; }
    const Arguments& args() const noexcept { return inv_.args; }
    // The calling window; null when the call did not come from a window's web view.
    CallerWindow* caller() const noexcept { return inv_.caller.get(); }
    // The transport's sink for a success body written as it is made; null when the body goes in
    // the reply. A handler that writes its body there answers an empty success text.
    const BodySink* body_sink() const noexcept { return inv_.body_sink ? &inv_.body_sink : nullptr; }

    // Reads the argument under `key` as T: std::string, bool, std::int32_t, std::uint32_t,
    // std::int64_t, std::uint64_t, Usize, double, std::vector<std::string>, or
    // std::optional of one of them (absent or null reads as std::nullopt).
    // The error is the complete "invalid args ..." text.
    template <class T>
    std::expected<T, std::string> arg(std::string_view key) const;

    // Reads a text argument straight into wiped storage (passwords, keys, recovery codes).
    std::expected<base::SecretString, std::string> secret_arg(std::string_view key) const;

    // Reads a record argument with the module's own reader; `read` gets the member's value and
    // answers the reader's message on failure.
    template <class T>
    std::expected<T, std::string> arg_record(
        std::string_view key, const std::function<std::expected<T, std::string>(const JsonValue&)>& read) const {
        auto m = member(key, false);
        NUVREL_CHECK(m);
        auto r = read(**m);
        if (!r) return std::unexpected(invalid_args(key, r.error()));
        return r;
    }

    // The member's JSON text, for modules that parse records from text; the key is required.
    std::expected<std::string, std::string> arg_json_text(std::string_view key) const;

    // The registered state of type T; `param` names it in the missing-state error.
    template <class T>
    std::expected<std::shared_ptr<T>, std::string> state(std::string_view param) const {
        if (auto s = registry_.try_state<T>()) return s;
        return std::unexpected(missing_state(param));
    }

    const StateRegistry& registry() const noexcept { return registry_; }
    // Where the command's events to the front end go.
    base::EventSink& events() const noexcept { return events_; }
    // The shared runtime, for work a command starts and leaves running; null once it stopped.
    std::shared_ptr<base::Runtime> runtime() const { return runtime_.lock(); }

    // The member under `key`: null pointer when absent (or null) and `optional` is set,
    // otherwise the bytes-payload or missing-key error.
    std::expected<const JsonValue*, std::string> member(std::string_view key, bool optional) const;
    std::string invalid_args(std::string_view key, std::string_view reason) const;
    std::string missing_state(std::string_view param) const;

private:
    const Invocation& inv_;
    const CommandSpec& spec_;
    const StateRegistry& registry_;
    base::EventSink& events_;
    std::weak_ptr<base::Runtime> runtime_;
};

using Handler = std::function<Outcome(Call&)>;

}  // namespace nuvrel::commands
