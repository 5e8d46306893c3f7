// Our own BMP reader: core and info headers (12 to 124 bytes), palettes of 1, 4 and 8 bits,
// RLE4 and RLE8, 16 and 32 bits with or without bit fields, and 24 bits. Every size is taken
// from the header and checked before a pixel buffer exists.
#include <fmt/format.h>

#include <array>
#include <bit>
#include <climits>
#include <cstring>

#include "base/expected.hpp"
#include "media/image.hpp"

namespace nuvrel::media {
namespace {

// Compression values that decode_bmp accepts. Any other value matches no case in its switch and is
// refused.
constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;

// Reads two bytes, low byte first: 34 12 in hex gives 0x1234. Neither reader checks bounds, so
// callers must have compared the size beforehand.
std::uint32_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8));
}
// The bytes are widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Describes where one colour channel sits in a pixel and how to scale it to 8 bits. A zero mask
// means the channel is absent, and get then returns 0 without dividing by the zero max.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint64_t max = 0;
    static std::expected<Channel, std::string> of(std::uint32_t mask) {
        Channel c;
        c.mask = mask;
        if (!mask) return c;
        c.shift = std::countr_zero(mask);
        const std::uint32_t bits = mask >> c.shift;
        // A solid run of ones shares no bit with its successor: 0b111 & 0b1000 is 0, while 0b101 &
        // 0b110 leaves 0b100 and is refused.
        if ((bits & (bits + 1)) != 0)
            return std::unexpected(fmt::format("bit field mask {:#x} is not contiguous", mask));
        c.max = bits;
        return c;
    }
    std::uint8_t get(std::uint32_t px) const {
        if (!mask) return 0;
        // Maps the channel's own range to 0..255, rounding down. With a 5-bit mask max is 31, so
        // 31 gives 255 and 16 gives 131.
        return static_cast<std::uint8_t>(((px & mask) >> shift) * 255 / max);
    }
};

std::unexpected<std::string> fail(std::string why) {
    return std::unexpected(std::move(why));
}

}  // namespace

