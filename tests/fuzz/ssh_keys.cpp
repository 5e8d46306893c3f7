// The OpenSSH key reader, the public-key line, and the agent's request parser on any input:
// never a crash, and a key that reads encodes back to its own blob.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "ssh_agent/protocol.hpp"
#include "ssh_keys/openssh_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    const std::string_view text = fuzz::as_text(data, size);
    if (auto k = ssh_keys::parse_openssh_private_key(text)) {
        if (k->key) fuzz::check(k->key->public_key.blob == k->public_key.blob, "private and header keys agree");
        // A cheap passphrase attempt on keys with few rounds reaches the cipher paths.
        if (k->is_encrypted() && k->rounds <= 2) (void)ssh_keys::decrypt_private_key(*k, "pw");
    }
    if (auto p = ssh_keys::parse_public_key_line(text)) {
        auto again = ssh_keys::parse_public_key_line(ssh_keys::public_key_line(*p));
        fuzz::check(again && again->blob == p->blob, "public key line round trip");
    }
    const std::span<const std::uint8_t> bytes(data, size);
    (void)ssh_keys::parse_public_key_blob(bytes);
    if (size > 0) (void)ssh_agent::parse_agent_request(bytes);
    return 0;
}
