// The vault's restore-key file as read back: whatever the bytes, the answer is a plain yes or no,
// and yes only for the one layout that holds the master key under the group key. The same bytes
// as the text a restore is handed (the account's restore key, a recovery key) open nothing
// they do not hold.
#include <algorithm>
#include <array>

#include "crypto/sealed.hpp"
#include "fuzz_input.hpp"
#include "hosted/restore.hpp"
#include "hosted/restore_keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    std::array<std::uint8_t, 32> master;
    master.fill(0xaa);
    std::span<const std::uint8_t> input(data, size);
    const bool holds = hosted::restore_key_holds(input, master, fuzz::kKey);
    if (holds) {
        fuzz::check(size == 80, "only a whole wrapped key holds the key");
        fuzz::check(std::equal(crypto::kWrappedKeyMagic.begin(), crypto::kWrappedKeyMagic.end(), data),
                    "the header is the wrapped-key header");
    }
    // Under another group key nothing holds it.
    fuzz::check(!hosted::restore_key_holds(input, master, master), "another group key never opens it");
    // A fresh wrapping of the same key holds it, whatever the input was.
    auto fresh = crypto::wrap_master_key(fuzz::kKey, master);
    fuzz::check(fresh && hosted::restore_key_holds(*fresh, master, fuzz::kKey), "a fresh wrapping holds the key");
    auto opened = hosted::open_vault_restore_key(input, fuzz::kKey);
    if (opened)
        fuzz::check(size >= 48 && std::equal(crypto::kWrappedKeyMagic.begin(), crypto::kWrappedKeyMagic.end(), data),
                    "only a wrapped key opens");
    if (holds) fuzz::check(opened && std::equal(opened->begin(), opened->end(), master.begin()), "it opens to the key");
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto group = hosted::open_account_restore_key(text, fuzz::kKey))
        fuzz::check(size >= 64, "an opened restore key was a whole wrapped key in base64");
    if (auto key = hosted::decode_recovery_key(text)) fuzz::check(key->size() == 32, "a recovery key is 32 bytes");
    return 0;
}
