// The signing path against the reference steps: for the same key and digest the same nonce and
// the same signature bytes, at the edges of the key and digest ranges and for many drawn pairs,
// on several threads at once; drawn signatures are also verified by OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "browser/es256.hpp"

namespace nuvrel::browser {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

Bytes bytes_of_hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// The text must hold at most 64 digits, since the copy does not check against the 32-byte array. A
// shorter one would leave zeros at the end.
Digest digest_of(std::string_view hex) {
    Digest d{};
    const auto b = bytes_of_hex(hex);
    std::copy(b.begin(), b.end(), d.begin());
    return d;
}

// A failed draw is recorded but does not stop the test: the fatal ASSERT macros need a function
// that returns void, and this one returns the buffer.
Bytes drawn(std::size_t n) {
    Bytes b(n);
    EXPECT_TRUE(base::fill_random(b));
    return b;
}

// Both paths agree on the nonce and the signature; returns the signature.
Bytes expect_same(std::span<const std::uint8_t> key, const Digest& digest) {
    auto fast = rfc6979_nonce(key, digest);
    auto slow = rfc6979_nonce_reference(key, digest);
    EXPECT_TRUE(fast && slow);
    if (fast && slow) {
        // Nonces are compared before signatures, so a mismatch shows whether the nonce derivation
        // or the curve arithmetic differs.
        EXPECT_EQ(Bytes(fast->begin(), fast->end()), Bytes(slow->begin(), slow->end()));
    }
    auto sig = es256_sign_digest(key, digest);
    auto ref = es256_sign_digest_reference(key, digest);
    EXPECT_TRUE(sig && ref);
    // An empty result stands for failure. It cannot verify either, so a caller that passes it on
    // to OpenSSL reports a second failure instead of reading an absent value.
    if (!sig || !ref) return {};
    EXPECT_EQ(*sig, *ref);
    return *sig;
}

// Takes the private key and derives the public one from it, so a true result also covers the point
// computation and its DER encoding, which OpenSSL has to parse. Any step that fails gives false.
bool openssl_verifies(std::span<const std::uint8_t> key, const Digest& digest, const Bytes& sig) {
    auto q = p256_public_point(key);
    if (!q) return false;
    auto spki = p256_spki_der(*q);
    if (!spki) return false;
    // d2i_PUBKEY moves the pointer it is given past the bytes it read, so it gets a separate one.
    const unsigned char* p = spki->data();
    EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki->size()));
    EVP_PKEY_CTX* ctx = pkey ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
    // Only 1 means success: OpenSSL returns 0 for a signature that does not match and may return
    // negative values for other errors, which would count as true in a plain condition. The digest
    // goes in as it is, with no further hashing.
    const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    // Both free functions accept null, so the failure paths need no branches of their own.
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

// The order n of the P-256 group; private keys and nonces lie between 1 and n - 1.
constexpr std::string_view kN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

TEST(Es256Paths, EdgeKeysAndDigests) {
    const std::vector<std::string_view> keys = {
        "0000000000000000000000000000000000000000000000000000000000000001",
        "0000000000000000000000000000000000000000000000000000000000000002",
        "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550",  // n - 1
        "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc63254f",  // n - 2
        "00000000000000000000000000000000ffffffffffffffffffffffffffffffff",
        "8000000000000000000000000000000000000000000000000000000000000000",
        "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721",
    };
    // Digests are taken modulo n. Since n is above 2^255, one subtraction always suffices for 32
    // bytes: n + 1 becomes 1, and even the all-ones value is below 2n.
    const std::vector<std::string_view> digests = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0000000000000000000000000000000000000000000000000000000000000001",
        "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550",  // n - 1
        kN,                                                                  // reduces to 0
        "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552",  // n + 1
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "af2bdbe1aa9b6ec1e2ade1d694f41fc71a831d0268e9891562113d8a62add1bf",
    };
    for (const auto k : keys)
        for (const auto d : digests) {
            // Names the pair in failures raised inside expect_same, which would otherwise not tell
            // which of the 56 combinations was at work.
            SCOPED_TRACE(std::string(k) + " / " + std::string(d));
            const auto key = bytes_of_hex(k);
            const auto sig = expect_same(key, digest_of(d));
            EXPECT_TRUE(openssl_verifies(key, digest_of(d), sig));
        }
}

