// GIF through giflib: the first frame read onto its canvas, and a single frame written with
// a NeuQuant palette.
#include <fmt/format.h>
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "media/codec_kit.hpp"
#include "media/image.hpp"

namespace nuvrel::media {
namespace {

// Connects giflib to memory through its UserData pointer: decoding reads from in at pos, encoding
// appends to out, and GifIo owns neither buffer, so both must outlive the handle. decode_gif opens
// the handle, lets gif_first_frame walk the records up to the first image, then closes it.
// encode_gif makes alpha two-valued, has neuquant build the palette and indices, and writes screen
// descriptor, optional transparency, image descriptor and rows in the order the format demands.
struct GifIo {
    std::span<const std::uint8_t> in;
    std::size_t pos = 0;
    std::vector<std::uint8_t>* out = nullptr;
};

// Hands over at most what is left: asked for 16 bytes with 10 remaining, it returns 10, and the
// short count tells giflib that the data ran out. pos never passes the end of in, so the
// subtraction cannot wrap.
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

// GifErrorString returns null for a code it does not know, and a std::string must not be built
// from null.
std::string gif_error(int code) {
    const char* s = GifErrorString(code);
    return s ? s : fmt::format("GIF error {}", code);
}

// Loops until the first image descriptor, remembering the transparent index from extensions met on
// the way. The canvas starts zeroed, so whatever the frame leaves uncovered or marks transparent
// stays clear.
DecodeResult gif_first_frame(GifFileType* gif) {
    // Palette indices run from 0 to 255, so -1 matches no pixel.
    int transparent = -1;
    for (;;) {
        GifRecordType rec;
        if (DGifGetRecordType(gif, &rec) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
        if (rec == TERMINATE_RECORD_TYPE) return std::unexpected(std::string("no image in the GIF file"));
        if (rec == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
            // ext[0] is the block's length and the data starts at ext + 1. If several control
            // blocks precede the image, the last one read decides.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
                GraphicsControlBlock gcb{};
                if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
            }
            // The remaining sub-blocks must be drained until ext is null, or the next record type
            // would be read from the middle of the extension.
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
        // A screen with a zero side is replaced by the frame's extent: Left 10 and Width 20 give a
        // canvas 30 wide.
        if (cw == 0 || ch == 0) {
            cw = static_cast<std::uint64_t>(d.Left) + d.Width;
            ch = static_cast<std::uint64_t>(d.Top) + d.Height;
        }
        NUVREL_CHECK(check_decode_size(cw, ch, ColorType::Rgba8));
        // The frame may be larger than the canvas, and line and order are sized from the frame, so
        // it needs a check of its own.
        NUVREL_CHECK(check_decode_size(d.Width, d.Height, ColorType::L8));
        Image img;
        allocate(img, static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch), ColorType::Rgba8);
        std::vector<GifByteType> line(static_cast<std::size_t>(d.Width));
        std::vector<int> order;
        order.reserve(static_cast<std::size_t>(d.Height));
        // order maps each stored row to its place in the frame. Ten interlaced rows arrive as 0,
        // 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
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
            // The row is skipped only after it was read: all rows share one compressed stream, and
            // an interlaced frame may still bring rows that lie on the canvas.
            if (cy >= ch) continue;
            for (int x = 0; x < d.Width; ++x) {
                const std::uint64_t cx = static_cast<std::uint64_t>(d.Left) + x;
                if (cx >= cw) break;
                const int idx = line[static_cast<std::size_t>(x)];
                if (idx == transparent) continue;
                std::uint8_t* p = img.px8.data() + (cy * cw + cx) * 4;
                // An index beyond the colour table leaves the pixel black, but still opaque.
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

}  // namespace

DecodeResult decode_gif(std::span<const std::uint8_t> bytes) {
    return guarded([&]() -> DecodeResult {
        GifIo io;
        io.in = bytes;
        int err = 0;
        GifFileType* gif = DGifOpen(&io, gif_read_bytes, &err);
        if (!gif) return std::unexpected(gif_error(err));
        auto r = gif_first_frame(gif);
        // r holds its own pixels or error text by now, so nothing in it depends on the handle. A
        // failure to close does not change the result.
        DGifCloseFile(gif, &err);
        return r;
    });
}

std::expected<std::vector<std::uint8_t>, std::string> encode_gif(const Image& src) {
    if (src.type != ColorType::Rgb8 && src.type != ColorType::Rgba8)
        return std::unexpected(
            fmt::format("colour type {} cannot be written as GIF (8-bit RGB or RGBA only)", color_type_name(src.type)));
    Image img = src.type == ColorType::Rgba8 ? src : to_rgba8(src);
    // GIF knows only clear or opaque; a clear pixel's colour names the transparent entry.
    std::optional<std::size_t> clear_pixel;
    const std::size_t n = std::size_t{img.width} * img.height;
    // Alpha 1 already becomes 255; only 0 stays clear. This has to run before neuquant, which
    // weighs alpha like a colour.
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t& a = img.px8[i * 4 + 3];
        if (a != 0)
            a = 255;
        else
            clear_pixel = i;
    }
    Palette pal = neuquant(img.px8, 1);
    const int entries = static_cast<int>(pal.rgba.size() / 4);
    // giflib wants a power of two as the table's size, so it is 256 long and unused entries stay
    // black.
    std::vector<GifColorType> colors(256);
    for (int i = 0; i < entries && i < 256; ++i)
        colors[static_cast<std::size_t>(i)] = {pal.rgba[i * 4], pal.rgba[i * 4 + 1], pal.rgba[i * 4 + 2]};
    // map stays ours to the end, since giflib copies it for the screen descriptor; the returns
    // below free it.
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
    // The error code is read before EGifCloseFile, which frees gif.
    auto fail = [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
        const int code = gif->Error;
        int close_err = 0;
        EGifCloseFile(gif, &close_err);
        GifFreeMapObject(map);
        return std::unexpected(gif_error(code));
    };
    // Must precede the screen descriptor, which writes the version into the header. Graphics
    // control extensions belong to GIF89a.
    EGifSetGifVersion(gif, clear_pixel.has_value());
    if (EGifPutScreenDesc(gif, static_cast<int>(img.width), static_cast<int>(img.height), 8, 0, map) == GIF_ERROR)
        return fail();
    if (clear_pixel) {
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
        // The palette does not say which entry is the clear one, so it is looked up through the
        // index of a pixel known to be clear.
        gcb.TransparentColor = pal.index[*clear_pixel];
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_ERROR) return fail();
    }
    // The null map makes the frame use the global table, and false means not interlaced, so the
    // rows below go out from top to bottom.
    if (EGifPutImageDesc(gif, 0, 0, static_cast<int>(img.width), static_cast<int>(img.height), false, nullptr) ==
        GIF_ERROR)
        return fail();
    for (std::uint32_t y = 0; y < img.height; ++y)
        if (EGifPutLine(gif, pal.index.data() + std::size_t{y} * img.width, static_cast<int>(img.width)) == GIF_ERROR)
            return fail();
    // Closing writes the trailer, so out is complete only after it. gif is gone by then, which is
    // why the code comes from err.
    const bool closed = EGifCloseFile(gif, &err) == GIF_OK;
    GifFreeMapObject(map);
    if (!closed) return std::unexpected(gif_error(err));
    return out;
}

}  // namespace nuvrel::media
