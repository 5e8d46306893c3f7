#include "commands/invocation.hpp"

#include "commands/json_value.hpp"

namespace nuvrel::commands {

std::string to_json_text(const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
std::string to_json_text(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply Reply::failure(std::string_view text) {
    return {false, to_json_text(nlohmann::json(std::string(text)))};
}

bool Responder::answer(Reply reply) {
    if (answered_.exchange(true)) return false;
    if (sink_) sink_(std::move(reply));
    return true;
}

Arguments::Arguments() {
    auto v = std::make_shared<JsonValue>();
    *v = nlohmann::json::object();
    json_ = std::move(v);
}

std::expected<Arguments, std::string> Arguments::from_json_text(std::string_view text) {
    Arguments a;
    auto v = std::make_shared<JsonValue>();
    try {
        *v = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    a.json_ = std::move(v);
    return a;
}

Arguments Arguments::from_bytes(std::vector<std::uint8_t> bytes) {
    Arguments a;
    a.json_.reset();
    a.bytes_ = std::move(bytes);
    return a;
}

}  // namespace nuvrel::commands
