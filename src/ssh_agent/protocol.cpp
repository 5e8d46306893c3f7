/*
 * Turns a request body into an AgentRequest and builds the bodies of the replies. The connection
 * loop passes a length through check_frame_length before it makes room for the body, then hands
 * the whole body to parse_agent_request. A reply body gets its length prefix last, from frame().
 */
#include "ssh_agent/protocol.hpp"

#include <fmt/format.h>

#include "base/expected.hpp"
#include "ssh_keys/wire.hpp"

namespace nuvrel::ssh_agent {

std::expected<void, std::string> check_frame_length(std::uint32_t n) {
    if (n == 0 || n > kMaxRequestFrame) return std::unexpected(fmt::format("agent message of {} bytes refused", n));
    return {};
}

std::expected<AgentRequest, std::string> parse_agent_request(std::span<const std::uint8_t> message) {
    AgentRequest req;
    if (message.empty()) return std::unexpected(std::string("message truncated"));
    req.type = message[0];
    if (req.type == kRequestIdentities) {
        req.kind = AgentRequest::Kind::RequestIdentities;
        return req;
    }
    // An unknown type is a success of Kind::Other, not an error: the caller can log the type,
    // answer with a failure and go on.
    if (req.type != kSignRequest) return req;
    req.kind = AgentRequest::Kind::Sign;
    ssh_keys::WireReader r(message.subspan(1));
    auto blob = r.string();
    NUVREL_CHECK(blob);
    auto data = r.string();
    NUVREL_CHECK(data);
    auto flags = r.u32();
    NUVREL_CHECK(flags);
    req.sign.key_blob.assign(blob->begin(), blob->end());
    req.sign.data.assign(data->begin(), data->end());
    req.sign.flags = *flags;
    return req;  // bytes after the flags are ignored
}

std::vector<std::uint8_t> encode_identities_answer(std::span<const Identity> identities) {
    ssh_keys::WireWriter w;
    w.u8(kIdentitiesAnswer);
    // The count stands before the pairs, so an empty list is still a full answer of five bytes:
    // 12, 0, 0, 0, 0.
    w.u32(static_cast<std::uint32_t>(identities.size()));
    for (const auto& [blob, comment] : identities) {
        w.string(blob);
        w.string(comment);
    }
    return w.public_bytes();
}

std::vector<std::uint8_t> encode_sign_response(std::span<const std::uint8_t> signature_blob) {
    ssh_keys::WireWriter w;
    w.u8(kSignResponse);
    w.string(signature_blob);
    return w.public_bytes();
}

std::vector<std::uint8_t> failure_message() {
    return {kFailure};
}

std::vector<std::uint8_t> frame(std::span<const std::uint8_t> message) {
    ssh_keys::WireWriter w;
    // A wire string is laid out like a frame: the failure body 5 becomes 0, 0, 0, 1, 5.
    w.string(message);
    return w.public_bytes();
}

}  // namespace nuvrel::ssh_agent
