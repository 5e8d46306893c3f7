/*
 * Wipes memory and compares bytes through OpenSSL, whose cleanse call is not optimised away and
 * whose comparison time does not depend on where the bytes differ.
 */
#include "base/secret.hpp"

#include <openssl/crypto.h>

namespace nuvrel::base {

void secure_zero(void* p, std::size_t n) noexcept {
    if (p && n) OPENSSL_cleanse(p, n);
}

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ct_equal(std::string_view a, std::string_view b) noexcept {
    return ct_equal(as_bytes(a), as_bytes(b));
}

}  // namespace nuvrel::base
