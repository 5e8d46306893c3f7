/*
 * Turns an encoded picture into a resized, rotated and re-encoded one, then either stores it or
 * describes it for a preview. Both entry points run the same chain: they lower-case and check the
 * extension, decode the source, apply the transform and encode the result, stopping at the first
 * failure. Sharing those steps makes the preview's output size and dimensions come from the same
 * work a save does. The JSON records at the top map request and reply keys to struct fields.
 * Nothing is kept between calls.
 */
#include "media/transform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/expected.hpp"
#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace nuvrel::media {
namespace {

using pages::PageError;

// Converting an out-of-range double to an integer is undefined in C++, so both ends are settled
// before the cast. The negated test also catches NaN, which a plain v <= 0 would let through.
// Fractions are dropped: 2.9 gives 2.
std::uint32_t to_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

std::uint32_t clamp_side(std::uint32_t v) {
    return std::clamp<std::uint32_t>(v, 1, kMaxOutputSide);
}

// The limit is on the encoded bytes and is tested first, so an oversized source never reaches the
// decoder.
pages::PageResult<Image> decode_source(std::span<const std::uint8_t> source) {
    if (source.size() > kMaxSourceBytes) return std::unexpected(source_too_large_error(source.size()));
    auto img = decode_image(source);
    if (!img) return invalid_media(fmt::format("failed to decode image: {}", img.error()));
    return std::move(*img);
}

}  // namespace

namespace {

// Which of width, height and percent are present selects the sizing mode in apply_image_transform.
constexpr base::json::Record kTransformParams{
    "struct ImageTransformParams",
    base::json::kObjectOnly,
    base::json::field("format", &ImageTransformParams::format),
    base::json::field("width", &ImageTransformParams::width, base::json::Presence::Optional),
    base::json::field("height", &ImageTransformParams::height, base::json::Presence::Optional),
    base::json::field("percent", &ImageTransformParams::percent, base::json::Presence::Optional),
    base::json::field("rotation", &ImageTransformParams::rotation),
    base::json::field("quality", &ImageTransformParams::quality),
};

}  // namespace

std::expected<ImageTransformParams, base::json::JsonError> read_transform_params(const base::json::Value& v) {
    return kTransformParams.read(v);
}

namespace {

constexpr base::json::Record kTransformPreview{
    base::json::field("original_width", &ImageTransformPreview::original_width),
    base::json::field("original_height", &ImageTransformPreview::original_height),
    base::json::field("original_size", &ImageTransformPreview::original_size),
    base::json::field("original_format", &ImageTransformPreview::original_format),
    base::json::field("output_width", &ImageTransformPreview::output_width),
    base::json::field("output_height", &ImageTransformPreview::output_height),
    base::json::field("output_size", &ImageTransformPreview::output_size),
    base::json::field("preview_data_url", &ImageTransformPreview::preview_data_url),
};

}  // namespace

std::string preview_json(const ImageTransformPreview& p) {
    return base::json::compact(kTransformPreview.object(p));
}

// A setting of 40 is capped at 25 and gives 26,214,400 bytes.
std::uint64_t attachment_limit_bytes(std::uint32_t setting_mb) noexcept {
    if (setting_mb == 0) return kMiB;
    return std::uint64_t{std::min<std::uint32_t>(setting_mb, 25)} * kMiB;
}

// The comparison is exact, so callers lower-case the name first; "JPG" would fall through to
// "png".
std::string canonical_image_format(std::string_view name) {
    if (name == "jpeg" || name == "jpg") return "jpeg";
    if (name == "webp") return "webp";
    if (name == "gif") return "gif";
    return "png";
}

// Narrower than the store's list: svg and pdf can be attachments but are refused here.
bool is_raster_extension(std::string_view e) noexcept {
    return e == "png" || e == "jpg" || e == "jpeg" || e == "gif" || e == "webp";
}

// A name that is not valid UTF-8 yields an empty extension, which is_raster_extension then
// refuses.
std::string source_extension(std::string_view path) {
    const std::string name = std::filesystem::path(std::string(path)).filename().string();
    if (!base::utf8::is_valid(name)) return {};
    return base::utf8::to_lower(name_extension(name));
}

PageError not_raster_error(std::string_view ext, bool preview) {
    if (preview)
        return PageError::invalid_media(
            fmt::format("cannot transform .{} files \u2014 only raster images (PNG, JPEG, WebP, GIF)", ext));
    return PageError::invalid_media(fmt::format("cannot transform .{} files", ext));
}

PageError source_too_large_error(std::uint64_t size) {
    return PageError::invalid_media(fmt::format("source image too large: {} bytes (max {})", size, kMaxSourceBytes));
}

