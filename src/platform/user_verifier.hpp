#pragma once
// The platform's user-presence check (a prompt the user answers in person). This build has no
// such facility on Linux, so the default verifier reports itself unavailable; test builds can put
// another verifier in its place.
#include <expected>
#include <string>
#include <string_view>

namespace nuvrel::platform {

enum class Verification { Verified, NotVerified };

class UserVerifier {
public:
    virtual ~UserVerifier() = default;
    virtual bool available() = 0;
    // Blocks until the user answers. The error is the platform's message.
    virtual std::expected<Verification, std::string> verify(std::string_view prompt) = 0;
};

UserVerifier& default_user_verifier();

// Test builds only; null restores the platform's verifier.
void set_user_verifier_for_test(UserVerifier* verifier);

}  // namespace nuvrel::platform
