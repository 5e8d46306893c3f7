#pragma once
// A user-presence check that answers as the test scripts it.
#include <string>

#include "platform/user_verifier.hpp"

namespace nuvrel::testing {

class FakeUserVerifier final : public platform::UserVerifier {
public:
    bool is_available = true;
    platform::Verification answer = platform::Verification::Verified;
    std::string failure;  // non-empty: verify fails with it
    std::string last_prompt;
    int requests = 0;
    int cancels = 0;
    bool available() override { return is_available; }
    void cancel() override { ++cancels; }
    std::expected<platform::Verification, std::string> verify(std::string_view prompt) override {
        ++requests;
        last_prompt = std::string(prompt);
        if (!failure.empty()) return std::unexpected(failure);
        return answer;
    }
};

}  // namespace nuvrel::testing
