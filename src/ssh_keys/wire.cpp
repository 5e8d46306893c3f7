/*
 * Reads and builds SSH wire data, the reader over one cursor and the writer into one growing
 * buffer. The reader keeps pos_ at or below the data size, so its size checks cannot wrap, and the
 * spans it hands out point into the caller's bytes, which must outlive them.
 */
#include "ssh_keys/wire.hpp"

#include "base/expected.hpp"

namespace nuvrel::ssh_keys {
namespace {

std::unexpected<std::string> truncated() {
    return std::unexpected(std::string("message truncated"));
}

}  // namespace

std::expected<std::uint8_t, std::string> WireReader::u8() {
    if (data_.size() - pos_ < 1) return truncated();
    return data_[pos_++];
}

std::expected<std::uint32_t, std::string> WireReader::u32() {
    if (data_.size() - pos_ < 4) return truncated();
    const auto* p = data_.data() + pos_;
    pos_ += 4;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::expected<std::span<const std::uint8_t>, std::string> WireReader::bytes(std::size_t n) {
    if (data_.size() - pos_ < n) return truncated();
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
}

std::expected<std::span<const std::uint8_t>, std::string> WireReader::string() {
    // A length without its full body puts the cursor back before the length, so a failed read
    // consumes nothing.
    const std::size_t start = pos_;
    auto n = u32();
    NUVREL_CHECK(n);
    if (data_.size() - pos_ < *n) {
        pos_ = start;
        return truncated();
    }
    return bytes(*n);
}

std::expected<std::string_view, std::string> WireReader::text() {
    auto s = string();
    NUVREL_CHECK(s);
    return base::as_text(*s);
}

std::expected<std::span<const std::uint8_t>, std::string> WireReader::mpint() {
    auto s = string();
    NUVREL_CHECK(s);
    if (s->empty()) return *s;
    if ((*s)[0] & 0x80) return std::unexpected(std::string("negative mpint"));
    // A zero byte is accepted only as the sign pad: 00 80 gives 80, while 00 7f and a lone 00 are
    // refused. Zero itself is the empty string.
    if ((*s)[0] == 0) {
        if (s->size() == 1 || !((*s)[1] & 0x80)) return std::unexpected(std::string("mpint with a leading zero"));
        return s->subspan(1);
    }
    return *s;
}

void WireWriter::u32(std::uint32_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 24));
    out_.push_back(static_cast<std::uint8_t>(v >> 16));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
}

void WireWriter::string(std::span<const std::uint8_t> s) {
    u32(static_cast<std::uint32_t>(s.size()));
    raw(s);
}

void WireWriter::mpint(std::span<const std::uint8_t> m) {
    while (!m.empty() && m[0] == 0) m = m.subspan(1);
    // A set top bit would read as a minus sign, so 00 00 80 is written as length 2, then 00 80;
    // zero becomes length 0.
    const bool pad = !m.empty() && (m[0] & 0x80);
    u32(static_cast<std::uint32_t>(m.size() + (pad ? 1 : 0)));
    if (pad) out_.push_back(0);
    raw(m);
}

}  // namespace nuvrel::ssh_keys
