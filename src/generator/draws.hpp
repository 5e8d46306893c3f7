#pragma once
// Uniform index draws from the system's cryptographic random source, read through a small
// buffer so a password costs one system call, not one per character. Draws that would bias
// the result are rejected and drawn again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nuvrel::generator {

inline constexpr std::string_view kRngFailure = "RNG failure";

class RandomDraws {
public:
    RandomDraws() = default;
    RandomDraws(const RandomDraws&) = delete;
    RandomDraws& operator=(const RandomDraws&) = delete;
    ~RandomDraws();

    std::expected<std::uint8_t, std::string> byte();
    // Four bytes, little-endian.
    std::expected<std::uint32_t, std::string> u32();

    // Uniform below n from single bytes (n up to 256). Larger sets, which only a long custom
    // symbol text makes, are drawn from 32-bit values instead: one byte cannot serve them.
    std::expected<std::size_t, std::string> pick_random_index(std::size_t n);
    // Uniform below n from 32-bit values (zone: the largest 32-bit value less its remainder by n).
    std::expected<std::size_t, std::string> pick_random_word_index(std::size_t n);
    // The same 32-bit draw without the empty-set check (n >= 1).
    std::expected<std::size_t, std::string> below_u32(std::uint64_t n);

private:
    bool refill();

    std::array<std::uint8_t, 256> buf_{};
    std::size_t pos_ = buf_.size();
};

}  // namespace nuvrel::generator
