#pragma once
// What every image decoder's target checks: a decoded image is as large as it says, within the
// limits, and survives the encoder the media commands use most.
#include "fuzz_input.hpp"
#include "media/image.hpp"

namespace nuvrel::fuzz {

inline void check_decoded(const media::DecodeResult& img) {
    if (!img) return;
    check(img->width >= 1 && img->height >= 1, "an image has pixels");
    check(img->width <= media::kMaxDecodeSide && img->height <= media::kMaxDecodeSide, "sides within the limit");
    const std::size_t n = std::size_t{img->width} * img->height * media::channel_count(img->type);
    check((media::is_16bit(img->type) ? img->px16.size() : img->px8.size()) == n, "samples match the size");
    if (n <= 4096) check(media::encode_png(*img).has_value(), "a decoded image encodes");
}

}  // namespace nuvrel::fuzz