// Both header families are reduced to the same set of values: size, depth, compression, palette
// position and masks. After the checks, RLE data is decoded in its own branch, which returns
// early; all other data is read row by row.
DecodeResult decode_bmp(std::span<const std::uint8_t> b) {
    // The 18 bytes reach to the end of the header size field, the last thing read before the next
    // size check.
    if (b.size() < 18 || b[0] != 'B' || b[1] != 'M') return fail("not a BMP file");
    const std::uint32_t offset = u32(b, 10);
    const std::uint32_t dib = u32(b, 14);
    if (dib != 12 && dib != 40 && dib != 52 && dib != 56 && dib != 64 && dib != 108 && dib != 124)
        return fail(fmt::format("unsupported BMP header size {}", dib));
    if (b.size() < 14 + static_cast<std::size_t>(dib)) return fail("truncated BMP header");

    std::int64_t width, height;
    std::uint32_t bpp, compression = kRgb, colors_used = 0;
    std::size_t palette_at = 14 + dib;
    std::size_t palette_entry = 4;
    std::uint32_t rmask = 0, gmask = 0, bmask = 0, amask = 0;
    // The short header has 16-bit dimensions, no compression field and palette entries of three
    // bytes instead of four.
    if (dib == 12) {
        width = u16(b, 18);
        height = static_cast<std::int16_t>(u16(b, 20));
        bpp = u16(b, 24);
        palette_entry = 3;
    } else {
        width = static_cast<std::int32_t>(u32(b, 18));
        height = static_cast<std::int32_t>(u32(b, 22));
        bpp = u16(b, 28);
        compression = u32(b, 30);
        colors_used = u32(b, 46);
        if (compression == kBitfields || compression == kAlphaBitfields) {
            constexpr std::size_t masks_at = 54;
            // With a 40-byte header and three masks, the masks fill bytes 54 to 65 and the palette
            // position moves to 66. A 56-byte header already contains all four, so the position
            // stays at 70.
            const bool alpha = compression == kAlphaBitfields || dib >= 56;
            const std::size_t n = alpha ? 16 : 12;
            if (b.size() < masks_at + n) return fail("truncated BMP bit fields");
            // Masks the header does not hold follow it, before the palette.
            if (masks_at + n > 14 + static_cast<std::size_t>(dib)) palette_at = masks_at + n;
            rmask = u32(b, masks_at);
            gmask = u32(b, masks_at + 4);
            bmask = u32(b, masks_at + 8);
            if (alpha) amask = u32(b, masks_at + 12);
        }
    }
    if (width <= 0) return fail(fmt::format("invalid BMP width {}", width));
    if (height == 0 || height == INT32_MIN) return fail("invalid BMP height 0");
    // A negative height means the first stored row is the top one: -20 becomes 20 rows with
    // top_down set.
    const bool top_down = height < 0;
    if (top_down) height = -height;
    if (top_down && (compression == kRle8 || compression == kRle4)) return fail("a top-down BMP cannot be RLE");

    const bool paletted = bpp == 1 || bpp == 4 || bpp == 8;
    bool ok_combo = false;
    switch (compression) {
        case kRgb:
            ok_combo = paletted || bpp == 16 || bpp == 24 || bpp == 32;
            break;
        case kRle8:
            ok_combo = bpp == 8;
            break;
        case kRle4:
            ok_combo = bpp == 4;
            break;
        case kBitfields:
        case kAlphaBitfields:
            ok_combo = bpp == 16 || bpp == 32;
            break;
    }
    if (!ok_combo) return fail(fmt::format("unsupported BMP encoding: {} bits, compression {}", bpp, compression));
    // Without bit fields, 16-bit pixels have five bits per channel and the highest bit is ignored.
    if (compression == kRgb && bpp == 16) {
        rmask = 0x7C00;
        gmask = 0x03E0;
        bmask = 0x001F;
    }
    if (compression == kRgb && (bpp == 24 || bpp == 32)) {
        rmask = 0x00FF0000;
        gmask = 0x0000FF00;
        bmask = 0x000000FF;
    }
    // Alpha needs a nonzero mask, which only the bit field encodings can supply. Paletted images
    // therefore always have three channels, which put_index relies on.
    const ColorType t = amask ? ColorType::Rgba8 : ColorType::Rgb8;
    NUVREL_CHECK(check_decode_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), t));
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);

    std::vector<std::array<std::uint8_t, 3>> palette;
    if (paletted) {
        // Zero stands for a full palette, so 4 bits give 16 entries. Larger counts are cut to 256,
        // the most an 8-bit index can reach.
        std::uint64_t count = colors_used ? colors_used : (1u << bpp);
        if (count > 256) count = 256;
        if (palette_at + count * palette_entry > b.size()) return fail("truncated BMP palette");
        palette.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = palette_at + i * palette_entry;
            // Entries are stored blue first and are turned into red, green, blue here.
            palette[i] = {b[at + 2], b[at + 1], b[at]};
        }
    }
    if (offset > b.size()) return fail("BMP pixel data lies beyond the end of the file");
    const std::span<const std::uint8_t> data = b.subspan(offset);
    const unsigned ch = channel_count(t);

    Image img;
    img.width = w;
    img.height = h;
    img.type = t;
    // An index past the end of a short palette leaves the pixel as it was, which is black because
    // the buffer starts zeroed.
    auto put_index = [&](std::uint8_t* px, std::uint32_t idx) {
        if (idx < palette.size()) std::memcpy(px, palette[idx].data(), 3);
    };

    if (compression == kRle8 || compression == kRle4) {
        img.px8.assign(std::size_t{w} * h * ch, 0);
        std::size_t pos = 0;
        std::uint64_t x = 0, y = 0;  // y counts rows from the bottom
        auto pixel = [&](std::uint32_t idx) {
            // x moves on even when nothing is drawn, so a run crossing the right edge is clipped
            // and does not wrap into the next row.
            if (x < w && y < h) put_index(img.px8.data() + ((h - 1 - y) * std::size_t{w} + x) * ch, idx);
            ++x;
        };
        const bool four = compression == kRle4;
        // Data that stops without an end mark is accepted, and the rows not reached stay black.
        while (pos + 1 < data.size() && y < h) {
            const std::uint8_t n = data[pos], v = data[pos + 1];
            pos += 2;
            if (n > 0) {
                // An encoded run repeats v. In RLE4 its two halves alternate: n = 5 and v = 0x3A
                // give 3, 10, 3, 10, 3.
                for (unsigned i = 0; i < n && x < w; ++i) pixel(four ? ((i & 1) ? (v & 15) : (v >> 4)) : v);
                continue;
            }
            // A zero count makes the second byte a command: 0 ends the row, 1 ends the image, 2
            // moves the position, and 3 or more announces that many literal pixels.
            if (v == 0) {
                x = 0;
                ++y;
            } else if (v == 1) {
                break;
            } else if (v == 2) {
                if (pos + 1 >= data.size()) return fail("truncated BMP RLE delta");
                x += data[pos];
                y += data[pos + 1];
                pos += 2;
            } else {
                // Five RLE4 pixels take 3 bytes, and one byte of padding makes 4. The padding is
                // not part of the size check, so it may be missing at the end of the data.
                const std::size_t bytes = four ? (v + 1u) / 2 : v;
                if (pos + bytes > data.size()) return fail("truncated BMP RLE run");
                for (unsigned i = 0; i < v; ++i) {
                    const std::uint8_t byte = data[pos + (four ? i / 2 : i)];
                    pixel(four ? ((i & 1) ? (byte & 15) : (byte >> 4)) : byte);
                }
                pos += bytes + (bytes & 1);  // runs end on a 16-bit boundary
            }
        }
        return img;
    }

    // Rows are padded to four bytes: 3 pixels of 24 bits are 72 bits, which round up to 12 bytes.
    const std::uint64_t stride = ((std::uint64_t{w} * bpp + 31) / 32) * 4;
    // This covers every row with its padding, so the loops below read without further checks.
    if (stride * h > data.size()) return fail("truncated BMP pixel data");
    img.px8.assign(std::size_t{w} * h * ch, 0);
    Channel cr, cg, cb, ca;
    if (!paletted) {
        auto r = Channel::of(rmask), g = Channel::of(gmask), bl = Channel::of(bmask), a = Channel::of(amask);
        NUVREL_CHECK(r);
        NUVREL_CHECK(g);
        NUVREL_CHECK(bl);
        NUVREL_CHECK(a);
        cr = *r;
        cg = *g;
        cb = *bl;
        ca = *a;
    }
    for (std::uint32_t row = 0; row < h; ++row) {
        const std::uint8_t* src = data.data() + row * stride;
        // Rows normally start at the bottom, so with h = 3 the first stored row goes to y = 2.
        const std::uint32_t y = top_down ? row : h - 1 - row;
        std::uint8_t* dst = img.px8.data() + std::size_t{y} * w * ch;
        for (std::uint32_t x = 0; x < w; ++x, dst += ch) {
            if (paletted) {
                const std::uint32_t bit = x * bpp;
                const std::uint32_t byte = src[bit / 8];
                // The leftmost pixel sits in the highest bits. At 4 bits, x = 0 shifts by 4 and x
                // = 1 by 0; at 1 bit, x = 9 takes the second byte shifted by 6.
                const std::uint32_t idx = (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
                put_index(dst, idx);
                continue;
            }
            std::uint32_t px;
            if (bpp == 16)
                px = src[x * 2] | (src[x * 2 + 1] << 8);
            else if (bpp == 24)
                px = src[x * 3] | (src[x * 3 + 1] << 8) | (static_cast<std::uint32_t>(src[x * 3 + 2]) << 16);
            else
                px = u32(std::span<const std::uint8_t>(src + x * 4, 4), 0);
            dst[0] = cr.get(px);
            dst[1] = cg.get(px);
            dst[2] = cb.get(px);
            if (ch == 4) dst[3] = ca.get(px);
        }
    }
    return img;
}

}  // namespace nuvrel::media
