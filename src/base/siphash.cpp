/*
 * Computes a 64-bit keyed hash, SipHash with one round per 8-byte word and three at the end. The
 * key seeds four state words, full words are absorbed in order, and a last word carries the
 * leftover bytes and the length.
 */
#include "base/siphash.hpp"

#include <bit>

namespace nuvrel::base {
namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() noexcept {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    void absorb(std::uint64_t m) noexcept {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// Building the word by shifts gives the same value on any host byte order and needs no alignment;
// n must not exceed 8.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return m;
}

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1) noexcept {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    // For 13 bytes this is 8: one full word, with five bytes left for the last.
    const std::size_t whole = data.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(data.data() + i, 8));
    std::uint64_t last = load_le(data.data() + whole, data.size() - whole);
    // At most seven bytes remain, so the top byte is free for the length modulo 256. Without it,
    // trailing zero bytes would not change the last word.
    last |= static_cast<std::uint64_t>(data.size() & 0xff) << 56;
    s.absorb(last);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::string_view data, std::uint64_t k0, std::uint64_t k1) noexcept {
    return siphash13(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), k0, k1);
}

}  // namespace nuvrel::base
