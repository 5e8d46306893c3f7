#pragma once
// What every image decoder's target checks: a decoded image is as large as it says, within the
// limits, survives the encoder the media commands use most, and resamples as the plain loops do.
#include "fuzz_input.hpp"
#include "media/image.hpp"

namespace nuvrel::fuzz {

inline void check_decoded(const media::DecodeResult& img) {
    if (!img) return;
    check(img->width >= 1 && img->height >= 1, "an image has pixels");
    check(img->width <= media::kMaxDecodeSide && img->height <= media::kMaxDecodeSide, "sides within the limit");
    const std::size_t n = std::size_t{img->width} * img->height * media::channel_count(img->type);
    check((media::is_16bit(img->type) ? img->px16.size() : img->px8.size()) == n, "samples match the size");
    if (n > 4096) return;
    check(media::encode_png(*img).has_value(), "a decoded image encodes");
    const std::uint32_t w = img->width, h = img->height;
    const struct {
        std::uint32_t w, h;
        media::Filter f;
    } sizes[] = {{w / 2 + 1, h + 2, media::Filter::Lanczos3}, {w * 2 + 1, h / 3 + 1, media::Filter::Triangle}};
    for (const auto& s : sizes) {
        const auto fast = media::resize(*img, s.w, s.h, s.f);
        const auto plain = media::resize_reference(*img, s.w, s.h, s.f);
        check(fast.px8 == plain.px8 && fast.px16 == plain.px16, "resampling matches the plain loops");
    }
}

}  // namespace nuvrel::fuzz
