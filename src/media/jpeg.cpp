// JPEG through libjpeg. It reports errors with longjmp, so the work sits in functions whose
// locals have no destructors; the buffers they fill belong to the caller.
#include <cstdio>  // jpeglib.h needs FILE
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/codec_kit.hpp"
#include "media/image.hpp"

namespace nuvrel::media {
namespace {

// Ties libjpeg's error handling to a jump target: mgr comes first, so the callbacks can cast
// cinfo->err back to JpegErr and reach jump and message. On a fatal error jpeg_fail writes the
// message and jumps into the setjmp branch of jpeg_decode_into or jpeg_encode_into, which destroys
// the codec's state and returns false. decode_jpeg and encode_jpeg then make an error from the
// message. setjmp has to run before the first libjpeg call that can fail, or the jump has no live
// target.
struct JpegErr {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return, as its code cannot go on after a fatal error.
void jpeg_fail(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}
// Stands in for libjpeg's default of printing to stderr. Warnings about damaged data pass silently
// and do not stop the decode.
void jpeg_quiet(j_common_ptr) {}

// Progressive files can hold a scan per coefficient band; thousands only cost time.
void jpeg_scan_limit(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    // is_decompressor is tested before the field that only a decompressor has. Scan 500 still
    // passes; 501 ends the decode by the same jump as a libjpeg error.
    if (cinfo->is_decompressor && d->input_scan_number > 500) {
        auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
        std::snprintf(e->message, sizeof e->message, "too many progressive scans");
        std::longjmp(e->jump, 1);
    }
}

// On false, err.message holds the reason and img may be partly filled, so the caller must drop it.
// libjpeg reads in where it lies, so the span has to stay alive throughout.
bool jpeg_decode_into(std::span<const std::uint8_t> in, JpegErr& err, Image& img, std::vector<std::uint8_t>& row) {
    jpeg_decompress_struct cinfo;
    jpeg_progress_mgr progress{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.output_message = jpeg_quiet;
    err.message[0] = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    // This and the progress hook come after jpeg_create_decompress, which creates mem and clears
    // the other fields except err.
    cinfo.mem->max_memory_to_use = static_cast<long>(kMaxDecodeBytes);
    progress.progress_monitor = jpeg_scan_limit;
    cinfo.progress = &progress;
    jpeg_mem_src(&cinfo, in.data(), static_cast<unsigned long>(in.size()));
    jpeg_read_header(&cinfo, TRUE);
    const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    const ColorType t = grey ? ColorType::L8 : ColorType::Rgb8;
    // The check stands before jpeg_start_decompress, since that call already allocates working
    // buffers by the image's size.
    if (auto ok = check_decode_size(cinfo.image_width, cinfo.image_height, t); !ok) {
        std::snprintf(err.message, sizeof err.message, "%s", ok.error().c_str());
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // libjpeg converts YCCK to CMYK but neither of them to RGB, so such files come out as CMYK and
    // the loop below folds them into RGB.
    cinfo.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    allocate(img, cinfo.output_width, cinfo.output_height, t);
    const unsigned ch = grey ? 1 : 3;
    row.resize(std::size_t{cinfo.output_width} * (cmyk ? 4 : ch));
    // Adobe's writers store CMYK inverted.
    const bool inverted = cinfo.saw_Adobe_marker;
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION y = cinfo.output_scanline;
        std::uint8_t* dst = img.px8.data() + std::size_t{y} * cinfo.output_width * ch;
        // Grey and RGB rows are decoded straight into the image; only CMYK, with four samples per
        // pixel, goes through row.
        JSAMPROW r = cmyk ? row.data() : dst;
        jpeg_read_scanlines(&cinfo, &r, 1);
        if (!cmyk) continue;
        for (JDIMENSION x = 0; x < cinfo.output_width; ++x) {
            const std::uint8_t* s = row.data() + x * 4;
            // Both branches bring v and k to "255 means no ink". Inverted samples 200 and 128 give
            // 200 * 128 / 255 = 100, and so do plain ones of 55 and 127.
            const unsigned k = inverted ? s[3] : 255 - s[3];
            for (int c = 0; c < 3; ++c) {
                const unsigned v = inverted ? s[c] : 255 - s[c];
                dst[x * 3 + c] = static_cast<std::uint8_t>(v * k / 255);
            }
        }
    }
    // Trailing data after the image is not our concern.
    jpeg_abort_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// img must be L8 or Rgb8, because any other type would be read as three bytes per pixel. libjpeg
// allocates buf, and buf and size are final only after jpeg_finish_compress.
bool jpeg_encode_into(const Image& img, int quality, JpegErr& err, unsigned char*& buf, unsigned long& size) {
    jpeg_compress_struct cinfo;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.output_message = jpeg_quiet;
    err.message[0] = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buf, &size);
    const bool grey = img.type == ColorType::L8;
    cinfo.image_width = img.width;
    cinfo.image_height = img.height;
    cinfo.input_components = grey ? 1 : 3;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    // Needs in_color_space to be set, and resets tables and sampling, so quality and factors must
    // follow it.
    jpeg_set_defaults(&cinfo);
    // The Annex K tables scaled by quality, clamped to baseline's 8-bit entries.
    jpeg_set_quality(&cinfo, quality, TRUE);
    // Factors of 1 keep colour at full resolution; the defaults would halve it in both directions.
    for (int i = 0; i < cinfo.num_components; ++i) {
        cinfo.comp_info[i].h_samp_factor = 1;
        cinfo.comp_info[i].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = std::size_t{img.width} * cinfo.input_components;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW r = const_cast<JSAMPROW>(img.px8.data() + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

DecodeResult decode_jpeg(std::span<const std::uint8_t> bytes) {
    return guarded([&]() -> DecodeResult {
        JpegErr err;
        Image img;
        std::vector<std::uint8_t> row;
        if (!jpeg_decode_into(bytes, err, img, row)) return std::unexpected(std::string(err.message));
        return img;
    });
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const Image& src, std::uint32_t quality) {
    // Keeps quality within 1 to 100: 0 becomes 1 and 250 becomes 100. Taking the minimum before
    // the cast stops huge values from turning negative.
    const int q = quality == 0 ? 1 : static_cast<int>(std::min<std::uint32_t>(quality, 100));
    Image conv;
    const Image* img = &src;
    // L8 and Rgb8 are encoded from src without a copy. La8, L16 and La16 become L8, the rest Rgb8;
    // conv must live as long as img points to it.
    if (src.type != ColorType::L8 && src.type != ColorType::Rgb8) {
        const bool grey = src.type == ColorType::La8 || src.type == ColorType::L16 || src.type == ColorType::La16;
        conv = grey ? to_l8(src) : to_rgb8(src);
        img = &conv;
    }
    JpegErr err;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    const bool ok = jpeg_encode_into(*img, q, err, buf, size);
    std::vector<std::uint8_t> out;
    // The bytes are copied because a vector cannot take over memory from malloc, which must go
    // back through free.
    if (ok) out.assign(buf, buf + size);
    std::free(buf);
    if (!ok) return std::unexpected(std::string(err.message));
    return out;
}

}  // namespace nuvrel::media
