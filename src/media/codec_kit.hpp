#pragma once
// Inside the media module only: what the codecs' files share.
#include <new>
#include <string>

#include "media/image.hpp"

namespace nuvrel::media {

// The decoded image's zeroed buffer, of the size the header gave.
void allocate(Image& img, std::uint32_t w, std::uint32_t h, ColorType t);

// A decoder that runs out of memory fails with that text instead of throwing.
template <class F>
DecodeResult guarded(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory"));
    }
}

}  // namespace nuvrel::media
