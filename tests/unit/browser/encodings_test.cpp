// Byte forms of the passkey ceremonies, judged by vectors made with cbor2, python-cryptography
// and the published deterministic-ECDSA vectors.
#include "browser/encodings.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <map>

#include "browser/es256.hpp"
#include "support/files.hpp"

namespace nuvrel::browser {
namespace {

// Reads two digits at a time. An odd last digit is dropped, and std::stoi throws when a pair does
// not begin with a hex digit.
std::vector<std::uint8_t> unhex(std::string_view h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// "name value" lines; names repeat per message, so the file is read in order.
std::vector<std::pair<std::string, std::string>> vectors() {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string text =
        testing::slurp(std::filesystem::path(NUVREL_SOURCE_DIR) / "tests/vectors/passkeys/passkey_vectors.txt");
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        // On a last line without a newline, end is npos and the count becomes huge; substr cuts it
        // to what is left, and pos is then set to the size to end the loop.
        const std::string line = text.substr(pos, end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == '#') continue;
        // Only the first space separates, so a value may hold spaces itself, as message texts can.
        // Each entry line needs that space: without it sp + 1 wraps to 0 and the whole line would
        // serve as both name and value.
        const auto sp = line.find(' ');
        out.emplace_back(line.substr(0, sp), line.substr(sp + 1));
    }
    return out;
}

// Returns the first entry with the name, so it suits names that occur once; the repeated ones are
// walked in order by the signature test. The file is read again on each call. A missing name is
// recorded as a failure and yields an empty string, so the calling test runs on.
std::string one(std::string_view name) {
    for (auto& [k, v] : vectors())
        if (k == name) return v;
    ADD_FAILURE() << "no vector " << name;
    return {};
}

TEST(Base64url, DecodingRules) {
    struct Case {
        std::string_view text;
        bool ok;
        std::vector<std::uint8_t> bytes;
    };
    // Padding at the end may be absent or of the wrong length: "YWI==" passes although one sign
    // would be enough. Leftover bits must be zero: in "YR" the R stands for 17, binary 010001, and
    // only its top two bits belong to the single byte, which leaves 0001 and a refusal.
    const Case cases[] = {
        {"", true, {}},
        {"===", true, {}},
        {"_-8", true, {0xff, 0xef}},
        {"_-8=", true, {0xff, 0xef}},
        {"YWJj", true, {'a', 'b', 'c'}},
        {"YWI==", true, {'a', 'b'}},
        {"YW+j", false, {}},
        {"YW/j", false, {}},
        {"Y", false, {}},    // one lone character
        {"YR", false, {}},   // leftover bits not zero
        {"Y=W", false, {}},  // padding inside
    };
    for (const auto& c : cases) {
        auto r = decode_base64url(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (r)
            EXPECT_EQ(*r, c.bytes) << c.text;
        else
            EXPECT_EQ(r.error(), "not base64url");
    }
    const std::vector<std::uint8_t> id(16, 0xfb);
    // No padding is written: 128 bits need 22 characters of 6 bits, and 256 bits need 43.
    EXPECT_EQ(encode_base64url(id).size(), 22u);
    EXPECT_EQ(encode_base64url(std::vector<std::uint8_t>(32, 1)).size(), 43u);
}

TEST(AuthenticatorData, AssertionAndRegistrationLayouts) {
    const auto a = build_authenticator_data("login.example.test", kAssertionFlags);
    // 32 bytes of hash, 1 of flags and 4 of counter make 37.
    ASSERT_EQ(a.size(), 37u);
    std::uint8_t h[32];
    // 18 is the length of the name without its terminating zero, which must stay out of the hash.
    SHA256(reinterpret_cast<const unsigned char*>("login.example.test"), 18, h);
    EXPECT_TRUE(std::equal(h, h + 32, a.begin()));
    EXPECT_EQ(std::vector<std::uint8_t>(a.begin() + 32, a.end()), (std::vector<std::uint8_t>{0x19, 0, 0, 0, 0}));
    EXPECT_NE(build_authenticator_data("Login.example.test", kAssertionFlags), a);  // hashed as given

    const auto cred = unhex(one("credential"));
    const auto cose = unhex(one("cose"));
    const auto r = build_authenticator_data(one("rp"), kRegistrationFlags, AttestedCredential{cred, cose});
    // The 37 fixed bytes are followed by a 16-byte AAGUID, a 2-byte length, the 16-byte credential
    // id and the 77-byte COSE key: 37 + 16 + 2 + 16 + 77 = 148.
    EXPECT_EQ(r.size(), 148u);
    EXPECT_EQ(r, unhex(one("authdata")));
    // The id length sits at offset 37 + 16 = 53, high byte first, so 16 is stored as 00 10.
    EXPECT_EQ(r[53], 0x00);
    EXPECT_EQ(r[54], 0x10);
}

TEST(ClientDataJson, MembersInOrderAndEscapes) {
    const std::string o = "https://login.example.test";
    const auto j = build_client_data_json("webauthn.get", "abc", o, false);
    EXPECT_EQ(j,
              R"({"type":"webauthn.get","challenge":"abc","origin":"https://login.example.test","crossOrigin":false})");
    // 73 is everything but the origin, for this type, this three-character challenge and the value
    // false.
    EXPECT_EQ(j.size(), 73 + o.size());
    EXPECT_EQ(build_client_data_json("webauthn.create", "a\"b\\c\x01/\xc3\xa9", "o", true),
              "{\"type\":\"webauthn.create\",\"challenge\":\"a\\\"b\\\\c\\u0001/"
              "\xc3\xa9\",\"origin\":\"o\",\"crossOrigin\":true}");
}

TEST(Cbor, HeadsAndGoldenStructures) {
    struct Case {
        std::uint8_t major;
        std::uint64_t arg;
        std::vector<std::uint8_t> bytes;
    };
    // The major type fills the top three bits. Arguments below 24 sit in the low five; above that,
    // the values 24 to 27 there announce 1, 2, 4 or 8 bytes, high byte first. Major 2 with 148
    // gives 0x40 + 24 = 0x58, then 0x94. The rows stand on both sides of the size steps, where an
    // off-by-one would show.
    const Case heads[] = {
        {0, 0, {0x00}},
        {0, 23, {0x17}},
        {0, 24, {0x18, 0x18}},
        {0, 0xff, {0x18, 0xff}},
        {0, 0x100, {0x19, 0x01, 0x00}},
        {2, 148, {0x58, 0x94}},
        {5, 0xffff, {0xb9, 0xff, 0xff}},
        {3, 0x10000, {0x7a, 0x00, 0x01, 0x00, 0x00}},
        {0, 0x100000000ull, {0x1b, 0, 0, 0, 1, 0, 0, 0, 0}},
    };
    for (const auto& c : heads) {
        std::vector<std::uint8_t> out;
        write_cbor_head(out, c.major, c.arg);
        EXPECT_EQ(out, c.bytes) << int(c.major) << " " << c.arg;
    }
    // A negative n is written as -1 - n under major type 1: -7 becomes 6 and gives 0x26, -1
    // becomes 0 and gives 0x20, and -25 becomes 24, which no longer fits the head and gives 0x38
    // 0x18. All three are appended to one buffer, so this also shows that encoding adds to the
    // output rather than replacing it.
    std::vector<std::uint8_t> neg;
    encode_cbor(CborValue::integer(-7), neg);
    encode_cbor(CborValue::integer(-1), neg);
    encode_cbor(CborValue::integer(-25), neg);
    EXPECT_EQ(neg, (std::vector<std::uint8_t>{0x26, 0x20, 0x38, 0x18}));

    const auto x = unhex(one("x")), y = unhex(one("y"));
    std::vector<std::uint8_t> cose;
    encode_cbor(CborValue::map({{CborValue::integer(1), CborValue::integer(2)},
                                {CborValue::integer(3), CborValue::integer(-7)},
                                {CborValue::integer(-1), CborValue::integer(1)},
                                {CborValue::integer(-2), CborValue::bytes(x)},
                                {CborValue::integer(-3), CborValue::bytes(y)}}),
                cose);
    EXPECT_EQ(cose, unhex(one("cose")));
    // 1 byte of map head, three pairs of 2 bytes, and two coordinates of 1 + 2 + 32 bytes each: 1
    // + 6 + 70 = 77.
    EXPECT_EQ(cose.size(), 77u);

    std::vector<std::uint8_t> att;
    encode_cbor(CborValue::map({{CborValue::text("fmt"), CborValue::text("none")},
                                {CborValue::text("attStmt"), CborValue::map({})},
                                {CborValue::text("authData"), CborValue::bytes(unhex(one("authdata")))}}),
                att);
    EXPECT_EQ(att, unhex(one("attestation")));
    // The 148 bytes of authenticator data need a 2-byte head; the map head, the three keys, "none"
    // and the empty map add 28, so 148 + 2 + 28 = 178.
    EXPECT_EQ(att.size(), 178u);
}

TEST(Es256, PublishedDeterministicVectors) {
    const auto all = vectors();
    const auto key = unhex(one("key"));
    int checked = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].first != "message") continue;
        const std::string& msg = all[i].second;
        // Each message entry must be followed directly by its nonce, r and s in this order,
        // because they are found by position and their names are not checked.
        const auto k = unhex(all[i + 1].second), r = unhex(all[i + 2].second), s = unhex(all[i + 3].second);
        std::array<std::uint8_t, 32> digest{};
        SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), digest.data());
        auto nonce = rfc6979_nonce(key, digest);
        ASSERT_TRUE(nonce) << nonce.error();
        EXPECT_EQ(std::vector<std::uint8_t>(nonce->begin(), nonce->end()), k) << msg;
        auto sig = es256_sign(key, base::as_bytes(msg));
        ASSERT_TRUE(sig) << sig.error();
        // DER: 30 len 02 len r 02 len s, each INTEGER with a zero byte before a high bit.
        const auto der_int = [](std::vector<std::uint8_t> v) {
            while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
            // DER integers are signed, so a first byte of 0x80 or more would read as negative
            // without the zero.
            if (v[0] & 0x80) v.insert(v.begin(), 0);
            std::vector<std::uint8_t> out{0x02, static_cast<std::uint8_t>(v.size())};
            out.insert(out.end(), v.begin(), v.end());
            return out;
        };
        auto body = der_int(r);
        const auto sp = der_int(s);
        body.insert(body.end(), sp.begin(), sp.end());
        // One length byte is enough: each integer takes at most 2 + 33 bytes, so the body is at
        // most 70, below the 128 where DER needs the long form.
        std::vector<std::uint8_t> want{0x30, static_cast<std::uint8_t>(body.size())};
        want.insert(want.end(), body.begin(), body.end());
        EXPECT_EQ(*sig, want) << msg;
        ++checked;
    }
    // Without this count the test would pass if the file held no message entries at all.
    EXPECT_EQ(checked, 2);
}

