#pragma once
// The platform's user-presence check (a prompt the user answers in person). On Linux it is polkit:
// the desktop's authentication agent asks for the login password, or a fingerprint where the
// system's authentication takes one, for the program's own action. Test builds can put another
// verifier in its place.
#include <expected>
#include <string>
#include <string_view>

namespace nuvrel::platform {

enum class Verification { Verified, NotVerified };

// The polkit action the user confirms; its policy file ships with the program.
inline constexpr const char* kUnlockAction = NUVREL_APP_ID ".unlock";

class UserVerifier {
public:
    virtual ~UserVerifier() = default;
    virtual bool available() = 0;
    // Blocks until the user answers. The error is the platform's message.
    virtual std::expected<Verification, std::string> verify(std::string_view prompt) = 0;
    // Closes a prompt that is open, from another thread; its verify answers NotVerified.
    virtual void cancel() {}
};

UserVerifier& default_user_verifier();

// A lock ends any prompt still open: what it would unlock is being locked.
void cancel_user_verification();

// Test builds only; null restores the platform's verifier.
void set_user_verifier_for_test(UserVerifier* verifier);

}  // namespace nuvrel::platform
