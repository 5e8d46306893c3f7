/*
 * Holds the arguments of a call and delivers its answer. Parsed JSON sits in a shared value whose
 * deleter wipes the string values before freeing it, so copies of Arguments share it and the wipe
 * comes with the last one. A byte payload is held by each copy and zeroed in that copy's
 * destructor.
 */
#include "commands/invocation.hpp"

#include "base/json_text.hpp"
#include "base/secret.hpp"
#include "commands/json_value.hpp"

namespace nuvrel::commands {

std::string json_string(std::string_view s) {
    std::string out;
    base::json::append_json_string(out, s);
    return out;
}

Reply Reply::failure(std::string_view text) {
    return {false, json_string(text)};
}

bool Responder::answer(Reply reply) {
    // The exchange sets the flag and returns its old value in one step, so of two threads
    // answering together just one sees false and reaches the sink.
    if (answered_.exchange(true)) return false;
    if (sink_) sink_(std::move(reply));
    return true;
}

namespace {

// Argument text may hold passwords and keys: every string is wiped when the arguments go.
void wipe_strings(nlohmann::json& j) noexcept {
    if (j.is_string()) {
        auto* s = j.get_ptr<std::string*>();
        base::secure_zero(s->data(), s->size());
    } else if (j.is_structured()) {
        for (auto& e : j) wipe_strings(e);
    }
}

std::shared_ptr<JsonValue> new_value() {
    return std::shared_ptr<JsonValue>(new JsonValue(), [](JsonValue* v) {
        wipe_strings(*v);
        delete v;
    });
}

}  // namespace

Arguments::Arguments() {
    auto v = new_value();
    *v = nlohmann::json::object();
    json_ = std::move(v);
}

std::expected<Arguments, std::string> Arguments::from_json_text(std::string_view text) {
    Arguments a;
    auto v = new_value();
    try {
        *v = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    a.json_ = std::move(v);
    return a;
}

Arguments::~Arguments() {
    if (!bytes_.empty()) base::secure_zero(bytes_.data(), bytes_.size());
}

Arguments Arguments::from_bytes(std::vector<std::uint8_t> bytes) {
    Arguments a;
    // The constructor made an empty object; is_bytes() tests for a null json_, so it has to go.
    a.json_.reset();
    a.bytes_ = std::move(bytes);
    return a;
}

}  // namespace nuvrel::commands
