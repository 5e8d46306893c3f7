#pragma once
// The framing of one object in a git pack: its type and size, then for a delta where its base is
// (a distance back in the same pack, or the base's id), then the deflated bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace nuvrel::history {

enum class PackEntryType : std::uint8_t { commit = 1, tree = 2, blob = 3, tag = 4, ofs_delta = 6, ref_delta = 7 };

// Room for any header of the type and size (a 64-bit size takes ten bytes).
inline constexpr std::size_t kMaxPackEntryHeader = 10;

// Writes the type and size into `out`; answers how many bytes it took.
inline std::size_t write_pack_entry_header(unsigned type, std::uint64_t size, unsigned char* out) {
    std::size_t n = 0;
    unsigned char c = static_cast<unsigned char>((type << 4) | (size & 15u));
    size >>= 4;
    while (size != 0) {
        out[n++] = c | 0x80u;
        c = static_cast<unsigned char>(size & 0x7fu);
        size >>= 7;
    }
    out[n++] = c;
    return n;
}

struct PackEntryHeader {
    unsigned type = 0;
    std::uint64_t size = 0;  // of the object, or of the delta for a delta
    std::size_t length = 0;  // bytes of the type and size
};

// Reads the type and size at the start of `bytes`; none when they run past its end or overflow.
inline std::optional<PackEntryHeader> read_pack_entry_header(std::span<const unsigned char> bytes) {
    if (bytes.empty()) return std::nullopt;
    PackEntryHeader h;
    unsigned char c = bytes[0];
    h.type = (c >> 4) & 7u;
    h.size = c & 15u;
    unsigned shift = 4;
    std::size_t i = 1;
    while (c & 0x80u) {
        if (i == bytes.size() || shift > 57) return std::nullopt;
        c = bytes[i++];
        h.size |= static_cast<std::uint64_t>(c & 0x7fu) << shift;
        shift += 7;
    }
    h.length = i;
    return h;
}

// The distance of an offset delta's base, in git's form: seven bits a byte, most significant first,
// each continuation adding one so that no value has two spellings.
inline std::size_t write_delta_distance(std::uint64_t distance, unsigned char* out) {
    unsigned char buf[kMaxPackEntryHeader];
    std::size_t pos = sizeof buf - 1;
    buf[pos] = static_cast<unsigned char>(distance & 0x7fu);
    while (distance >>= 7) buf[--pos] = static_cast<unsigned char>(0x80u | (--distance & 0x7fu));
    const std::size_t n = sizeof buf - pos;
    for (std::size_t i = 0; i < n; ++i) out[i] = buf[pos + i];
    return n;
}

struct DeltaDistance {
    std::uint64_t distance = 0;
    std::size_t length = 0;
};

inline std::optional<DeltaDistance> read_delta_distance(std::span<const unsigned char> bytes) {
    if (bytes.empty()) return std::nullopt;
    std::size_t i = 0;
    unsigned char c = bytes[i++];
    std::uint64_t d = c & 0x7fu;
    while (c & 0x80u) {
        if (i == bytes.size() || d >= (std::uint64_t{1} << 56)) return std::nullopt;
        c = bytes[i++];
        d = ((d + 1) << 7) | (c & 0x7fu);
    }
    return DeltaDistance{d, i};
}

}  // namespace nuvrel::history
