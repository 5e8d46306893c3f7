// What the codecs share: the colour types, the size limits, the format by content and the
// dispatch to each codec's file, at most two decodes at once.
#include <fmt/format.h>

#include <cstring>
#include <semaphore>

#include "media/codec_kit.hpp"
#include "media/image.hpp"

namespace nuvrel::media {

// Turns raw image bytes into a decoded picture: decode_image waits for one of two slots, picks a
// codec from the leading bytes and hands back its result. A codec passes the header's dimensions
// to check_decode_size and then calls allocate, which relies on that check and tests nothing
// itself. Both work out the size from channel_count and is_16bit, so a colour type missing from
// these counts as four channels of 8 bits.
unsigned channel_count(ColorType t) noexcept {
    switch (t) {
        case ColorType::L8:
        case ColorType::L16:
            return 1;
        case ColorType::La8:
        case ColorType::La16:
            return 2;
        case ColorType::Rgb8:
        case ColorType::Rgb16:
            return 3;
        default:
            return 4;
    }
}

bool is_16bit(ColorType t) noexcept {
    return t == ColorType::L16 || t == ColorType::La16 || t == ColorType::Rgb16 || t == ColorType::Rgba16;
}

std::string_view color_type_name(ColorType t) noexcept {
    switch (t) {
        case ColorType::L8:
            return "L8";
        case ColorType::La8:
            return "La8";
        case ColorType::Rgb8:
            return "Rgb8";
        case ColorType::Rgba8:
            return "Rgba8";
        case ColorType::L16:
            return "L16";
        case ColorType::La16:
            return "La16";
        case ColorType::Rgb16:
            return "Rgb16";
        default:
            return "Rgba16";
    }
}

// The sides are tested first, which keeps the product small: 16384 * 16384 * 8 is 2^31 and cannot
// overflow 64 bits. Both limits are needed, as a 16384x16384 image passes the side test but takes
// 805,306,368 bytes as Rgb8.
std::expected<void, std::string> check_decode_size(std::uint64_t width, std::uint64_t height, ColorType t) {
    if (width == 0 || height == 0) return std::unexpected(fmt::format("image has no pixels ({}x{})", width, height));
    if (width > kMaxDecodeSide || height > kMaxDecodeSide)
        return std::unexpected(fmt::format("image of {}x{} pixels exceeds the limit of {} pixels per side", width,
                                           height, kMaxDecodeSide));
    const std::uint64_t bytes = width * height * channel_count(t) * (is_16bit(t) ? 2 : 1);
    if (bytes > kMaxDecodeBytes)
        return std::unexpected(fmt::format("image of {}x{} pixels needs {} bytes, above the limit of {} bytes", width,
                                           height, bytes, kMaxDecodeBytes));
    return {};
}

void allocate(Image& img, std::uint32_t w, std::uint32_t h, ColorType t) {
    img.width = w;
    img.height = h;
    img.type = t;
    // n counts samples, not bytes, and w is widened first so that the product is not formed in 32
    // bits.
    const std::size_t n = std::size_t{w} * h * channel_count(t);
    if (is_16bit(t))
        img.px16.assign(n, 0);
    else
        img.px8.assign(n, 0);
}

namespace {

std::counting_semaphore<2> g_decodes(2);

// Holds one slot for its lifetime, so a return or an exception gives it back. A copy would release
// the slot twice, hence the deleted copies.
struct DecodeSlot {
    DecodeSlot() { g_decodes.acquire(); }
    ~DecodeSlot() { g_decodes.release(); }
    DecodeSlot(const DecodeSlot&) = delete;
    DecodeSlot& operator=(const DecodeSlot&) = delete;
};

}  // namespace

// Input too short for a signature fails the size test before memcmp reads it, so empty input ends
// as Unknown.
ImageFormat detect_format(std::span<const std::uint8_t> b) noexcept {
    auto starts = [&](std::string_view m, std::size_t at = 0) {
        return b.size() >= at + m.size() && std::memcmp(b.data() + at, m.data(), m.size()) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
    if (starts("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
    if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::Gif;
    // Bytes 4 to 7 hold the RIFF chunk's size, which varies, so the second tag is looked for at 8.
    if (starts("RIFF") && starts("WEBP", 8)) return ImageFormat::WebP;
    if (starts("BM")) return ImageFormat::Bmp;
    return ImageFormat::Unknown;
}

DecodeResult decode_image(std::span<const std::uint8_t> bytes) {
    DecodeSlot slot;
    switch (detect_format(bytes)) {
        case ImageFormat::Png:
            return decode_png(bytes);
        case ImageFormat::Jpeg:
            return decode_jpeg(bytes);
        case ImageFormat::Gif:
            return decode_gif(bytes);
        case ImageFormat::WebP:
            return decode_webp(bytes);
        case ImageFormat::Bmp:
            return decode_bmp(bytes);
        default:
            return std::unexpected(std::string("the image format could not be determined"));
    }
}

}  // namespace nuvrel::media
