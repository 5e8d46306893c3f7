// Signatures: the RFC 6979 cases exactly, the RSA hash chosen by the flags, the refused types.
#include "ssh_keys/sign.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "ssh_keys/wire.hpp"
#include "ssh_vectors.hpp"
#include "support/files.hpp"
#include "support/hex.hpp"

namespace nuvrel::ssh_keys {
namespace {

using test::kDir;
using testing::unhex;

// Throws instead of using an assertion because it has to return a key; the exception fails the
// calling test. A passphrase-protected file would end here too, since its key stays empty until it
// is decrypted.
PrivateKey key_of(std::string_view name) {
    auto k = parse_openssh_private_key(testing::slurp(kDir / (std::string(name) + ".key")));
    if (!k || !k->key) throw std::runtime_error("vector key unreadable");
    return *k->key;
}

// Algorithm name and signature bytes of a blob.
std::pair<std::string, std::vector<std::uint8_t>> split_blob(const std::vector<std::uint8_t>& blob) {
    // A signature blob is two length-prefixed strings, the algorithm name and the signature. The
    // check for the end catches bytes after the second.
    WireReader r(blob);
    auto name = r.text();
    auto sig = r.string();
    EXPECT_TRUE(name && sig && r.at_end());
    return {std::string(*name), {sig->begin(), sig->end()}};
}

TEST(Rfc6979, AppendixCases) {
    std::istringstream in(testing::slurp(kDir / "rfc6979.txt"));
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::string curve, x, msg, k, r, s;
        f >> curve >> x >> msg >> k >> r >> s;
        // Any curve name but p256 is taken as P-384, so a row for another curve would fail on its
        // numbers, not on its name.
        const KeyType type = curve == "p256" ? KeyType::EcdsaP256 : KeyType::EcdsaP384;
        // The message goes in unhashed. The nonce k of the row is not compared by itself: r and s
        // both depend on it, so a wrong nonce shows there.
        auto sig = ecdsa_sign_deterministic(type, unhex(x), base::as_bytes(msg));
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_EQ(sig->r, unhex(r)) << curve << " " << msg;
        EXPECT_EQ(sig->s, unhex(s)) << curve << " " << msg;
        ++cases;
    }
    // An exact count, so that a row lost from the file fails the test instead of passing unseen.
    EXPECT_EQ(cases, 4);
}

TEST(SignSshData, AlgorithmsByKeyAndFlags) {
    const std::vector<std::uint8_t> data{'d', 'a', 't', 'a'};
    const auto rsa = key_of("rsa2048");
    struct Case {
        std::uint32_t flags;
        std::string_view algorithm;
    };
    // SHA-256 is used only when bit 2 is set and bit 4 is not. 10 is 8 + 2, and the 8 is ignored;
    // 6 is 4 + 2, where 4 wins; 0 and 1 set neither bit and get SHA-512.
    for (Case c : {Case{2, "rsa-sha2-256"}, Case{10, "rsa-sha2-256"}, Case{0, "rsa-sha2-512"}, Case{4, "rsa-sha2-512"},
                   Case{6, "rsa-sha2-512"}, Case{1, "rsa-sha2-512"}}) {
        auto blob = sign_ssh_data(rsa, data, c.flags);
        ASSERT_TRUE(blob) << blob.error().to_string();
        auto [name, sig] = split_blob(*blob);
        EXPECT_EQ(name, c.algorithm) << c.flags;
        EXPECT_EQ(sig.size(), 256u);  // the modulus length, leading zeros kept
    }
    for (auto [file, algorithm] : {std::pair{"ed25519", "ssh-ed25519"}, std::pair{"ecdsa256", "ecdsa-sha2-nistp256"},
                                   std::pair{"ecdsa384", "ecdsa-sha2-nistp384"}}) {
        const auto key = key_of(file);
        // The flags choose a hash for RSA only: with 2 and with 0 these keys keep the one
        // algorithm of their type.
        auto a = sign_ssh_data(key, data, 2), b = sign_ssh_data(key, data, 0);
        ASSERT_TRUE(a && b) << file;
        EXPECT_EQ(split_blob(*a).first, algorithm);
        // Ed25519 and the RFC 6979 nonces make both signatures of the same data equal.
        EXPECT_EQ(*a, *b) << file;
    }
    // The key itself reads well, so the refusal comes from the signing, as an error naming the
    // type and not as a signature of another algorithm.
    auto p521 = sign_ssh_data(key_of("ecdsa521"), data, 0);
    ASSERT_FALSE(p521);
    EXPECT_EQ(p521.error().to_string(), "signing failed: ecdsa-sha2-nistp521 keys cannot sign here");
}

}  // namespace
}  // namespace nuvrel::ssh_keys
