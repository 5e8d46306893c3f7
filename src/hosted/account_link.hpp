#pragma once
// Linking this device to the user's account by an e-mailed code: the first call has a code
// sent and makes the device id, the second confirms the code and hands the service the new
// device key's public half. Neither sends a bearer token or a signature.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/keychain.hpp"
#include "sync/sync_error.hpp"

namespace nuvrel::hosted {

// The link calls set no limit of their own; these keep a silent service from holding them.
inline constexpr std::chrono::seconds kLinkConnectTimeout{30};
inline constexpr std::chrono::seconds kLinkTotalTimeout{120};

// {"pending_id": …, "email_hint": …, "device_id": the new id}, as JSON text.
std::expected<std::string, sync::SyncError> account_link(std::string_view email, std::string_view server_url);

// A new device key for `device_id` goes into the keychain first; it is removed again when the
// request cannot be sent or the service refuses the code. The service's reply, as JSON text.
std::expected<std::string, sync::SyncError> account_link_verify(
    std::string_view pending_id, std::string_view code, std::string_view server_url, std::string_view device_id,
    platform::Keychain& keychain = platform::default_keychain());

}  // namespace nuvrel::hosted
