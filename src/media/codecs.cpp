// PNG, JPEG, GIF and WebP through their libraries. The C libraries report errors with longjmp,
// so each one's work sits in a function whose locals have no destructors; the buffers it fills
// belong to the caller.
#include <cstdio>  // jpeglib.h needs FILE
// clang-format off
#include <gif_lib.h>
#include <jpeglib.h>
// clang-format on
#include <fmt/format.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <semaphore>

#include "media/image.hpp"

namespace nuvrel::media {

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

namespace {

void allocate(Image& img, std::uint32_t w, std::uint32_t h, ColorType t) {
    img.width = w;
    img.height = h;
    img.type = t;
    const std::size_t n = std::size_t{w} * h * channel_count(t);
    if (is_16bit(t))
        img.px16.assign(n, 0);
    else
        img.px8.assign(n, 0);
}

// ---- PNG ----------------------------------------------------------------------------------

struct PngIo {
    std::span<const std::uint8_t> in;
    std::size_t pos = 0;
    std::string error;
    std::vector<std::uint8_t>* out = nullptr;
};

void png_fail(png_structp png, png_const_charp msg) {
    static_cast<PngIo*>(png_get_error_ptr(png))->error = msg ? msg : "unknown error";
    png_longjmp(png, 1);
}
void png_quiet(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep data, png_size_t n) {
    auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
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
    if (ct == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (ct == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_swap(png);  // native order for our 16-bit samples
    png_set_interlace_handling(png);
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
    if (auto ok = check_decode_size(w, h, t); !ok) {
        io.error = ok.error();
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    allocate(img, w, h, t);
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
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_write_info(png, info);
    if (wide) png_set_swap(png);
    const std::size_t stride = std::size_t{img.width} * ch * (wide ? 2 : 1);
    rows.resize(img.height);
    auto* base = wide ? reinterpret_cast<png_bytep>(const_cast<std::uint16_t*>(img.px16.data()))
                      : const_cast<png_bytep>(img.px8.data());
    for (std::uint32_t y = 0; y < img.height; ++y) rows[y] = base + y * stride;
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// ---- JPEG ---------------------------------------------------------------------------------

struct JpegErr {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}
void jpeg_quiet(j_common_ptr) {}

// Progressive files can hold a scan per coefficient band; thousands only cost time.
void jpeg_scan_limit(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (cinfo->is_decompressor && d->input_scan_number > 500) {
        auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
        std::snprintf(e->message, sizeof e->message, "too many progressive scans");
        std::longjmp(e->jump, 1);
    }
}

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
    cinfo.mem->max_memory_to_use = static_cast<long>(kMaxDecodeBytes);
    progress.progress_monitor = jpeg_scan_limit;
    cinfo.progress = &progress;
    jpeg_mem_src(&cinfo, in.data(), static_cast<unsigned long>(in.size()));
    jpeg_read_header(&cinfo, TRUE);
    const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    const ColorType t = grey ? ColorType::L8 : ColorType::Rgb8;
    if (auto ok = check_decode_size(cinfo.image_width, cinfo.image_height, t); !ok) {
        std::snprintf(err.message, sizeof err.message, "%s", ok.error().c_str());
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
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
        JSAMPROW r = cmyk ? row.data() : dst;
        jpeg_read_scanlines(&cinfo, &r, 1);
        if (!cmyk) continue;
        for (JDIMENSION x = 0; x < cinfo.output_width; ++x) {
            const std::uint8_t* s = row.data() + x * 4;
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
    jpeg_set_defaults(&cinfo);
    // The Annex K tables scaled by quality, clamped to baseline's 8-bit entries.
    jpeg_set_quality(&cinfo, quality, TRUE);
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

// ---- GIF ----------------------------------------------------------------------------------

struct GifIo {
    std::span<const std::uint8_t> in;
    std::size_t pos = 0;
    std::vector<std::uint8_t>* out = nullptr;
};

int gif_read_bytes(GifFileType* gif, GifByteType* buf, int n) {
    auto* io = static_cast<GifIo*>(gif->UserData);
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), io->in.size() - io->pos);
    std::memcpy(buf, io->in.data() + io->pos, take);
    io->pos += take;
    return static_cast<int>(take);
}

int gif_write_bytes(GifFileType* gif, const GifByteType* buf, int n) {
    auto* io = static_cast<GifIo*>(gif->UserData);
    io->out->insert(io->out->end(), buf, buf + n);
    return n;
}

std::string gif_error(int code) {
    const char* s = GifErrorString(code);
    return s ? s : fmt::format("GIF error {}", code);
}

DecodeResult gif_first_frame(GifFileType* gif) {
    int transparent = -1;
    for (;;) {
        GifRecordType rec;
        if (DGifGetRecordType(gif, &rec) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
        if (rec == TERMINATE_RECORD_TYPE) return std::unexpected(std::string("no image in the GIF file"));
        if (rec == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
                GraphicsControlBlock gcb{};
                if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
            }
            while (ext) {
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
            }
            continue;
        }
        if (rec != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
        const GifImageDesc& d = gif->Image;
        const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
        if (!map) return std::unexpected(std::string("the GIF frame has no colour table"));
        if (d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0)
            return std::unexpected(std::string("the GIF frame has no pixels"));
        std::uint64_t cw = static_cast<std::uint64_t>(gif->SWidth);
        std::uint64_t ch = static_cast<std::uint64_t>(gif->SHeight);
        if (cw == 0 || ch == 0) {
            cw = static_cast<std::uint64_t>(d.Left) + d.Width;
            ch = static_cast<std::uint64_t>(d.Top) + d.Height;
        }
        if (auto ok = check_decode_size(cw, ch, ColorType::Rgba8); !ok) return std::unexpected(ok.error());
        if (auto ok = check_decode_size(d.Width, d.Height, ColorType::L8); !ok) return std::unexpected(ok.error());
        Image img;
        allocate(img, static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch), ColorType::Rgba8);
        std::vector<GifByteType> line(static_cast<std::size_t>(d.Width));
        std::vector<int> order;
        order.reserve(static_cast<std::size_t>(d.Height));
        if (d.Interlace) {
            static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int y = start[pass]; y < d.Height; y += step[pass]) order.push_back(y);
        } else {
            for (int y = 0; y < d.Height; ++y) order.push_back(y);
        }
        for (int y : order) {
            if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
            const std::uint64_t cy = static_cast<std::uint64_t>(d.Top) + y;
            if (cy >= ch) continue;
            for (int x = 0; x < d.Width; ++x) {
                const std::uint64_t cx = static_cast<std::uint64_t>(d.Left) + x;
                if (cx >= cw) break;
                const int idx = line[static_cast<std::size_t>(x)];
                if (idx == transparent) continue;
                std::uint8_t* p = img.px8.data() + (cy * cw + cx) * 4;
                if (idx < map->ColorCount) {
                    p[0] = map->Colors[idx].Red;
                    p[1] = map->Colors[idx].Green;
                    p[2] = map->Colors[idx].Blue;
                }
                p[3] = 255;
            }
        }
        return img;  // the first frame only
    }
}

// ---- WebP ---------------------------------------------------------------------------------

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

int webp_write_bytes(const std::uint8_t* data, std::size_t n, const WebPPicture* pic) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(pic->custom_ptr);
    out->insert(out->end(), data, data + n);
    return 1;
}

std::counting_semaphore<2> g_decodes(2);

struct DecodeSlot {
    DecodeSlot() { g_decodes.acquire(); }
    ~DecodeSlot() { g_decodes.release(); }
    DecodeSlot(const DecodeSlot&) = delete;
    DecodeSlot& operator=(const DecodeSlot&) = delete;
};

template <class F>
DecodeResult guarded(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory"));
    }
}

}  // namespace

ImageFormat detect_format(std::span<const std::uint8_t> b) noexcept {
    auto starts = [&](std::string_view m, std::size_t at = 0) {
        return b.size() >= at + m.size() && std::memcmp(b.data() + at, m.data(), m.size()) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
    if (starts("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
    if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::Gif;
    if (starts("RIFF") && starts("WEBP", 8)) return ImageFormat::WebP;
    if (starts("BM")) return ImageFormat::Bmp;
    return ImageFormat::Unknown;
}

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

DecodeResult decode_jpeg(std::span<const std::uint8_t> bytes) {
    return guarded([&]() -> DecodeResult {
        JpegErr err;
        Image img;
        std::vector<std::uint8_t> row;
        if (!jpeg_decode_into(bytes, err, img, row)) return std::unexpected(std::string(err.message));
        return img;
    });
}

DecodeResult decode_gif(std::span<const std::uint8_t> bytes) {
    return guarded([&]() -> DecodeResult {
        GifIo io;
        io.in = bytes;
        int err = 0;
        GifFileType* gif = DGifOpen(&io, gif_read_bytes, &err);
        if (!gif) return std::unexpected(gif_error(err));
        auto r = gif_first_frame(gif);
        DGifCloseFile(gif, &err);
        return r;
    });
}

DecodeResult decode_webp(std::span<const std::uint8_t> bytes) {
    return guarded([&]() -> DecodeResult {
        WebPBitstreamFeatures f;
        if (auto s = WebPGetFeatures(bytes.data(), bytes.size(), &f); s != VP8_STATUS_OK)
            return std::unexpected(webp_status(s));
        WebPData data{bytes.data(), bytes.size()};
        Image img;
        if (f.has_animation) {
            WebPDemuxer* demux = WebPDemux(&data);
            if (!demux) return std::unexpected(std::string("invalid animated WebP"));
            const std::uint32_t cw = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
            const std::uint32_t ch = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
            WebPDemuxDelete(demux);
            if (auto ok = check_decode_size(cw, ch, ColorType::Rgba8); !ok) return std::unexpected(ok.error());
            WebPAnimDecoderOptions opts;
            if (!WebPAnimDecoderOptionsInit(&opts)) return std::unexpected(std::string("WebP library mismatch"));
            opts.color_mode = MODE_RGBA;
            opts.use_threads = 0;
            WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &opts);
            if (!dec) return std::unexpected(std::string("invalid animated WebP"));
            std::uint8_t* frame = nullptr;
            int ts = 0;
            if (!WebPAnimDecoderGetNext(dec, &frame, &ts) || !frame) {
                WebPAnimDecoderDelete(dec);
                return std::unexpected(std::string("the first WebP frame does not decode"));
            }
            allocate(img, cw, ch, ColorType::Rgba8);
            std::memcpy(img.px8.data(), frame, img.px8.size());
            WebPAnimDecoderDelete(dec);
            return img;
        }
        const ColorType t = f.has_alpha ? ColorType::Rgba8 : ColorType::Rgb8;
        if (auto ok = check_decode_size(static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height), t);
            !ok)
            return std::unexpected(ok.error());
        allocate(img, static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height), t);
        const int stride = f.width * static_cast<int>(channel_count(t));
        const std::uint8_t* ok =
            f.has_alpha ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), img.px8.data(), img.px8.size(), stride)
                        : WebPDecodeRGBInto(bytes.data(), bytes.size(), img.px8.data(), img.px8.size(), stride);
        if (!ok) return std::unexpected(std::string("the WebP data does not decode"));
        return img;
    });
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

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const Image& src, std::uint32_t quality) {
    const int q = quality == 0 ? 1 : static_cast<int>(std::min<std::uint32_t>(quality, 100));
    Image conv;
    const Image* img = &src;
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
    if (ok) out.assign(buf, buf + size);
    std::free(buf);
    if (!ok) return std::unexpected(std::string(err.message));
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Image& img) {
    std::vector<std::uint8_t> out;
    PngIo io{};
    io.out = &out;
    std::vector<png_bytep> rows;
    if (!png_encode_into(io, img, rows)) return std::unexpected(io.error);
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_gif(const Image& src) {
    if (src.type != ColorType::Rgb8 && src.type != ColorType::Rgba8)
        return std::unexpected(
            fmt::format("colour type {} cannot be written as GIF (8-bit RGB or RGBA only)", color_type_name(src.type)));
    Image img = src.type == ColorType::Rgba8 ? src : to_rgba8(src);
    // GIF knows only clear or opaque; a clear pixel's colour names the transparent entry.
    std::optional<std::size_t> clear_pixel;
    const std::size_t n = std::size_t{img.width} * img.height;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t& a = img.px8[i * 4 + 3];
        if (a != 0)
            a = 255;
        else
            clear_pixel = i;
    }
    Palette pal = neuquant(img.px8, 1);
    const int entries = static_cast<int>(pal.rgba.size() / 4);
    std::vector<GifColorType> colors(256);
    for (int i = 0; i < entries && i < 256; ++i)
        colors[static_cast<std::size_t>(i)] = {pal.rgba[i * 4], pal.rgba[i * 4 + 1], pal.rgba[i * 4 + 2]};
    ColorMapObject* map = GifMakeMapObject(256, colors.data());
    if (!map) return std::unexpected(std::string("out of memory"));
    std::vector<std::uint8_t> out;
    GifIo io{};
    io.out = &out;
    int err = 0;
    GifFileType* gif = EGifOpen(&io, gif_write_bytes, &err);
    if (!gif) {
        GifFreeMapObject(map);
        return std::unexpected(gif_error(err));
    }
    auto fail = [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
        const int code = gif->Error;
        int close_err = 0;
        EGifCloseFile(gif, &close_err);
        GifFreeMapObject(map);
        return std::unexpected(gif_error(code));
    };
    EGifSetGifVersion(gif, clear_pixel.has_value());
    if (EGifPutScreenDesc(gif, static_cast<int>(img.width), static_cast<int>(img.height), 8, 0, map) == GIF_ERROR)
        return fail();
    if (clear_pixel) {
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
        gcb.TransparentColor = pal.index[*clear_pixel];
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_ERROR) return fail();
    }
    if (EGifPutImageDesc(gif, 0, 0, static_cast<int>(img.width), static_cast<int>(img.height), false, nullptr) ==
        GIF_ERROR)
        return fail();
    for (std::uint32_t y = 0; y < img.height; ++y)
        if (EGifPutLine(gif, pal.index.data() + std::size_t{y} * img.width, static_cast<int>(img.width)) == GIF_ERROR)
            return fail();
    const bool closed = EGifCloseFile(gif, &err) == GIF_OK;
    GifFreeMapObject(map);
    if (!closed) return std::unexpected(gif_error(err));
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_webp(const Image& src) {
    Image img = to_8bit(src);
    if (img.type == ColorType::L8) img = to_rgb8(img);
    if (img.type == ColorType::La8) img = to_rgba8(img);
    WebPConfig config;
    if (!WebPConfigInit(&config)) return std::unexpected(std::string("WebP library mismatch"));
    config.lossless = 1;
    config.exact = 1;  // keep the colour under clear pixels: lossless means lossless
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) return std::unexpected(std::string("WebP library mismatch"));
    pic.use_argb = 1;
    pic.width = static_cast<int>(img.width);
    pic.height = static_cast<int>(img.height);
    const bool alpha = img.type == ColorType::Rgba8;
    const int stride = static_cast<int>(img.width) * (alpha ? 4 : 3);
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
    const WebPEncodingError e = pic.error_code;
    WebPPictureFree(&pic);
    if (!ok) return std::unexpected(webp_encode_error(e));
    return out;
}

}  // namespace nuvrel::media
