#pragma once
// The two passkey ceremonies the paired extension asks the vault for: registration makes a P-256
// key and keeps it as a passkey block; assertion signs with one stored passkey.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "pages/page.hpp"

namespace nuvrel::browser {

struct RelyingParty {
    std::string id;
    std::string name;
};
struct PasskeyUser {
    std::string id;  // base64url, stored as sent
    std::string name;
    std::string display_name;
};
struct RegisterRequest {
    RelyingParty rp;
    PasskeyUser user;
    std::string challenge;
    std::string origin;
    bool cross_origin = false;
    std::vector<std::int64_t> pub_key_cred_params;
    std::vector<std::string> exclude_credentials;
};
struct PasskeyRegistration {
    std::string credential_id;
    std::string client_data_json;
    std::string attestation_object;
    std::string authenticator_data;
    std::string public_key;
    std::int64_t public_key_algorithm = -7;
};

struct AuthenticateRequest {
    std::string rp_id;
    std::string challenge;
    std::string origin;
    bool cross_origin = false;
    std::vector<std::string> allow_credentials;
};
struct AssertionResponse {
    std::string credential_id;
    std::string client_data_json;
    std::string authenticator_data;
    std::string signature;
    std::string user_handle;
};

// What registration wrote besides its reply: the page, for the index and the history.
struct CreatedPasskey {
    PasskeyRegistration reply;
    pages::Page page;
};

// An https origin whose host is the rp id or below it; plain http only for localhost names. An
// address origin matches only its own address, and an rp id of one label only as "localhost".
bool origin_matches_rp_id(std::string_view origin, std::string_view rp_id);
// The refusal of both ceremonies for an origin outside the relying party; none when it is within.
std::optional<pages::PageError> origin_refusal(std::string_view origin, std::string_view rp_id);

// The name of the first request field beyond its limit, if any.
std::optional<std::string> oversized_field(const RegisterRequest& r);
std::optional<std::string> oversized_field(const AuthenticateRequest& r);

// A registration that failed. `request_fault` when the request itself is wrong (an origin outside
// the relying party, no ES256 among its algorithms, a credential the vault already holds): the
// caller's error, not the vault's.
struct RegistrationFailure : pages::PageError {
    RegistrationFailure(pages::PageError e, bool fault = false) : PageError(std::move(e)), request_fault(fault) {}
    bool request_fault = false;
};

std::expected<CreatedPasskey, RegistrationFailure> create_passkey(const std::filesystem::path& vault_dir,
                                                                  std::span<const std::uint8_t> master_key,
                                                                  const RegisterRequest& req,
                                                                  const base::Clock& clock = base::system_clock());

// The signing steps alone: authenticator data, client data, the signature (no vault involved).
pages::PageResult<AssertionResponse> build_assertion(std::span<const std::uint8_t> private_key,
                                                     std::span<const std::uint8_t> credential_id,
                                                     std::span<const std::uint8_t> user_handle, std::string_view rp_id,
                                                     std::string_view challenge, std::string_view origin,
                                                     bool cross_origin);

pages::PageResult<AssertionResponse> sign_passkey_assertion(const std::filesystem::path& vault_dir,
                                                            std::span<const std::uint8_t> master_key,
                                                            const AuthenticateRequest& req,
                                                            const base::Clock& clock = base::system_clock());

}  // namespace nuvrel::browser
