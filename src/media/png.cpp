// PNG through libpng. It reports errors with longjmp, so the work sits in functions whose locals
// have no destructors; the buffers they fill belong to the caller.
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/codec_kit.hpp"
#include "media/image.hpp"

namespace nuvrel::media {
namespace {

// One object serves both directions and both kinds of callback. libpng hands its address back as
// the error pointer and as the I/O pointer. Decoding walks `in` with `pos`, encoding appends to
// `out`, and either one leaves its message in `error`.
struct PngIo {
    std::span<const std::uint8_t> in;
    std::size_t pos = 0;
    std::string error;
    std::vector<std::uint8_t>* out = nullptr;
};

// libpng requires that an error handler does not return. The message goes into the caller's PngIo
// first, then the jump lands in the setjmp branch of png_decode_into or png_encode_into.
void png_fail(png_structp png, png_const_charp msg) {
    static_cast<PngIo*>(png_get_error_ptr(png))->error = msg ? msg : "unknown error";
    png_longjmp(png, 1);
}
void png_quiet(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep data, png_size_t n) {
    auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
    // `pos` never passes in.size(), so this subtraction cannot wrap, whereas pos + n might. With
    // 10 bytes and pos at 8, a request for 4 finds 2 left and jumps away before the copy.
    if (io->in.size() - io->pos < n) png_error(png, "unexpected end of file");
    std::memcpy(data, io->in.data() + io->pos, n);
    io->pos += n;
}

bool png_decode_into(PngIo& io, Image& img, std::vector<png_bytep>& rows) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, png_fail, png_quiet);
    if (!png) {
        io.error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        io.error = "out of memory";
        return false;
    }
    // Returns 0 when first called and 1 after png_fail jumps back. `png` and `info` are set before
    // this point and not changed after it, so they still hold valid values for the cleanup.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &io, png_read_bytes);
    // Ancillary chunks (profiles, text) are never used; cap what one may cost.
    png_set_chunk_malloc_max(png, 8u << 20);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    const int depth = png_get_bit_depth(png, info);
    const int ct = png_get_color_type(png, info);
    // Together with the next two steps this leaves whole 8- or 16-bit samples in one to four
    // channels, the only layouts ColorType is chosen from below.
    if (ct == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (ct == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_swap(png);  // native order for our 16-bit samples
    png_set_interlace_handling(png);
    // Must come after the transforms and before the queries below, which then describe the rows as
    // delivered and not as stored. A 4-bit palette image with tRNS now reports 8 bits and 4
    // channels, hence Rgba8.
    png_read_update_info(png, info);
    const int channels = png_get_channels(png, info);
    const bool wide = png_get_bit_depth(png, info) == 16;
    ColorType t;
    switch (channels) {
        case 1:
            t = wide ? ColorType::L16 : ColorType::L8;
            break;
        case 2:
            t = wide ? ColorType::La16 : ColorType::La8;
            break;
        case 3:
            t = wide ? ColorType::Rgb16 : ColorType::Rgb8;
            break;
        default:
            t = wide ? ColorType::Rgba16 : ColorType::Rgba8;
            break;
    }
    // Width and height come straight from the file header, so they are judged before memory is
    // taken for them. This exit does not pass through png_error and therefore frees the structs
    // itself.
    if (auto ok = check_decode_size(w, h, t); !ok) {
        io.error = ok.error();
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    allocate(img, w, h, t);
    // Bytes per row, not samples: 100 pixels of Rgb16 take 100 * 3 * 2 = 600. Widening `w` first
    // keeps the product out of 32-bit arithmetic.
    const std::size_t stride = std::size_t{w} * channels * (wide ? 2 : 1);
    rows.resize(h);
    auto* base = wide ? reinterpret_cast<png_bytep>(img.px16.data()) : img.px8.data();
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = base + y * stride;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

void png_write_bytes(png_structp png, png_bytep data, png_size_t n) {
    auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
    io->out->insert(io->out->end(), data, data + n);
}
void png_flush_nothing(png_structp) {}

bool png_encode_into(PngIo& io, const Image& img, std::vector<png_bytep>& rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, png_fail, png_quiet);
    if (!png) {
        io.error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        io.error = "out of memory";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &io, png_write_bytes, png_flush_nothing);
    const bool wide = is_16bit(img.type);
    const unsigned ch = channel_count(img.type);
    const int ct = ch == 1   ? PNG_COLOR_TYPE_GRAY
                   : ch == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
                   : ch == 3 ? PNG_COLOR_TYPE_RGB
                             : PNG_COLOR_TYPE_RGB_ALPHA;
    png_set_IHDR(png, info, img.width, img.height, wide ? 16 : 8, ct, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);  // the fast deflate setting
    // Lets libpng choose a filter for each row instead of fixing one for the image.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_write_info(png, info);
    // PNG stores the high byte of a 16-bit sample first, while ours are in native order: 0x1234
    // lies in memory as 34 12 and is written as 12 34.
    if (wide) png_set_swap(png);
    const std::size_t stride = std::size_t{img.width} * ch * (wide ? 2 : 1);
    rows.resize(img.height);
    // The casts only satisfy libpng's non-const row type. It copies each row into its own buffer
    // before filtering or swapping, so the image is not changed.
    auto* base = wide ? reinterpret_cast<png_bytep>(const_cast<std::uint16_t*>(img.px16.data()))
                      : const_cast<png_bytep>(img.px8.data());
    for (std::uint32_t y = 0; y < img.height; ++y) rows[y] = base + y * stride;
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

// `io`, `img` and `rows` live in this frame, which a longjmp does not cross, so their destructors
// run normally after a failed decode.
DecodeResult decode_png(std::span<const std::uint8_t> bytes) {
    return guarded([&]() -> DecodeResult {
        PngIo io;
        io.in = bytes;
        Image img;
        std::vector<png_bytep> rows;
        if (!png_decode_into(io, img, rows)) return std::unexpected(io.error);
        return img;
    });
}

// The pixel vector must hold width * height * channels samples, because the row pointers are
// computed from those numbers alone. After a failure the bytes already appended to `out` are
// dropped with it.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Image& img) {
    std::vector<std::uint8_t> out;
    PngIo io{};
    io.out = &out;
    std::vector<png_bytep> rows;
    if (!png_encode_into(io, img, rows)) return std::unexpected(io.error);
    return out;
}

}  // namespace nuvrel::media
