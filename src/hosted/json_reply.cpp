#include "hosted/json_reply.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace nuvrel::hosted {

std::string compact(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::int64_t> signed_member(const base::json::Value& v, std::string_view key) {
    if (v.kind() != base::json::Kind::Object) return std::nullopt;
    const base::json::Value* m = v.find(key);
    if (!m) return std::nullopt;
    auto n = base::json::read_as<std::int64_t>(*m);
    if (!n) return std::nullopt;
    return *n;
}

}  // namespace nuvrel::hosted
