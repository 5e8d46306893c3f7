// vault.key content: the layout checks and the opening under a key already derived, so the run
// spends its time on the reader rather than on Argon2id.
#include "crypto/key_files.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    std::span<const std::uint8_t> file(data, size);
    auto salt = crypto::vault_key_salt(file);
    auto key = crypto::open_vault_key_with(fuzz::kKey, file);
    fuzz::check(salt || !key, "content refused by the checks never opens");
    if (!key) (void)key.error().to_string();
    if (salt) fuzz::check(salt->size() == crypto::kSaltLen, "salt length");
    return 0;
}
