/*
 * Encodes bytes as Base64 and decodes them strictly, in the standard alphabet with required
 * padding and the URL alphabet with none. The public functions are thin wrappers that choose
 * alphabet, padding rule and output type for one shared encode and one shared decode. Decoding
 * refuses leftover bits as well as wrong symbols and padding, so within one variant no two
 * accepted texts give the same bytes.
 */
#include "base/base64.hpp"

#include <fmt/format.h>

#include <array>

#include "base/expected.hpp"

namespace nuvrel::base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = '=';

// Inverts an alphabet at compile time: symbol byte to its 6-bit value, anything else to kInvalid.
// "=" is in neither alphabet, so padding inside a leading quad is refused as an invalid byte.
constexpr std::array<std::uint8_t, 256> make_table(const char* alphabet) {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (int i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr auto kStdTable = make_table(kStd);
constexpr auto kUrlTable = make_table(kUrl);

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = in.size() - i;
    // One byte left over fills two symbols, the second with four zero bits: 0x4D gives 19 and 16,
    // so "TQ==" padded and "TQ" unpadded.
    if (rest == 1) {
        std::uint32_t v = in[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Decoding follows one fixed order of checks so that a given malformed text always
// yields the same error: a trailing stray byte, then the full leading quads, then the
// final (possibly padded) quad.
template <class Out>
std::expected<void, Base64Error> decode(std::string_view text, const std::array<std::uint8_t, 256>& table,
                                        bool require_pad, Out& out) {
    using K = Base64Error::Kind;
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t len = text.size();
    const std::size_t rem = len % 4;
    // A text such as "QUJD" plus a newline reports the newline at offset 4. If the stray byte is a
    // valid symbol, the checks go on and end in InvalidLength unless an earlier byte is wrong.
    if (rem == 1) {
        std::uint8_t last = in[len - 1];
        if (last != kPad && table[last] == kInvalid) return std::unexpected(Base64Error{K::InvalidByte, len - 1, last});
    }
    std::size_t body = len - rem;
    // The last full quad is held back for the loop below, the only place where padding is
    // accepted.
    if (rem == 0 && body >= 4) body -= 4;
    // Enough for the whole result, so push_back need not grow the buffer. On an error, out may
    // already hold bytes of earlier quads.
    out.reserve(len / 4 * 3 + 3);
    for (std::size_t q = 0; q < body; q += 4) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint8_t m = table[in[q + k]];
            if (m == kInvalid) return std::unexpected(Base64Error{K::InvalidByte, q + k, in[q + k]});
            v = (v << 6) | m;
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    std::size_t morsels = 0, padding = 0, first_pad = 0;
    std::uint8_t last_symbol = 0;
    std::uint8_t m4[4] = {0, 0, 0, 0};
    for (std::size_t i = body; i < len; ++i) {
        std::uint8_t b = in[i];
        std::size_t li = i - body;
        if (b == kPad) {
            // One symbol carries only 6 bits, less than a byte, so "=" cannot stand in the first
            // two places.
            if (li < 2) return std::unexpected(Base64Error{K::InvalidByte, i, b});
            if (padding == 0) first_pad = i;
            ++padding;
            continue;
        }
        // A symbol after padding blames the first "=", not the symbol: "QQ=A" reports offset 2.
        if (padding > 0) return std::unexpected(Base64Error{K::InvalidByte, first_pad, kPad});
        last_symbol = b;
        std::uint8_t m = table[b];
        if (m == kInvalid) return std::unexpected(Base64Error{K::InvalidByte, i, b});
        m4[morsels++] = m;
    }
    // Here offset carries the count of symbols read, which to_string prints as the length: "A"
    // reports 1.
    if (len != 0 && morsels < 2) return std::unexpected(Base64Error{K::InvalidLength, body + morsels, 0});
    // With required padding, "QQ==" passes and "QQ" fails; without it, "QQ" passes and any "="
    // fails.
    if (require_pad) {
        if ((padding + morsels) % 4 != 0) return std::unexpected(Base64Error{K::InvalidPadding});
    } else if (padding > 0) {
        return std::unexpected(Base64Error{K::InvalidPadding});
    }
    if (morsels == 0) return {};
    std::uint32_t v = (m4[0] << 18) | (m4[1] << 12) | (m4[2] << 6) | m4[3];
    // The bits of v below the last whole byte must be zero. "QQ" gives 0x410000 and decodes to
    // 0x41; "QR" gives 0x411000, whose 0x1000 is left over, so it is refused at offset 1.
    std::uint32_t unused_mask = morsels == 2 ? 0xFFFF : morsels == 3 ? 0xFF : 0;
    if (v & unused_mask) return std::unexpected(Base64Error{K::InvalidLastSymbol, body + morsels - 1, last_symbol});
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (morsels >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (morsels == 4) out.push_back(static_cast<std::uint8_t>(v));
    return {};
}

}  // namespace

std::string Base64Error::to_string() const {
    switch (kind) {
        case Kind::InvalidByte:
            return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
        case Kind::InvalidLength:
            return fmt::format("Invalid input length: {}", offset);
        case Kind::InvalidLastSymbol:
            return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
        case Kind::InvalidPadding:
            return "Invalid padding";
    }
    return "Invalid padding";
}

std::string base64_encode(std::span<const std::uint8_t> data) {
    return encode(data, kStd, true);
}
std::string base64_encode(std::string_view data) {
    return encode(as_bytes(data), kStd, true);
}
std::string base64url_encode(std::span<const std::uint8_t> data) {
    return encode(data, kUrl, false);
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    NUVREL_CHECK(decode(text, kStdTable, true, out));
    return out;
}

// Decodes straight into SecretBytes, so the plain bytes never pass through an ordinary vector.
std::expected<SecretBytes, Base64Error> base64_decode_secret(std::string_view text) {
    SecretBytes out;
    NUVREL_CHECK(decode(text, kStdTable, true, out));
    return out;
}

// Does not accept padded text, so it pairs with base64url_encode and not with base64_encode.
std::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    NUVREL_CHECK(decode(text, kUrlTable, false, out));
    return out;
}

}  // namespace nuvrel::base
