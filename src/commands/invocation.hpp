#pragma once
// One call of the front end: the command name, its arguments (a JSON value or a raw byte
// payload) and the one-shot channel that answers it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::commands {

// An answer as the front end receives it: a success body (JSON text) or an error value
// (a JSON string holding the display text). A success whose body went to the call's body sink
// has none here.
struct Reply {
    bool ok = false;
    std::string json;

    static Reply success(std::string json_text) { return {true, std::move(json_text)}; }
    // `text` is the display text; it is sent as a JSON string.
    static Reply failure(std::string_view text);
};

// Answers one call exactly once; later answers are dropped.
class Responder {
public:
    explicit Responder(std::function<void(Reply)> sink) : sink_(std::move(sink)) {}
    // True when this was the call's answer.
    bool answer(Reply reply);
    bool answered() const noexcept { return answered_.load(); }

private:
    std::function<void(Reply)> sink_;
    std::atomic<bool> answered_{false};
};

using JsonValue = nlohmann::json;

class Arguments {
public:
    Arguments();  // an empty JSON object
    ~Arguments();
    Arguments(const Arguments&) = default;
    Arguments(Arguments&&) noexcept = default;
    Arguments& operator=(const Arguments&) = default;
    Arguments& operator=(Arguments&&) noexcept = default;
    // Parses `text` as one JSON value; the error is the parser's message.
    static std::expected<Arguments, std::string> from_json_text(std::string_view text);
    static Arguments from_bytes(std::vector<std::uint8_t> bytes);

    bool is_bytes() const noexcept { return !json_; }
    const JsonValue* json() const noexcept { return json_.get(); }
    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

private:
    std::shared_ptr<const JsonValue> json_;
    std::vector<std::uint8_t> bytes_;
};

// The window whose page made the call, as far as a handler acts on it.
class CallerWindow {
public:
    virtual ~CallerWindow() = default;
    // Offers the window's page for printing; the error is the platform's text.
    virtual std::expected<void, std::string> print() = 0;
};

// Where a transport that sends a success body as it comes takes it, piece after piece: a handler
// with a large body may write it there, from its own thread, before it answers.
using BodySink = std::function<void(std::string_view)>;

struct Invocation {
    std::string command;
    Arguments args;
    std::shared_ptr<Responder> reply;
    std::shared_ptr<CallerWindow> caller = nullptr;  // null: not a window's web view
    BodySink body_sink = nullptr;                    // null: the body goes in the reply
};

}  // namespace nuvrel::commands
