#pragma once
// Many values of one generator type at once: the local API's bulk route (options as a parsed
// value, at most 100) and the desktop command (options as JSON text, at most 1000).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace nuvrel::generator {

class RandomDraws;

// A random version-4 UUID, lower-case 8-4-4-4-12; "RNG failure" when the source fails.
std::expected<std::string, std::string> generate_uuid_v4();
std::expected<std::string, std::string> generate_uuid_v4(RandomDraws& draws);

struct BulkGenerateBody {
    std::uint64_t count = 10;
    std::string type;
    base::json::Value options = base::json::Value::object({});
};

struct BulkRefusal {
    int status = 400;
    std::string message;
};

std::expected<std::vector<std::string>, BulkRefusal> bulk_generate_values(const BulkGenerateBody& body);

std::expected<std::vector<std::string>, std::string> bulk_generate_for_command(std::string_view gen_type,
                                                                               std::uint64_t count,
                                                                               std::string_view options_json);

}  // namespace nuvrel::generator
