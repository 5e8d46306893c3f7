#pragma once
// The SSH wire encoding (RFC 4251 section 5): big-endian u32, length-prefixed strings and
// mpints, read strictly and written canonically.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace nuvrel::ssh_keys {

class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}

    // Each fails with "message truncated" when the bytes run out.
    std::expected<std::uint8_t, std::string> u8();
    std::expected<std::uint32_t, std::string> u32();
    std::expected<std::span<const std::uint8_t>, std::string> string();
    std::expected<std::string_view, std::string> text();
    // The magnitude of a non-negative mpint in its minimal form; refuses negative and padded ones.
    std::expected<std::span<const std::uint8_t>, std::string> mpint();
    std::expected<std::span<const std::uint8_t>, std::string> bytes(std::size_t n);

    std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }
    bool at_end() const { return pos_ == data_.size(); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Appends into a buffer that is wiped when released, since private sections pass through it.
class WireWriter {
public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v);
    void string(std::span<const std::uint8_t> s);
    void string(std::string_view s) { string(base::as_bytes(s)); }
    // A non-negative magnitude (leading zeros allowed) as a minimal mpint.
    void mpint(std::span<const std::uint8_t> magnitude);
    void raw(std::span<const std::uint8_t> s) { out_.insert(out_.end(), s.begin(), s.end()); }

    const base::SecretBytes& bytes() const { return out_; }
    std::vector<std::uint8_t> public_bytes() const { return {out_.begin(), out_.end()}; }

private:
    base::SecretBytes out_;
};

}  // namespace nuvrel::ssh_keys
