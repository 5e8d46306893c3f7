// The device key document: its PKCS#8 reader, and signing with what it accepts.
#include "crypto/device_key.hpp"

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    std::span<const std::uint8_t> document(data, size);
    auto pub = crypto::device_public_key(document);
    auto sig = crypto::sign_with_device_key(document, document);
    fuzz::check(pub.has_value() == sig.has_value(), "a readable key signs");
    if (!pub) (void)pub.error().to_string();
    return 0;
}
