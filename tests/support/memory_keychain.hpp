#pragma once
// A credential store in memory, for tests that must not reach the Secret Service.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keychain.hpp"

namespace nuvrel::testing {

class MemoryKeychain final : public platform::Keychain {
public:
    std::expected<std::optional<base::SecretString>, platform::KeychainError> get(std::string_view entry) override;
    std::expected<void, platform::KeychainError> set(std::string_view entry, std::string_view secret) override;
    std::expected<bool, platform::KeychainError> remove(std::string_view entry) override;
    // Every later call fails with this message (none: calls work again).
    void fail_with(std::optional<std::string> message);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, base::SecretString, std::less<>> entries_;
    std::optional<std::string> failure_;
};

}  // namespace nuvrel::testing
