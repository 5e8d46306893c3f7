// The encrypted bundle container: its layout, the order of its checks, and that every header
// byte is authenticated. The python3 peer opens it in tests/e2e/sync_bundle.sh.
#include "sync/container.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crypto/random_source.hpp"

namespace {

using namespace nuvrel::sync;
using Bytes = std::vector<std::uint8_t>;

// Bytes 0x00 to 0x1f: 32 bytes, the length sealing accepts. SealFailures shows that 31 bytes are
// refused.
const Bytes kKey = [] {
    Bytes k(32);
    for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
    return k;
}();
// 34 bytes shaped like the start of a git bundle. The container does not parse its payload, since
// an empty one seals and opens just as well.
const Bytes kBundle = [] {
    const std::string s = "# v2 git bundle\n0123 HEAD\n\nPACK...";
    return Bytes(s.begin(), s.end());
}();

// A function that returns a value cannot use the ASSERT macros, so a failed seal is recorded here
// and the caller gets an empty vector.
Bytes seal(const Bytes& bundle, BundleType kind = BundleType::Incremental) {
    auto c = seal_bundle_container(kKey, bundle, kind);
    EXPECT_TRUE(c);
    return c ? *c : Bytes{};
}

// Folds both outcomes into one string, so an input that opens when it should be refused shows up
// as "opened" against the expected message.
std::string open_error(const Bytes& container, const Bytes& key = kKey) {
    auto r = open_bundle_container(key, container);
    return r ? std::string("opened") : r.error().to_string();
}

// Shared by a container cut too short, a wrong key and altered bytes; only the magic, version and
// kind have messages of their own.
constexpr const char* kDecryption = "decryption failed \u2014 wrong password or corrupted data";

TEST(BundleContainer, LayoutAndRoundTrip) {
    for (BundleType kind : {BundleType::Incremental, BundleType::Snapshot}) {
        const Bytes c = seal(kBundle, kind);
        // A 32-byte header, the ciphertext, as long as the bundle, and a 16-byte tag: 32 + 34 + 16
        // = 82 here.
        ASSERT_EQ(c.size(), 32 + kBundle.size() + 16);
        EXPECT_EQ(std::string(c.begin(), c.begin() + 6), "NSYNC1");
        EXPECT_EQ(c[6], 1);
        EXPECT_EQ(c[7], static_cast<std::uint8_t>(kind));
        // With no identifier given, its eight bytes (20 to 27) and the four reserved ones (28 to
        // 31) are all zero.
        EXPECT_TRUE(std::all_of(c.begin() + 20, c.begin() + 32, [](std::uint8_t b) { return b == 0; }));
        auto o = open_bundle_container(kKey, c);
        ASSERT_TRUE(o);
        EXPECT_EQ(Bytes(o->bundle.begin(), o->bundle.end()), kBundle);
        EXPECT_EQ(o->kind, kind);
    }
    // An empty bundle gives the smallest container, 32 + 0 + 16 = 48 bytes; the refusal cases use
    // 47 as one byte too few.
    const Bytes empty = seal({}, BundleType::Snapshot);
    ASSERT_EQ(empty.size(), 48u);
    auto o = open_bundle_container(kKey, empty);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->bundle.empty());
    EXPECT_EQ(o->kind, BundleType::Snapshot);
}

TEST(BundleContainer, IdentifierTakesAtMostEightBytes) {
    // Ten bytes, two more than fit: "i" and "j" must be dropped and not spill into the reserved
    // bytes from 28 on.
    const Bytes id = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    auto c = seal_bundle_container(kKey, kBundle, BundleType::Incremental, std::span<const std::uint8_t>(id));
    ASSERT_TRUE(c);
    EXPECT_EQ(std::string(c->begin() + 20, c->begin() + 28), "abcdefgh");
    EXPECT_TRUE(std::all_of(c->begin() + 28, c->begin() + 32, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(open_error(*c), "opened");
    // An identifier shorter than its field is followed by zeros.
    const Bytes shortid = {'x'};
    auto s = seal_bundle_container(kKey, kBundle, BundleType::Incremental, std::span<const std::uint8_t>(shortid));
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)[20], 'x');
    EXPECT_EQ((*s)[21], 0);
}

