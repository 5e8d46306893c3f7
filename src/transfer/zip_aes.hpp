#pragma once
// AES-256 zip entries (the AE-2 layout: salt, password verifier, AES-256-CTR with a little-endian
// counter from 1, 10 bytes of HMAC-SHA1 over the ciphertext) sealed here rather than by libzip,
// whose key derivation (PBKDF2-HMAC-SHA1, 1000 rounds per entry) spends most of its time copying
// and freeing digest objects. Here the password's HMAC pads are hashed once, each round is two
// SHA-1 compressions, and a few threads derive the entries' keys ahead of the archive's writer.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/secret.hpp"

namespace nuvrel::transfer {

inline constexpr std::size_t kZipAesSaltBytes = 16;  // AES-256
inline constexpr std::size_t kZipAesKeyBytes = 32;
inline constexpr std::size_t kZipAesVerifierBytes = 2;
inline constexpr std::size_t kZipAesMacBytes = 10;
inline constexpr unsigned kZipAesRounds = 1000;
// What sealing adds to the compressed data: salt and verifier before it, the code after it.
inline constexpr std::size_t kZipAesOverhead = kZipAesSaltBytes + kZipAesVerifierBytes + kZipAesMacBytes;

// HMAC-SHA1 under one key, its inner and outer pad blocks hashed once.
class HmacSha1Key {
public:
    explicit HmacSha1Key(std::span<const std::uint8_t> key);
    HmacSha1Key(const HmacSha1Key&) = default;
    HmacSha1Key& operator=(const HmacSha1Key&) = default;
    ~HmacSha1Key();

    std::array<std::uint8_t, 20> mac(std::span<const std::uint8_t> message) const;
    // PBKDF2-HMAC-SHA1 with this key as the password.
    void pbkdf2(std::span<const std::uint8_t> salt, unsigned rounds, std::span<std::uint8_t> out) const;

private:
    // SHA-1 chaining values after the key block xor 0x36 and after the key block xor 0x5c.
    std::array<std::uint32_t, 5> inner_{}, outer_{};
};

// One entry's salt and the keys derived from it.
struct ZipAesEntryKeys {
    std::array<std::uint8_t, kZipAesSaltBytes> salt{};
    // The AES key, the HMAC key and the password verifier, in that order.
    std::array<std::uint8_t, 2 * kZipAesKeyBytes + kZipAesVerifierBytes> derived{};
    ZipAesEntryKeys() = default;
    ZipAesEntryKeys(const ZipAesEntryKeys&) = default;
    ZipAesEntryKeys& operator=(const ZipAesEntryKeys&) = default;
    ~ZipAesEntryKeys() { base::secure_zero(derived.data(), derived.size()); }
};

// A fresh random salt and its keys; none when the random source fails.
std::optional<ZipAesEntryKeys> make_zip_aes_keys(const HmacSha1Key& password);

// Salt, verifier, `compressed` encrypted, and the authentication code; false when the cipher fails.
bool seal_zip_aes(const ZipAesEntryKeys& keys, std::span<const std::uint8_t> compressed, base::SecretBytes& out);

// Derives `count` entries' keys on a few threads, a bounded number ahead of the one who takes them.
class ZipAesKeyMaker {
public:
    ZipAesKeyMaker(std::string_view password, std::size_t count);
    ~ZipAesKeyMaker();
    ZipAesKeyMaker(const ZipAesKeyMaker&) = delete;
    ZipAesKeyMaker& operator=(const ZipAesKeyMaker&) = delete;

    // The next keys made; derived on the caller's thread once the `count` are all taken.
    std::optional<ZipAesEntryKeys> take();

private:
    void work();

    const HmacSha1Key password_;
    const std::size_t count_;
    std::mutex mutex_;
    std::condition_variable made_, room_;
    std::deque<std::optional<ZipAesEntryKeys>> ready_;
    std::size_t started_ = 0;   // keys claimed by a thread
    std::size_t finished_ = 0;  // of those, in ready_ or taken
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace nuvrel::transfer
