// The one rule by which the command line and the MCP server take the API's port from the
// environment; leading zeros count for nothing, whatever the length ("0008080" is 8080).
#include "api_client/session.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvrel::api_client {
namespace {

TEST(ApiPort, EnvironmentRule) {
    const std::vector<std::pair<std::optional<std::string_view>, std::uint16_t>> cases = {
        {std::nullopt, 9315}, {"8080", 8080},       {"+8080", 8080},     {"0", 0},
        {"65535", 65535},     {"65536", 9315},      {"70000", 9315},     {"99999999999", 9315},
        {"", 9315},           {"+", 9315},          {"++80", 9315},      {"-1", 9315},
        {"80 ", 9315},        {" 80", 9315},        {"8080 ", 9315},     {"0x50", 9315},
        {"0008080", 8080},    {"000065535", 65535}, {"000065536", 9315}, {"80\xff", 9315},
    };
    for (const auto& [value, port] : cases) EXPECT_EQ(parse_api_port(value), port) << (value ? *value : "unset");
}

TEST(ApiPort, ReadFromTheEnvironment) {
    ASSERT_EQ(::setenv("NUVREL_API_PORT", "+8080", 1), 0);
    EXPECT_EQ(api_port_from_environment(), 8080);
    ASSERT_EQ(::unsetenv("NUVREL_API_PORT"), 0);
    EXPECT_EQ(api_port_from_environment(), 9315);
}

}  // namespace
}  // namespace nuvrel::api_client