// Percent wins over width and height. Both sides together are taken as given, without keeping the
// ratio; one side alone derives the other, so 4000x3000 with width 1000 gives 1000x750. Sizes
// apply before rotation, so with a 90 degree turn that result ends up 750x1000.
Transformed apply_image_transform(Image img, const ImageTransformParams& p, std::string_view source_ext) {
    const double W = img.width, H = img.height;
    std::uint32_t w, h;
    if (p.percent) {
        // Percent can only shrink: 5 counts as 10 and 150 as 100.
        const double f = std::clamp<std::uint32_t>(*p.percent, 10, 100) / 100.0;
        w = to_u32(W * f);
        h = to_u32(H * f);
    } else if (p.width && p.height) {
        w = *p.width;
        h = *p.height;
    } else if (p.width) {
        w = *p.width;
        h = to_u32(H * (static_cast<double>(*p.width) / W));
    } else if (p.height) {
        h = *p.height;
        w = to_u32(W * (static_cast<double>(*p.height) / H));
    } else {
        w = img.width;
        h = img.height;
    }
    // A derived side can truncate to 0: 5000x3 at width 100 gives a height of 0.06, raised here to
    // 1.
    w = clamp_side(w);
    h = clamp_side(h);
    if (w != img.width || h != img.height) img = resize(img, w, h, Filter::Lanczos3);
    // The second argument counts quarter turns. Any rotation other than these three leaves the
    // image as it is.
    if (p.rotation == 90) img = rotate(img, 1);
    if (p.rotation == 180) img = rotate(img, 2);
    if (p.rotation == 270) img = rotate(img, 3);
    // "original" must be resolved here, because encode_image does not accept it.
    return {std::move(img), p.format == "original" ? canonical_image_format(source_ext) : p.format};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_image(const Image& img, std::string_view format,
                                                                   std::uint32_t quality) {
    auto wrap = [](std::string_view what, std::expected<std::vector<std::uint8_t>, std::string> r)
        -> std::expected<std::vector<std::uint8_t>, std::string> {
        if (!r) return std::unexpected(fmt::format("{} encode failed: {}", what, r.error()));
        return r;
    };
    // Quality matters for JPEG alone; the other encoders do not receive it.
    if (format == "jpg" || format == "jpeg") return wrap("JPEG", encode_jpeg(img, quality));
    if (format == "png") return wrap("PNG", encode_png(img));
    if (format == "gif") return wrap("GIF", encode_gif(img));
    if (format == "webp") return wrap("WebP", encode_webp(img));
    return std::unexpected(fmt::format("unsupported output format: {}", format));
}

pages::PageResult<MediaInfo> transform_and_save_image(const MediaSaveOptions& o, std::string_view folder,
                                                      std::span<const std::uint8_t> source, std::string_view source_ext,
                                                      const ImageTransformParams& p) {
    const std::string ext = base::utf8::to_lower(source_ext);
    if (!is_raster_extension(ext)) return std::unexpected(not_raster_error(ext, false));
    auto img = decode_source(source);
    NUVREL_CHECK(img);
    auto t = apply_image_transform(std::move(*img), p, ext);
    auto bytes = encode_image(t.image, t.format, p.quality);
    if (!bytes) return invalid_media(bytes.error());
    // Both JPEG spellings are stored under the one extension "jpg".
    const std::string out_ext = t.format == "jpeg" ? "jpg" : t.format;
    return write_media_file(o.vault_dir, folder, *bytes, out_ext, o.size_limit, o.seal, o.key);
}

pages::PageResult<ImageTransformPreview> render_image_preview(std::span<const std::uint8_t> source,
                                                              std::string_view source_ext,
                                                              const ImageTransformParams& p) {
    const std::string ext = base::utf8::to_lower(source_ext);
    if (!is_raster_extension(ext)) return std::unexpected(not_raster_error(ext, true));
    auto img = decode_source(source);
    NUVREL_CHECK(img);
    ImageTransformPreview out;
    out.original_width = img->width;
    out.original_height = img->height;
    out.original_size = source.size();
    out.original_format = canonical_image_format(ext);
    // The decoded image is moved away here, so its original dimensions have to be copied out
    // first.
    auto t = apply_image_transform(std::move(*img), p, ext);
    // Encoded at full size just to report the real output size; these bytes are then dropped.
    auto full = encode_image(t.image, t.format, p.quality);
    if (!full) return invalid_media(full.error());
    out.output_width = t.image.width;
    out.output_height = t.image.height;
    out.output_size = full->size();
    const Image* shown = &t.image;
    // Declared outside the branch because shown may point to it until the JPEG is encoded.
    Image small;
    // Only width triggers scaling, and narrower images are not enlarged. A 1000x750 output becomes
    // 400x300; the minimum of 1 keeps very flat images from rounding to height 0.
    if (t.image.width > kPreviewWidth) {
        const double h = std::round(static_cast<double>(t.image.height) * kPreviewWidth / t.image.width);
        small =
            resize(t.image, kPreviewWidth, std::max<std::uint32_t>(1, static_cast<std::uint32_t>(h)), Filter::Triangle);
        shown = &small;
    }
    // Always JPEG at the fixed preview quality, whatever format was chosen, so the data URL's type
    // below holds.
    auto jpeg = encode_image(*shown, "jpeg", kPreviewQuality);
    if (!jpeg) return invalid_media(jpeg.error());
    out.preview_data_url = "data:image/jpeg;base64," + base::base64_encode(*jpeg);
    return out;
}

}  // namespace nuvrel::media
