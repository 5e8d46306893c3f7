#pragma once
// The system's cryptographic random source (getrandom). A failure is an error, never a weaker source.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "base/expected.hpp"
#include "base/io_error.hpp"

namespace nuvrel::base {

std::expected<void, IoError> fill_random(std::span<std::uint8_t> out) noexcept;

// While one lives on a thread, that thread's small draws (fill_random, and so every id and nonce
// drawn on it) are cut from bytes the system gave kBytes at a time, instead of one system call
// a draw: for a run that draws for thousands of pages. The bytes are the system's own, each
// handed out once and wiped from the buffer as it goes; what is left is wiped when the last
// one on the thread ends. A process forked meanwhile draws afresh, never the parent's bytes.
class RandomBatch {
public:
    static constexpr std::size_t kBytes = 4096;
    RandomBatch() noexcept;
    ~RandomBatch();
    RandomBatch(const RandomBatch&) = delete;
    RandomBatch& operator=(const RandomBatch&) = delete;
};

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, IoError> random_array() noexcept {
    std::array<std::uint8_t, N> a{};
    NUVREL_CHECK(fill_random(a));
    return a;
}

// N random bytes as 2N lower-case hex digits: names of temporary files, ids.
template <std::size_t N>
std::expected<std::string, IoError> random_hex() {
    auto bytes = random_array<N>();
    NUVREL_CHECK(bytes);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * N);
    for (const std::uint8_t b : *bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// Sets the version-4 and variant bits on `bytes` and writes them in the 8-4-4-4-12 form.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

inline std::expected<std::string, IoError> random_uuid_v4() {
    auto b = random_array<16>();
    NUVREL_CHECK(b);
    return format_uuid_v4(*b);
}

}  // namespace nuvrel::base
