// WebP through libwebp: the first frame of an animation decoded, lossless encoding.
#include <fmt/format.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "media/codec_kit.hpp"
#include "media/image.hpp"

namespace nuvrel::media {
namespace {

// Wording for the status WebPGetFeatures gives decode_webp; the default branch also takes in
// VP8_STATUS_OK, so ask only after a failure.
std::string webp_status(VP8StatusCode s) {
    switch (s) {
        case VP8_STATUS_OUT_OF_MEMORY:
            return "out of memory";
        case VP8_STATUS_INVALID_PARAM:
            return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR:
            return "bitstream error";
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            return "unsupported feature";
        case VP8_STATUS_SUSPENDED:
            return "suspended";
        case VP8_STATUS_USER_ABORT:
            return "user abort";
        case VP8_STATUS_NOT_ENOUGH_DATA:
            return "not enough data";
        default:
            return "invalid WebP data";
    }
}

std::string webp_encode_error(WebPEncodingError e) {
    switch (e) {
        case VP8_ENC_ERROR_OUT_OF_MEMORY:
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
            return "out of memory";
        case VP8_ENC_ERROR_BAD_DIMENSION:
            return "bad picture dimension";
        case VP8_ENC_ERROR_FILE_TOO_BIG:
            return "file too big";
        case VP8_ENC_ERROR_BAD_WRITE:
            return "write failed";
        default:
            return fmt::format("encoding error {}", static_cast<int>(e));
    }
}

// The sink libwebp calls with each finished chunk during WebPEncode. custom_ptr must hold the
// output vector before encoding starts, and chunks are appended in the order they come. Returning
// 1 tells the encoder to go on; a 0 would end it with a write error.
int webp_write_bytes(const std::uint8_t* data, std::size_t n, const WebPPicture* pic) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(pic->custom_ptr);
    out->insert(out->end(), data, data + n);
    return 1;
}

}  // namespace

DecodeResult decode_webp(std::span<const std::uint8_t> bytes) {
    return guarded([&]() -> DecodeResult {
        WebPBitstreamFeatures f;
        if (auto s = WebPGetFeatures(bytes.data(), bytes.size(), &f); s != VP8_STATUS_OK)
            return std::unexpected(webp_status(s));
        // WebPData only borrows the input, so `bytes` has to outlive the demuxer and the animation
        // decoder built on it.
        WebPData data{bytes.data(), bytes.size()};
        Image img;
        // The plain decode calls further down refuse animated files, so those go through the
        // demuxer and the animation decoder instead.
        if (f.has_animation) {
            WebPDemuxer* demux = WebPDemux(&data);
            if (!demux) return std::unexpected(std::string("invalid animated WebP"));
            const std::uint32_t cw = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
            const std::uint32_t ch = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
            WebPDemuxDelete(demux);
            // The size check comes before WebPAnimDecoderNew, which allocates whole canvases
            // itself. A small file can declare a huge one: 16384 by 16384 at four bytes a pixel is
            // already 1 GiB.
            NUVREL_CHECK(check_decode_size(cw, ch, ColorType::Rgba8));
            WebPAnimDecoderOptions opts;
            if (!WebPAnimDecoderOptionsInit(&opts)) return std::unexpected(std::string("WebP library mismatch"));
            opts.color_mode = MODE_RGBA;
            opts.use_threads = 0;
            WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &opts);
            if (!dec) return std::unexpected(std::string("invalid animated WebP"));
            // `frame` will point at a canvas the decoder owns. It is good only until the next
            // decoder call or the delete, which is why the pixels are copied out first.
            std::uint8_t* frame = nullptr;
            int ts = 0;
            if (!WebPAnimDecoderGetNext(dec, &frame, &ts) || !frame) {
                WebPAnimDecoderDelete(dec);
                return std::unexpected(std::string("the first WebP frame does not decode"));
            }
            // The animation decoder hands out the full composed canvas, not the frame's own
            // rectangle, so the image takes the canvas size and always four channels.
            allocate(img, cw, ch, ColorType::Rgba8);
            std::memcpy(img.px8.data(), frame, img.px8.size());
            WebPAnimDecoderDelete(dec);
            return img;
        }
        // A still without alpha is stored as three channels, which saves a quarter of the memory.
        const ColorType t = f.has_alpha ? ColorType::Rgba8 : ColorType::Rgb8;
        if (auto ok = check_decode_size(static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height), t);
            !ok)
            return std::unexpected(ok.error());
        allocate(img, static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height), t);
        // Rows are packed without padding: 640 pixels of Rgb8 give a stride of 1920 bytes. libwebp
        // checks stride and buffer size against the picture and returns null when they are too
        // small.
        const int stride = f.width * static_cast<int>(channel_count(t));
        const std::uint8_t* ok =
            f.has_alpha ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), img.px8.data(), img.px8.size(), stride)
                        : WebPDecodeRGBInto(bytes.data(), bytes.size(), img.px8.data(), img.px8.size(), stride);
        if (!ok) return std::unexpected(std::string("the WebP data does not decode"));
        return img;
    });
}

std::expected<std::vector<std::uint8_t>, std::string> encode_webp(const Image& src) {
    Image img = to_8bit(src);
    // The importers used below read only RGB or RGBA, so grey is widened first; La8 goes to four
    // channels to keep its alpha.
    if (img.type == ColorType::L8) img = to_rgb8(img);
    if (img.type == ColorType::La8) img = to_rgba8(img);
    WebPConfig config;
    if (!WebPConfigInit(&config)) return std::unexpected(std::string("WebP library mismatch"));
    config.lossless = 1;
    config.exact = 1;  // keep the colour under clear pixels: lossless means lossless
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) return std::unexpected(std::string("WebP library mismatch"));
    // Lossless coding works on ARGB samples. Without this flag the import would convert to YUV and
    // lose colour before the encoder ran.
    pic.use_argb = 1;
    pic.width = static_cast<int>(img.width);
    pic.height = static_cast<int>(img.height);
    const bool alpha = img.type == ColorType::Rgba8;
    const int stride = static_cast<int>(img.width) * (alpha ? 4 : 3);
    // The import copies the pixels into memory owned by `pic`, so from here each way out must pass
    // WebPPictureFree.
    const int imported = alpha ? WebPPictureImportRGBA(&pic, img.px8.data(), stride)
                               : WebPPictureImportRGB(&pic, img.px8.data(), stride);
    if (!imported) {
        WebPPictureFree(&pic);
        return std::unexpected(std::string("out of memory"));
    }
    std::vector<std::uint8_t> out;
    pic.writer = webp_write_bytes;
    pic.custom_ptr = &out;
    const int ok = WebPEncode(&config, &pic);
    // The error code is read before the picture is freed, and it means something only when
    // WebPEncode returned 0.
    const WebPEncodingError e = pic.error_code;
    WebPPictureFree(&pic);
    if (!ok) return std::unexpected(webp_encode_error(e));
    return out;
}

}  // namespace nuvrel::media
