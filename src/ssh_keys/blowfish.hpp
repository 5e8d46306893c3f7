#pragma once
// Blowfish with the expensive key schedule that OpenSSH's key derivation is built on; nothing
// else uses it, so only that schedule and block encryption are offered.
#include <cstdint>
#include <span>

namespace nuvrel::ssh_keys {

extern const std::uint32_t kBlowfishInit[18 + 4 * 256];

struct Blowfish {
    std::uint32_t p[18];
    std::uint32_t s[4][256];

    Blowfish();   // the initial state
    ~Blowfish();  // wiped: the state is derived from the passphrase

    void encipher(std::uint32_t& l, std::uint32_t& r) const;
    // Mixes `key` into the P-array, then re-encrypts P and S with `data` stirred in.
    void expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key);
    // The same without data.
    void expand0(std::span<const std::uint8_t> key);
};

}  // namespace nuvrel::ssh_keys
