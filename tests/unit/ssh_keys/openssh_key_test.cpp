// The key reader and the key derivation against files made by ssh-keygen and outputs of
// python3-bcrypt (tests/vectors/ssh, written by make_vectors.sh).
#include "ssh_keys/openssh_key.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.hpp"
#include "ssh_keys/bcrypt_pbkdf.hpp"
#include "ssh_vectors.hpp"
#include "support/files.hpp"
#include "support/hex.hpp"

namespace nuvrel::ssh_keys {
namespace {

using test::kDir;
using testing::unhex;
// The passphrase of the encrypted vectors. The wrong ones tried below are empty, or differ from it
// by the case of one letter or by a trailing blank.
constexpr std::string_view kPass = "correct horse battery";

std::string vec(std::string_view name) {
    return testing::slurp(kDir / name);
}

TEST(BcryptPbkdf, MatchesPythonBcrypt) {
    std::istringstream lines(vec("bcrypt_kdf.txt"));
    std::string pw, salt, expect;
    unsigned rounds = 0, length = 0;
    int cases = 0;
    // Password, salt and output are hex so that no byte can split a field at white space. Reading
    // stops at the first row that does not parse.
    while (lines >> pw >> salt >> rounds >> length >> expect) {
        auto out = bcrypt_pbkdf(unhex(pw), unhex(salt), rounds, length);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(std::vector<std::uint8_t>(out->begin(), out->end()), unhex(expect)) << pw << " " << rounds;
        ++cases;
    }
    // Without a floor on the count, a missing or garbled vector file would run no case and still
    // pass.
    EXPECT_GE(cases, 5);
    const std::vector<std::uint8_t> s{1, 2};
    EXPECT_FALSE(bcrypt_pbkdf({}, s, 1, 16));
    EXPECT_FALSE(bcrypt_pbkdf(s, {}, 1, 16));
    EXPECT_FALSE(bcrypt_pbkdf(s, s, 0, 16));
    EXPECT_FALSE(bcrypt_pbkdf(s, s, 1, 1025));
}

// Every key ssh-keygen made: the blob and comment of its .pub file.
TEST(OpensshKey, PlainKeysMatchTheirPublicFiles) {
    // ecdsa521 has to be readable here although sign_ssh_data refuses to sign with it.
    for (std::string name : {"ed25519", "ecdsa256", "ecdsa384", "ecdsa521", "rsa2048", "rsa3072", "nocomment"}) {
        SCOPED_TRACE(name);
        auto pub = parse_public_key_line(vec(name + ".pub"));
        ASSERT_TRUE(pub) << pub.error();
        auto key = parse_openssh_private_key(vec(name + ".key"));
        ASSERT_TRUE(key) << key.error();
        EXPECT_FALSE(key->is_encrypted());
        ASSERT_TRUE(key->key);
        EXPECT_EQ(key->key->public_key.blob, pub->blob);
        EXPECT_EQ(key->key->public_key.comment, pub->comment);
        // The public key stands in the file twice, in the clear header and beside the private
        // part; both copies have to equal the .pub file.
        EXPECT_EQ(key->public_key.blob, pub->blob);
        // The one-line form is the .pub file's line.
        std::string line = vec(name + ".pub");
        while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
        // The trim takes blanks too, so a key without a comment compares equal whether or not a
        // blank follows its base64.
        EXPECT_EQ(public_key_line(key->key->public_key), line);
    }
}

TEST(OpensshKey, EveryCipherOpensToTheSameKey) {
    auto plain = parse_openssh_private_key(vec("ed25519.key"));
    ASSERT_TRUE(plain && plain->key);
    for (std::string c : {"aes128-cbc", "aes192-cbc", "aes256-cbc", "aes128-ctr", "aes192-ctr", "aes256-ctr",
                          "aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
        SCOPED_TRACE(c);
        auto enc = parse_openssh_private_key(vec("ed25519-" + c + ".key"));
        ASSERT_TRUE(enc) << enc.error();
        EXPECT_TRUE(enc->is_encrypted());
        EXPECT_EQ(enc->cipher, c);
        EXPECT_EQ(enc->kdf, "bcrypt");
        EXPECT_EQ(enc->rounds, 4u);
        // Until the passphrase is given there is no private key, only what the clear header holds:
        // cipher, derivation, rounds and public key.
        EXPECT_FALSE(enc->key);
        EXPECT_EQ(enc->public_key.blob, plain->key->public_key.blob);
        auto opened = decrypt_private_key(*enc, kPass);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->public_key.blob, plain->key->public_key.blob);
        EXPECT_EQ(opened->public_key.comment, "ed25519 comment");
        ASSERT_EQ(opened->secret.size(), 1u);
        EXPECT_EQ(opened->secret[0], plain->key->secret[0]);
        // The passphrase counts to the letter, neither trimmed nor folded in case. Ciphers with a
        // tag (gcm, poly1305) have to report a wrong one in the same words as those without.
        for (std::string_view wrong : {"", "correct horse batterY", "correct horse battery "})
            EXPECT_EQ(decrypt_private_key(*enc, wrong).error(), "the passphrase in the block does not unlock this key");
    }
    for (std::string k : {"rsa2048", "ecdsa256", "ecdsa384"}) {
        auto base = parse_openssh_private_key(vec(k + ".key"));
        auto enc = parse_openssh_private_key(vec(k + "-enc.key"));
        ASSERT_TRUE(base && enc) << k;
        EXPECT_EQ(enc->cipher, "aes256-ctr");
        auto opened = decrypt_private_key(*enc, kPass);
        ASSERT_TRUE(opened) << k << ": " << opened.error();
        EXPECT_EQ(opened->secret, base->key->secret) << k;
    }
    // Read, but never opened.
    auto des = parse_openssh_private_key(vec("ed25519-3des-cbc.key"));
    ASSERT_TRUE(des) << des.error();
    EXPECT_EQ(decrypt_private_key(*des, kPass).error(), "the passphrase in the block does not unlock this key");
}

std::string body_of(std::string_view armoured) {
    return extract_pem_private_key(armoured);
}

TEST(OpensshKey, ArmourVariantsGiveTheSameKey) {
    const std::string text = vec("ed25519.key");
    std::string blanks, crlf;
    for (char ch : text) {
        blanks += ch == '\n' ? ' ' : ch;
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    }
    // With no line ends the BEGIN and END markers touch the base64, so they have to be found by
    // their text, not as lines.
    std::string joined;
    for (char ch : text)
        if (ch != '\n') joined += ch;
    const std::string body = body_of(text);
    EXPECT_EQ(body.find("-----"), std::string::npos);
    EXPECT_EQ(body_of(blanks), body);
    EXPECT_EQ(body_of(crlf), body);
    EXPECT_EQ(body_of(joined), body);
    // A body without armour passes through unchanged apart from white space, which is why the bare
    // body is among the variants parsed below.
    EXPECT_EQ(body_of("  " + body + "\n"), body);
    // U+2003 EM SPACE counts as white space as well.
    EXPECT_EQ(body_of(body.substr(0, 10) + "\xE2\x80\x83" + body.substr(10)), body);
    const auto expect = parse_openssh_private_key(text)->key->public_key.blob;
    for (const std::string& v : {blanks, crlf, joined, body}) {
        auto k = parse_openssh_private_key(v);
        ASSERT_TRUE(k) << k.error();
        EXPECT_EQ(k->key->public_key.blob, expect);
    }
    std::string cut = body;
    while (cut.back() == '=') cut.pop_back();
    // A body without padding would come out of the cut unchanged, and the refusal below would test
    // nothing.
    ASSERT_NE(cut, body);
    EXPECT_EQ(parse_openssh_private_key(cut).error(),
              "private_key is not an OpenSSH private key (expected its base64 body)");
}

TEST(OpensshKey, OtherFormatsAndDamageAreRefused) {
    // The reader gets past the base64 here; it is the decoded bytes that lack the magic, hence
    // this message and not the one about the base64 body.
    EXPECT_EQ(parse_openssh_private_key(vec("rsa-pkcs1.key")).error(),
              "not an OpenSSH private key: missing openssh-key-v1 header");
    EXPECT_EQ(parse_openssh_private_key("").error(), "not an OpenSSH private key: missing openssh-key-v1 header");

    // Damage is done to the decoded bytes, which are then encoded again: the base64 stays valid
    // and the binary reader has to refuse.
    auto raw = *base::base64_decode(body_of(vec("ed25519.key")));
    auto reencode = [](std::vector<std::uint8_t> b) { return base::base64_encode(b); };
    // Trailing bytes after the key.
    auto longer = raw;
    longer.push_back(0);
    EXPECT_EQ(parse_openssh_private_key(reencode(longer)).error(), "not an OpenSSH private key: bytes after the key");
    // Every cut is refused, never read past.
    for (std::size_t n = 0; n < raw.size(); n += 7) {
        auto k = parse_openssh_private_key(reencode({raw.begin(), raw.begin() + n}));
        ASSERT_FALSE(k) << n;
        EXPECT_TRUE(k.error().starts_with("not an OpenSSH private key: ") || n == 0) << k.error();
    }
    // A flipped byte in the stored private key breaks its match with the public key.
    auto flipped = raw;
    // Counted from the end: at most 7 bytes of padding, 19 of comment (4 of length, 15
    // characters), then the 64-byte private field. Byte 40 from the end therefore lies in that
    // field.
    flipped[flipped.size() - 40] ^= 0x01;
    EXPECT_FALSE(parse_openssh_private_key(reencode(flipped)));
}

// The rounds are read from the clear header: a count above 1024 is refused before any derivation.
TEST(OpensshKey, RoundsAboveTheCapAreRefused) {
    auto raw = *base::base64_decode(body_of(vec("ed25519-aes256-ctr.key")));
    // magic(15) cipher string, kdf string, then options: u32 len, salt string, u32 rounds.
    std::size_t pos = 15;
    // Reads a big-endian length from raw as it is at the time of the call. Each byte is widened
    // first, as a shift by 24 could overflow a signed int.
    auto u32 = [&](std::size_t at) {
        return (std::uint32_t{raw[at]} << 24) | (std::uint32_t{raw[at + 1]} << 16) | (std::uint32_t{raw[at + 2]} << 8) |
               raw[at + 3];
    };
    // Each string is stepped over by its length field and its contents: "aes256-ctr" takes pos
    // from 15 to 29, "bcrypt" to 39. Of the options only the length is skipped, to 43, because the
    // salt and rounds lie inside them.
    pos += 4 + u32(pos);  // cipher
    pos += 4 + u32(pos);  // kdf
    pos += 4;             // options length
    pos += 4 + u32(pos);  // salt
    // Proves that the walk ended on the rounds, 4 in this vector, before those bytes are
    // overwritten.
    ASSERT_EQ(u32(pos), 4u);
    // 1025 is the first count over the cap; 4000000000 would turn negative in a signed 32-bit
    // number.
    for (std::uint32_t rounds : {1025u, 4000000000u}) {
        // Most significant byte first: 1025 is 0x0401, so the four bytes become 0, 0, 4, 1. No
        // length changes, so the rest of the file still parses.
        for (int k = 0; k < 4; ++k) raw[pos + k] = static_cast<std::uint8_t>(rounds >> (24 - 8 * k));
        EXPECT_EQ(parse_openssh_private_key(base::base64_encode(raw)).error(),
                  fmt::format("not an OpenSSH private key: bcrypt rounds {} above 1024", rounds));
    }
    raw[pos] = raw[pos + 1] = raw[pos + 2] = 0;
    raw[pos + 3] = 0;  // rounds 0 reads, but opens nothing
    auto zero = parse_openssh_private_key(base::base64_encode(raw));
    ASSERT_TRUE(zero) << zero.error();
    EXPECT_EQ(decrypt_private_key(*zero, kPass).error(), "the passphrase in the block does not unlock this key");
}

TEST(PublicKeyLine, ParsesAndRefuses) {
    auto pub = parse_public_key_line("  " + vec("ed25519.pub") + "  ");
    ASSERT_TRUE(pub) << pub.error();
    EXPECT_EQ(pub->comment, "ed25519 comment");
    EXPECT_EQ(pub->type, KeyType::Ed25519);
    auto nocomment = parse_public_key_line(vec("nocomment.pub"));
    ASSERT_TRUE(nocomment);
    EXPECT_EQ(nocomment->comment, "");
    std::string line = vec("ed25519.pub");
    // The name in front says ssh-rsa while the blob still holds the Ed25519 key, so the two
    // contradict each other.
    std::string other = "ssh-rsa" + line.substr(line.find(' '));
    for (std::string bad : {std::string(""), std::string("ssh-ed25519"), std::string("ssh-ed25519 !!!!"), other,
                            std::string("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA==")})
        EXPECT_FALSE(parse_public_key_line(bad)) << bad;
    // The fingerprint is ssh-keygen's: "SHA256:" and 43 characters.
    const auto fp = fingerprint_sha256(pub->blob);
    EXPECT_TRUE(fp.starts_with("SHA256:"));
    // A SHA-256 digest of 32 bytes is 44 base64 characters with one '=', 43 without it; the 7 of
    // the prefix make 50.
    EXPECT_EQ(fp.size(), 50u);
}

}  // namespace
}  // namespace nuvrel::ssh_keys