TEST(Es256Paths, ShortScalarsFeedTheNonceAsGiven) {
    // int2octets is the caller's bytes; both paths must hash the same ones.
    for (std::size_t n : {24u, 31u}) {
        // The top byte of n is not zero, so a number of 24 or 31 bytes is below n by its length
        // alone and needs no range check. Padding it to 32 bytes in only one of the paths would
        // change the hashed input and with it the nonce.
        const auto key = drawn(n);
        const auto d = digest_of("af2bdbe1aa9b6ec1e2ade1d694f41fc71a831d0268e9891562113d8a62add1bf");
        auto fast = rfc6979_nonce(key, d);
        auto slow = rfc6979_nonce_reference(key, d);
        ASSERT_TRUE(fast && slow);
        EXPECT_EQ(Bytes(fast->begin(), fast->end()), Bytes(slow->begin(), slow->end()));
    }
}

TEST(Es256Paths, DrawnKeysAndDigests) {
    for (int i = 0; i < 300; ++i) {
        auto key = generate_p256_scalar();
        ASSERT_TRUE(key);
        Digest d{};
        ASSERT_TRUE(base::fill_random(d));
        const auto sig = expect_same(*key, d);
        // Every tenth pair is also verified, 30 in all; byte equality with the reference is
        // checked for all 300.
        if (i % 10 == 0) {
            EXPECT_TRUE(openssl_verifies(*key, d, sig));
        }
    }
}

TEST(Es256Paths, MessagesAcrossBlockBoundaries) {
    auto key = generate_p256_scalar();
    ASSERT_TRUE(key);
    // SHA-256 adds at least 9 bytes of padding. 55 bytes therefore still fit one block of 64, 56
    // spill into a second, and 119 fill exactly two. The lengths around 64 cover a message that
    // just misses, fills or passes a block.
    for (std::size_t len : {0u, 1u, 37u, 55u, 56u, 63u, 64u, 65u, 69u, 119u, 1000u}) {
        const auto msg = drawn(len);
        Digest d{};
        SHA256(msg.data(), msg.size(), d.data());
        Digest ours{};
        sha256(msg, ours);
        EXPECT_EQ(ours, d) << len;
        // es256_sign hashes the message itself, so it must match the reference signature over the
        // digest OpenSSL computed above.
        auto sig = es256_sign(*key, msg);
        auto ref = es256_sign_digest_reference(*key, d);
        ASSERT_TRUE(sig && ref);
        EXPECT_EQ(*sig, *ref) << len;
    }
}

TEST(Es256Paths, ThreadsSigningAtOnce) {
    std::vector<std::pair<base::SecretBytes, Digest>> cases;
    for (int i = 0; i < 64; ++i) {
        auto key = generate_p256_scalar();
        ASSERT_TRUE(key);
        Digest d{};
        ASSERT_TRUE(base::fill_random(d));
        cases.emplace_back(std::move(*key), d);
    }
    // The expected signatures are made by the reference path on this thread before any other
    // starts, so a fault that shows only under concurrency cannot affect both sides.
    std::vector<Bytes> want;
    for (const auto& [k, d] : cases) {
        auto ref = es256_sign_digest_reference(k, d);
        ASSERT_TRUE(ref);
        want.push_back(*ref);
    }
    // All four slots exist before the first thread starts. Each thread appends only to its own
    // slot and merely reads the cases, so no lock is needed, as long as neither outer vector
    // changes size before the join.
    std::vector<std::vector<Bytes>> got(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            // Each thread walks the cases from its own start, so the threads interleave keys.
            for (std::size_t i = 0; i < cases.size(); ++i) {
                // Starts lie 16 cases apart, and the index wraps: thread 3 begins at 48, and its
                // step 20 uses case 68 % 64 = 4.
                const auto& [k, d] = cases[(i + t * 16) % cases.size()];
                auto sig = es256_sign_digest(k, d);
                // A failed signing is stored as empty bytes, which keeps later results at their
                // positions and shows up as a mismatch after the join.
                got[t].push_back(sig ? *sig : Bytes{});
            }
        });
    for (auto& th : threads) th.join();
    for (std::size_t t = 0; t < got.size(); ++t)
        for (std::size_t i = 0; i < cases.size(); ++i)
            EXPECT_EQ(got[t][i], want[(i + t * 16) % cases.size()]) << "thread " << t << " case " << i;
}

}  // namespace
}  // namespace nuvrel::browser
