// The BMP decoder on outside bytes, and the content dispatch in front of it.
#include "image_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    nuvrel::fuzz::check_decoded(nuvrel::media::decode_bmp(bytes));
    nuvrel::fuzz::check_decoded(nuvrel::media::decode_image(bytes));
    return 0;
}
