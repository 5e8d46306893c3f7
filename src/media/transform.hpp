#pragma once
// The image pipeline of the media commands: check the source, decode, resize, rotate, encode,
// then store the output as an attachment or describe it with a small JPEG preview.
// A file per codec (png.cpp, jpeg.cpp, gif.cpp, webp.cpp, our own bmp.cpp) behind codecs.cpp,
// which tells the format by content and dispatches, two decodes at a time. The resampler's
// vector passes (resample.cpp: eight rows at a time across, source rows turned to floats once
// each down) match the plain loops kept beside them as resize_reference byte for byte.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/secret.hpp"
#include "media/image.hpp"
#include "media/store.hpp"

namespace nuvrel::media {

inline constexpr std::uint64_t kMaxSourceBytes = 67'108'864;  // 64 MiB
inline constexpr std::uint32_t kMaxOutputSide = 8192;
inline constexpr std::uint32_t kPreviewWidth = 400;
inline constexpr std::uint32_t kPreviewQuality = 70;

struct ImageTransformParams {
    std::string format;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint32_t> percent;
    std::uint32_t rotation = 0;
    std::uint32_t quality = 0;
};
std::expected<ImageTransformParams, base::json::JsonError> read_transform_params(const base::json::Value& v);

struct ImageTransformPreview {
    std::uint32_t original_width = 0;
    std::uint32_t original_height = 0;
    std::uint64_t original_size = 0;
    std::string original_format;
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
    std::uint64_t output_size = 0;
    std::string preview_data_url;
};
std::string preview_json(const ImageTransformPreview& p);

struct MediaSaveOptions {
    std::uint64_t size_limit = 0;
    bool seal = false;
    std::optional<base::SecretBytes> key;
    std::filesystem::path vault_dir;
};

// 1 MiB for a setting of 0, else min(setting, 25) MiB.
std::uint64_t attachment_limit_bytes(std::uint32_t setting_mb) noexcept;

// "jpeg"/"jpg" -> "jpeg", "webp", "gif", everything else "png".
std::string canonical_image_format(std::string_view name);
bool is_raster_extension(std::string_view lower_ext) noexcept;
// The extension of a path's last component, lower-cased; empty when there is none.
std::string source_extension(std::string_view path);

struct Transformed {
    Image image;
    std::string format;
};
Transformed apply_image_transform(Image img, const ImageTransformParams& p, std::string_view source_ext);
// The encoder's failure comes back in its display form ("PNG encode failed: ...").
std::expected<std::vector<std::uint8_t>, std::string> encode_image(const Image& img, std::string_view format,
                                                                   std::uint32_t quality);

// Every failure is a page error (invalid media for the image texts).
pages::PageResult<MediaInfo> transform_and_save_image(const MediaSaveOptions& o, std::string_view folder,
                                                      std::span<const std::uint8_t> source, std::string_view source_ext,
                                                      const ImageTransformParams& p);
pages::PageResult<ImageTransformPreview> render_image_preview(std::span<const std::uint8_t> source,
                                                              std::string_view source_ext,
                                                              const ImageTransformParams& p);

// "cannot transform .bmp files" (saves) or the preview's longer wording.
pages::PageError not_raster_error(std::string_view ext, bool preview);
pages::PageError source_too_large_error(std::uint64_t size);

}  // namespace nuvrel::media
