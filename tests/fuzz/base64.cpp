// Both alphabets decode only canonical text, so whatever decodes must encode back to itself.
#include "base/base64.hpp"

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    const auto text = fuzz::as_text(data, size);
    if (auto bytes = base::base64_decode(text)) {
        // Comparing with the input, not just with the bytes, catches lenient decoding: "QQ=="
        // gives the byte 0x41 and encodes back the same, but "QR==" accepted as 0x41 would come
        // back as "QQ==" and fail.
        fuzz::check(base::base64_encode(*bytes) == text, "standard base64 round trip");
        auto secret = base::base64_decode_secret(text);
        // The four-iterator form compares lengths too, so a shorter secret fails instead of being
        // read past its end.
        fuzz::check(secret && std::equal(secret->begin(), secret->end(), bytes->begin(), bytes->end()),
                    "secret decoding agrees");
    } else {
        (void)bytes.error().to_string();
        fuzz::check(!base::base64_decode_secret(text), "secret decoding agrees on failure");
    }
    if (auto bytes = base::base64url_decode(text)) {
        fuzz::check(base::base64url_encode(*bytes) == text, "url-safe base64 round trip");
    } else {
        (void)bytes.error().to_string();
    }
    return 0;
}
