// What the update server sends: the manifest, the signature file it carries and a public key.
// Whatever reads must not crash, and a signature that reads is checked without fault.
#include <array>

#include "fuzz_input.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel::updater;
    const auto text = nuvrel::fuzz::as_text(data, size);
    if (auto m = parse_manifest(text)) {
        nuvrel::fuzz::check(m->url.starts_with("https://"), "manifest url is https");
        (void)parse_signature(m->signature);
    }
    (void)parse_version(text);
    (void)parse_public_key(text);
    if (auto s = parse_signature(text)) {
        PublicKey k;
        k.key_id = s->key_id;
        const std::array<std::uint8_t, 3> file{1, 2, 3};
        nuvrel::fuzz::check(!verify(k, *s, file), "a zero key verifies nothing");
    }
    return 0;
}
