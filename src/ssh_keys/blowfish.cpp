/*
 * Runs the Blowfish block cipher and its key schedule on state that starts from the fixed
 * kBlowfishInit table. Both expand and expand0 go through schedule, which calls encipher on the
 * half-replaced tables to produce their next words, so the order of its writes decides the result.
 * Successive calls build on one another, since only construction loads the table.
 */
#include "ssh_keys/blowfish.hpp"

#include <cstring>

#include "base/secret.hpp"

namespace nuvrel::ssh_keys {
namespace {

// Four bytes of `data` taken cyclically from `j`, big-endian.
std::uint32_t stream_word(std::span<const std::uint8_t> data, std::size_t& j) {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
        // Wrapping before the read needs a non-empty `data`; bytes a b c give the words abca, then
        // bcab.
        if (j >= data.size()) j = 0;
        w = (w << 8) | data[j++];
    }
    return w;
}

}  // namespace

Blowfish::Blowfish() {
    std::memcpy(p, kBlowfishInit, sizeof p);
    std::memcpy(s, kBlowfishInit + 18, sizeof s);
}

Blowfish::~Blowfish() {
    base::secure_zero(p, sizeof p);
    base::secure_zero(s, sizeof s);
}

void Blowfish::encipher(std::uint32_t& xl, std::uint32_t& xr) const {
    auto f = [this](std::uint32_t x) {
        return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
    };
    std::uint32_t l = xl ^ p[0], r = xr;
    for (int i = 1; i <= 16; i += 2) {
        // Two rounds a pass: the halves trade roles instead of being swapped, and are crossed once
        // at the end.
        r ^= f(l) ^ p[i];
        l ^= f(r) ^ p[i + 1];
    }
    xl = r ^ p[17];
    xr = l;
}

namespace {

// Mixes `key` into P, then re-encrypts P and S pair by pair, `data` (when there is any) stirred in first.
void schedule(Blowfish& b, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    std::size_t j = 0;
    for (auto& w : b.p) w ^= stream_word(key, j);
    j = 0;
    // Both halves run on from P into S, chaining each pair to the ones before it.
    std::uint32_t l = 0, r = 0;
    const auto next = [&](std::uint32_t* out) {
        if (!data.empty()) {
            l ^= stream_word(data, j);
            r ^= stream_word(data, j);
        }
        b.encipher(l, r);
        out[0] = l;
        out[1] = r;
    };
    for (int i = 0; i < 18; i += 2) next(b.p + i);
    for (auto& box : b.s)
        for (int k = 0; k < 256; k += 2) next(box + k);
}

}  // namespace

void Blowfish::expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) {
    schedule(*this, key, data);
}

void Blowfish::expand0(std::span<const std::uint8_t> key) {
    schedule(*this, key, {});
}

}  // namespace nuvrel::ssh_keys
