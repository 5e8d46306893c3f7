#pragma once
// Our own image type behind the codecs: interleaved samples of one colour type, 8 or 16 bits.
// Decoders of outside bytes check the header's size against the limits before any pixel
// buffer exists; only the first frame of an animation is decoded.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::media {

enum class ColorType { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16 };

unsigned channel_count(ColorType t) noexcept;
bool is_16bit(ColorType t) noexcept;
std::string_view color_type_name(ColorType t) noexcept;  // "L8", "Rgba16", ...

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ColorType type = ColorType::Rgb8;
    std::vector<std::uint8_t> px8;    // 8-bit types
    std::vector<std::uint16_t> px16;  // 16-bit types
};

inline constexpr std::uint32_t kMaxDecodeSide = 16384;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Fuzzing is after the checks, not after filling half a gigabyte per input.
inline constexpr std::uint64_t kMaxDecodeBytes = 67'108'864;
#else
inline constexpr std::uint64_t kMaxDecodeBytes = 536'870'912;  // 512 MiB
#endif

// The reason text of a decode failure; callers wrap it in "failed to decode image: ".
using DecodeResult = std::expected<Image, std::string>;

// Refuses a side above 16384 or more than 512 MiB of samples, before allocation.
std::expected<void, std::string> check_decode_size(std::uint64_t width, std::uint64_t height, ColorType t);

enum class ImageFormat { Png, Jpeg, Gif, WebP, Bmp, Unknown };
ImageFormat detect_format(std::span<const std::uint8_t> bytes) noexcept;

// By content, never by name; at most two decodes run at once.
DecodeResult decode_image(std::span<const std::uint8_t> bytes);
DecodeResult decode_png(std::span<const std::uint8_t> bytes);
DecodeResult decode_jpeg(std::span<const std::uint8_t> bytes);
DecodeResult decode_gif(std::span<const std::uint8_t> bytes);
DecodeResult decode_webp(std::span<const std::uint8_t> bytes);
DecodeResult decode_bmp(std::span<const std::uint8_t> bytes);

// Encoders; the error is the codec's message, the caller names the format.
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const Image& img, std::uint32_t quality);
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Image& img);
std::expected<std::vector<std::uint8_t>, std::string> encode_gif(const Image& img);
std::expected<std::vector<std::uint8_t>, std::string> encode_webp(const Image& img);

// Conversions the encoders need.
Image to_8bit(const Image& img);  // same channels
Image to_rgb8(const Image& img);  // alpha dropped, grey spread
Image to_rgba8(const Image& img);
Image to_l8(const Image& img);  // luma of colour, alpha dropped

enum class Filter { Lanczos3, Triangle };
// Exact-size separable resampling.
Image resize(const Image& img, std::uint32_t width, std::uint32_t height, Filter filter);
// The plain loops `resize` must match byte for byte, kept to compare against.
Image resize_reference(const Image& img, std::uint32_t width, std::uint32_t height, Filter filter);
// Clockwise quarter turns: 1, 2 or 3.
Image rotate(const Image& img, int quarter_turns);

// NeuQuant colour quantisation of RGBA pixels into at most 256 colours.
struct Palette {
    std::vector<std::uint8_t> rgba;   // 4 bytes per entry
    std::vector<std::uint8_t> index;  // one per pixel
};
Palette neuquant(std::span<const std::uint8_t> rgba, int sample_factor);

}  // namespace nuvrel::media
