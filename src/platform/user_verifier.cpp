#include "platform/user_verifier.hpp"

#include <atomic>

#include "nuvrel_test_build.hpp"

namespace nuvrel::platform {

namespace {

class UnavailableVerifier final : public UserVerifier {
public:
    bool available() override { return false; }
    std::expected<Verification, std::string> verify(std::string_view) override {
        return std::unexpected(std::string("no user verifier on this platform"));
    }
};

std::atomic<UserVerifier*>& override_slot() {
    static std::atomic<UserVerifier*> slot{nullptr};
    return slot;
}

}  // namespace

UserVerifier& default_user_verifier() {
    if (UserVerifier* v = override_slot().load()) return *v;
    static UnavailableVerifier platform;
    return platform;
}

#ifdef NUVREL_TEST_BUILD
void set_user_verifier_for_test(UserVerifier* verifier) {
    override_slot().store(verifier);
}
#endif

}  // namespace nuvrel::platform
