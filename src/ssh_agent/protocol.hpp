#pragma once
// The agent protocol's messages: identity list (11 → 12), signature (13 → 14), failure 5, each
// in a frame of a big-endian u32 length and the message. Pure functions, no I/O.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nuvrel::ssh_agent {

inline constexpr std::uint32_t kMaxRequestFrame = 262144;
inline constexpr std::uint8_t kRequestIdentities = 11;
inline constexpr std::uint8_t kIdentitiesAnswer = 12;
inline constexpr std::uint8_t kSignRequest = 13;
inline constexpr std::uint8_t kSignResponse = 14;
inline constexpr std::uint8_t kFailure = 5;

struct AgentSignRequest {
    std::vector<std::uint8_t> key_blob;
    std::vector<std::uint8_t> data;
    std::uint32_t flags = 0;
};

struct AgentRequest {
    enum class Kind { RequestIdentities, Sign, Other };
    Kind kind = Kind::Other;
    std::uint8_t type = 0;
    AgentSignRequest sign;  // for Sign
};

// A request frame's length is accepted when 1 <= n <= 262144; else "agent message of n bytes refused".
std::expected<void, std::string> check_frame_length(std::uint32_t n);
// `message`: a whole frame body (not empty). Fails with "message truncated".
std::expected<AgentRequest, std::string> parse_agent_request(std::span<const std::uint8_t> message);

using Identity = std::pair<std::span<const std::uint8_t>, std::string_view>;  // key blob, comment
std::vector<std::uint8_t> encode_identities_answer(std::span<const Identity> identities);
std::vector<std::uint8_t> encode_sign_response(std::span<const std::uint8_t> signature_blob);
std::vector<std::uint8_t> failure_message();
// The length prefix and the message.
std::vector<std::uint8_t> frame(std::span<const std::uint8_t> message);

}  // namespace nuvrel::ssh_agent
