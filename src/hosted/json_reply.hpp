#pragma once
// What the calls of this module share in building request bodies and reading replies.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace nuvrel::hosted {

// The member of an object when it is an integer within the signed 64-bit range; none for
// anything else (no such member, another kind, a fraction, a value out of range).
std::optional<std::int64_t> signed_member(const base::json::Value& v, std::string_view key);

}  // namespace nuvrel::hosted
