#pragma once
// The platform's user-presence check (a prompt the user answers in person). This build has no
// such facility on Linux, so the default verifier reports itself unavailable; test builds can put
// a scripted verifier in its place.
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

#ifdef NUVREL_TEST_BUILD
class FakeUserVerifier final : public UserVerifier {
public:
    bool is_available = true;
    Verification answer = Verification::Verified;
    std::string failure;  // non-empty: verify fails with it
    std::string last_prompt;
    int requests = 0;
    bool available() override { return is_available; }
    std::expected<Verification, std::string> verify(std::string_view prompt) override;
};
// Null restores the platform's verifier.
void set_user_verifier_for_test(UserVerifier* verifier);
#endif

}  // namespace nuvrel::platform
