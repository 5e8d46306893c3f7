/*
 * Reads a signed integer out of a JSON object, turning a wrong kind, a missing member and a failed
 * conversion alike into none.
 */
#include "hosted/json_reply.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace nuvrel::hosted {

std::optional<std::int64_t> signed_member(const base::json::Value& v, std::string_view key) {
    if (v.kind() != base::json::Kind::Object) return std::nullopt;
    const base::json::Value* m = v.find(key);
    if (!m) return std::nullopt;
    auto n = base::json::read_as<std::int64_t>(*m);
    if (!n) return std::nullopt;
    return *n;
}

}  // namespace nuvrel::hosted
