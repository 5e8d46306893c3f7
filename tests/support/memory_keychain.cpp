/*
 * Keeps secrets in a map, with one mutex guarding both the entries and the failure set by
 * fail_with(). While a failure is set, get, set and remove return it before they look at the map,
 * so the entries come through unchanged and size() still counts them.
 */
#include "support/memory_keychain.hpp"

namespace nuvrel::testing {

using platform::KeychainError;

std::expected<std::optional<base::SecretString>, KeychainError> MemoryKeychain::get(std::string_view entry) {
    std::lock_guard lk(mutex_);
    if (failure_) return std::unexpected(KeychainError{*failure_});
    auto it = entries_.find(entry);
    // An absent entry is a success holding an empty optional, so a caller can tell it from a
    // failure.
    if (it == entries_.end()) return std::optional<base::SecretString>{};
    return std::optional<base::SecretString>(it->second);
}

std::expected<void, KeychainError> MemoryKeychain::set(std::string_view entry, std::string_view secret) {
    std::lock_guard lk(mutex_);
    if (failure_) return std::unexpected(KeychainError{*failure_});
    entries_.insert_or_assign(std::string(entry), base::SecretString(secret));
    return {};
}

std::expected<bool, KeychainError> MemoryKeychain::remove(std::string_view entry) {
    std::lock_guard lk(mutex_);
    if (failure_) return std::unexpected(KeychainError{*failure_});
    auto it = entries_.find(entry);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

void MemoryKeychain::fail_with(std::optional<std::string> message) {
    std::lock_guard lk(mutex_);
    failure_ = std::move(message);
}

std::size_t MemoryKeychain::size() const {
    std::lock_guard lk(mutex_);
    return entries_.size();
}

}  // namespace nuvrel::testing
