/*
 * Turns buffered random bytes into evenly spread indexes. Every draw goes through byte(), which
 * refills the buffer when it is used up and passes on a failure of the source. The index methods
 * take a remainder only from values below a multiple of n and draw again otherwise, so the number
 * of bytes used varies.
 */
#include "generator/draws.hpp"

#include <limits>

#include "base/expected.hpp"
#include "base/secret.hpp"
#include "crypto/random_source.hpp"

namespace nuvrel::generator {

RandomDraws::~RandomDraws() {
    base::secure_zero(buf_.data(), buf_.size());
}

bool RandomDraws::refill() {
    if (!crypto::draw_random(buf_)) return false;
    // Reset only on success: after a failed refill the position stays at the end, so the next
    // byte() tries again instead of handing out stale bytes.
    pos_ = 0;
    return true;
}

std::expected<std::uint8_t, std::string> RandomDraws::byte() {
    if (pos_ == buf_.size() && !refill()) return std::unexpected(std::string(kRngFailure));
    std::uint8_t b = buf_[pos_];
    // A byte is cleared as it is handed out, so the buffer keeps no trace of finished draws.
    buf_[pos_++] = 0;
    return b;
}

std::expected<std::uint32_t, std::string> RandomDraws::u32() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        auto b = byte();
        NUVREL_CHECK(b);
        v |= static_cast<std::uint32_t>(*b) << (8 * k);
    }
    return v;
}

std::expected<std::size_t, std::string> RandomDraws::below_u32(std::uint64_t n) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (n > kMax) {
        // Beyond any set a request can carry; still uniform and finite.
        const std::uint64_t zone =
            std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
        for (;;) {
            auto hi = u32();
            NUVREL_CHECK(hi);
            auto lo = u32();
            NUVREL_CHECK(lo);
            std::uint64_t v = (static_cast<std::uint64_t>(*hi) << 32) | *lo;
            if (v < zone) return static_cast<std::size_t>(v % n);
        }
    }
    // For n = 10 the zone is 4294967290, and the six values from there up are drawn again.
    const std::uint64_t zone = kMax - kMax % n;
    for (;;) {
        auto v = u32();
        NUVREL_CHECK(v);
        if (*v < zone) return static_cast<std::size_t>(*v % n);
    }
}

std::expected<std::size_t, std::string> RandomDraws::pick_random_index(std::size_t n) {
    if (n == 0) return std::unexpected(std::string("Cannot select from empty set"));
    if (n > 256) return below_u32(n);
    // For n = 62 the zone is 248, so each index has exactly four bytes. Without the redraw, 248 to
    // 255 would give indexes 0 to 7 a fifth.
    const unsigned zone = 256 - 256 % static_cast<unsigned>(n);
    for (;;) {
        auto b = byte();
        NUVREL_CHECK(b);
        if (*b < zone) return static_cast<std::size_t>(*b % n);
    }
}

std::expected<std::size_t, std::string> RandomDraws::pick_random_word_index(std::size_t n) {
    if (n == 0) return std::unexpected(std::string("Cannot select from empty list"));
    return below_u32(n);
}

}  // namespace nuvrel::generator