TEST(Es256, PublicKeyAndScalarRules) {
    const auto key = unhex(one("key"));
    auto q = p256_public_point(key);
    ASSERT_TRUE(q);
    EXPECT_EQ(std::vector<std::uint8_t>(q->x.begin(), q->x.end()), unhex(one("x")));
    EXPECT_EQ(std::vector<std::uint8_t>(q->y.begin(), q->y.end()), unhex(one("y")));
    auto spki = p256_spki_der(*q);
    ASSERT_TRUE(spki) << spki.error();
    EXPECT_EQ(*spki, unhex(one("spki")));
    EXPECT_EQ(spki->size(), 91u);

    const auto n = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    auto n_minus_1 = n;
    // The last byte of n is 0x51, so taking 1 away needs no borrow.
    n_minus_1.back() -= 1;
    // A scalar must lie between 1 and n - 1, so n and zero are refused while n - 1 passes. Length
    // counts as well: 33 bytes are too many and 23 too few, whatever their value.
    EXPECT_FALSE(normalise_p256_scalar(n));
    EXPECT_TRUE(normalise_p256_scalar(n_minus_1));
    EXPECT_FALSE(normalise_p256_scalar(std::vector<std::uint8_t>(32, 0)));
    EXPECT_FALSE(normalise_p256_scalar(std::vector<std::uint8_t>(33, 1)));
    EXPECT_FALSE(normalise_p256_scalar(std::vector<std::uint8_t>(23, 1)));
    // With its first byte dropped the key has 31 bytes; it is accepted and filled up with a zero
    // on the left, which keeps its value as a big-endian number.
    auto short_key = normalise_p256_scalar(std::vector<std::uint8_t>(key.begin() + 1, key.end()));
    ASSERT_TRUE(short_key);
    EXPECT_EQ((*short_key)[0], 0);
    auto fresh = generate_p256_scalar();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 32u);
    EXPECT_TRUE(normalise_p256_scalar(*fresh));
}

}  // namespace
}  // namespace nuvrel::browser