TEST(BundleContainer, TwoSealsDifferInNonceAndCiphertext) {
    const Bytes a = seal(kBundle), b = seal(kBundle);
    // Magic, version and kind fill the first eight bytes and are the same for equal input; the
    // 12-byte nonce after them is fresh for each seal, which changes everything from byte 32 on.
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 8, b.begin()));
    EXPECT_FALSE(std::equal(a.begin() + 8, a.begin() + 20, b.begin() + 8));
    EXPECT_FALSE(std::equal(a.begin() + 32, a.end(), b.begin() + 32));
}

TEST(BundleContainer, RefusalsInCheckOrder) {
    const Bytes good = seal(kBundle);
    struct Case {
        const char* what;
        Bytes input;
        const char* error;
    };
    // Each call starts from a new copy of the good container, so a case differs from it in one
    // byte only.
    auto with = [&good](std::size_t at, std::uint8_t value) {
        Bytes c = good;
        c[at] = value;
        return c;
    };
    Bytes bad_magic_short(48, 0);  // long enough, so the magic is what fails
    Bytes short_bad_magic(47, 0);  // too short is found before the magic
    // The checks run as length, magic, version, kind, then decryption. Kind 2 is a known value, so
    // it passes the kind check and is refused only because the header is authenticated; 3, 9 and
    // 0xab are refused by name before that.
    std::vector<Case> cases = {
        {"47 bytes", Bytes(good.begin(), good.begin() + 47), kDecryption},
        {"47 zero bytes", short_bad_magic, kDecryption},
        {"48 bytes, wrong magic", bad_magic_short, "encryption failed: invalid bundle magic"},
        {"magic", with(0, 'M'), "encryption failed: invalid bundle magic"},
        {"version 2", with(6, 2), "encryption failed: unsupported bundle version: 2"},
        {"kind 9", with(7, 9), "encryption failed: unknown bundle type byte: 0x09"},
        {"kind 1 set to 2", with(7, 2), kDecryption},
        {"kind 3", with(7, 3), "encryption failed: unknown bundle type byte: 0x03"},
        {"kind 0xab", with(7, 0xab), "encryption failed: unknown bundle type byte: 0xab"},
        {"nonce", with(8, good[8] ^ 1), kDecryption},
        {"tag", with(good.size() - 1, good.back() ^ 1), kDecryption},
        {"ciphertext", with(32, good[32] ^ 0x80), kDecryption},
    };
    // These bytes are zero in the good container, so writing 1 is a real change. Opening checks no
    // value here, and the altered header fails authentication.
    for (std::size_t i = 20; i < 32; ++i)
        cases.push_back({i < 28 ? "identifier byte" : "reserved byte", with(i, 1), kDecryption});
    // Both bytes are wrong, and the message must name version 0, not kind 7.
    Bytes v = with(6, 0);
    v[7] = 7;  // the version is looked at before the kind
    cases.push_back({"version then kind", v, "encryption failed: unsupported bundle version: 0"});
    for (const auto& c : cases) EXPECT_EQ(open_error(c.input), c.error) << c.what;

    Bytes wrong_key = kKey;
    wrong_key[0] ^= 1;
    EXPECT_EQ(open_error(good, wrong_key), kDecryption);
    // Opening with a key of the wrong length gives the same message as a wrong key, unlike
    // sealing, which has its own.
    EXPECT_EQ(open_error(good, Bytes(16, 1)), kDecryption);
}

TEST(BundleContainer, SealFailures) {
    auto bad_key = seal_bundle_container(Bytes(31, 0), kBundle, BundleType::Incremental);
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error().to_string(), "encryption failed: bundle encryption failed");
    // Set up after the short-key case, so that one fails by its key and this one, with a good key,
    // by its nonce.
    nuvrel::crypto::testing::ScopedRandomFailure no_random;
    auto no_nonce = seal_bundle_container(kKey, kBundle, BundleType::Incremental);
    ASSERT_FALSE(no_nonce);
    EXPECT_EQ(no_nonce.error().to_string(), "encryption failed: nonce generation failed");
}

TEST(BundleContainer, WireNames) {
    EXPECT_EQ(bundle_type_wire(BundleType::Incremental), "incremental");
    EXPECT_EQ(bundle_type_wire(BundleType::Snapshot), "snapshot");
    EXPECT_EQ(bundle_type_from_wire("snapshot"), BundleType::Snapshot);
    EXPECT_EQ(bundle_type_from_wire("incremental"), BundleType::Incremental);
    // Names match by exact case, and an unknown one gives no value instead of a default kind.
    EXPECT_FALSE(bundle_type_from_wire("Snapshot"));
}

}  // namespace
