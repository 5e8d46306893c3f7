// The AES zip entries' own key derivation and sealing, judged by RFC 6070's vectors, OpenSSL's
// PBKDF2 and HMAC, and python's hashlib, hmac and python3-cryptography opening a sealed entry.
#include "transfer/zip_aes.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/run_command.hpp"

namespace nuvrel::transfer {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

std::string hex(std::span<const std::uint8_t> b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (const std::uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// The output length is whatever n asks for. With n = 25 the result is one full 20-byte SHA-1 block
// and the first 5 bytes of a second, so block counting is exercised as well as the rounds.
std::string derive(std::string_view password, std::string_view salt, unsigned rounds, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    HmacSha1Key(bytes(password)).pbkdf2(bytes(salt), rounds, out);
    return hex(out);
}

TEST(ZipAesPbkdf2, Rfc6070Vectors) {
    EXPECT_EQ(derive("password", "salt", 1, 20), "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6");
    EXPECT_EQ(derive("password", "salt", 2, 20), "ea600e44311f192490414fa62d3027f05da0c066");
    EXPECT_EQ(derive("password", "salt", 4096, 20), "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633");
    EXPECT_EQ(derive("passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25),
              "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038");
    // Both strings hold a zero byte, so their lengths are given explicitly. Built from the bare
    // literals, the views would end at "pass" and "sa".
    EXPECT_EQ(derive(std::string_view("pass\0word", 9), std::string_view("sa\0lt", 5), 4096, 16),
              "56fa6aa75548099dcc37d7f03425e0c3");
}

TEST(ZipAesPbkdf2, SameAsOpenSslForEveryPasswordLength) {
    const std::string salt = "sixteen byte slt";
    // HMAC pads a key of up to 64 bytes with zeros and hashes a longer one first. 63, 64 and 65
    // sit on either side of that switch, and 130 takes more than two SHA-1 blocks to hash.
    for (const std::size_t len : {0, 1, 19, 20, 55, 63, 64, 65, 130}) {
        std::string pw;
        // Cycles through the 90 printable characters from '!' to 'z', for example i = 13 gives 91
        // % 90 = 1, which is '"'.
        for (std::size_t i = 0; i < len; ++i) pw += static_cast<char>('!' + (i * 7) % 90);
        for (const unsigned rounds : {1u, 2u, kZipAesRounds}) {
            SCOPED_TRACE(std::to_string(len) + " bytes, " + std::to_string(rounds) + " rounds");
            // 66 bytes need four PBKDF2 blocks: three whole ones of 20 and 6 bytes of the last.
            std::vector<std::uint8_t> want(66);
            ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(pw.data(), static_cast<int>(pw.size()),
                                             reinterpret_cast<const unsigned char*>(salt.data()),
                                             static_cast<int>(salt.size()), static_cast<int>(rounds),
                                             static_cast<int>(want.size()), want.data()),
                      1);
            EXPECT_EQ(derive(pw, salt, rounds, want.size()), hex(want));
        }
    }
}

TEST(ZipAesHmac, SameAsOpenSsl) {
    for (const std::size_t key_len : {0, 32, 64, 65, 100}) {
        // SHA-1 padding takes at least 9 bytes, so 55 is the longest tail that still fits a
        // 64-byte block and 56 spills into another.
        for (const std::size_t msg_len : {0, 1, 55, 56, 64, 1000}) {
            SCOPED_TRACE(std::to_string(key_len) + " key bytes, " + std::to_string(msg_len) + " message bytes");
            std::vector<std::uint8_t> key(key_len), msg(msg_len);
            for (std::size_t i = 0; i < key_len; ++i) key[i] = static_cast<std::uint8_t>(i * 31 + 5);
            for (std::size_t i = 0; i < msg_len; ++i) msg[i] = static_cast<std::uint8_t>(i * 17 + 3);
            unsigned char want[20];
            unsigned int n = 0;
            const std::uint8_t none = 0;  // OpenSSL takes no null key, even an empty one
            ASSERT_NE(HMAC(EVP_sha1(), key.empty() ? &none : key.data(), static_cast<int>(key.size()), msg.data(),
                           msg.size(), want, &n),
                      nullptr);
            EXPECT_EQ(hex(HmacSha1Key(key).mac(msg)), hex({want, n}));
        }
    }
}

// Sealed entries as an outside reader opens them: keys from the salt by hashlib, the verifier,
// the code over the ciphertext, and the counter-mode decryption.
TEST(ZipAesSeal, OpenedByPython) {
    const std::string password = "zip pw 1";
    std::string args, want;
    // The sizes fall on and next to multiples of the 16-byte AES block, so partial last blocks,
    // exact fits and an empty entry are all sealed. 1024 is exactly 64 blocks.
    for (const std::size_t len : {0, 1, 15, 16, 17, 1023, 1024, 1025, 5000}) {
        std::vector<std::uint8_t> data(len);
        for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + len);
        // Keys are made anew for each entry. The counter starts at 1 every time, so two entries
        // under the same keys would share one keystream.
        const auto keys = make_zip_aes_keys(HmacSha1Key(bytes(password)));
        ASSERT_TRUE(keys);
        base::SecretBytes out;
        ASSERT_TRUE(seal_zip_aes(*keys, data, out));
        // The reader below slices off 16 bytes of salt, 2 of verifier and 10 of authentication
        // code, 28 in all, around a ciphertext as long as the data.
        ASSERT_EQ(out.size(), data.size() + kZipAesOverhead);
        EXPECT_TRUE(std::equal(keys->salt.begin(), keys->salt.end(), out.begin()));
        // Hex digits need no shell quoting, so each blob is appended as a plain argument.
        args += " " + hex(out);
        // The '=' keeps a visible line for the empty entry, whose hex is an empty string.
        want += "=" + hex(data) + "\n";
    }
    // The 66 derived bytes split into a 32-byte AES key, a 32-byte HMAC key and the 2-byte
    // verifier. The keystream is built by encrypting counter blocks in ECB, because the counter is
    // little-endian from 1 while the library's own CTR mode counts big-endian. For 17 bytes n is
    // 2, and zip drops the 15 unused keystream bytes.
    const std::string script =
        "import hashlib, hmac, sys\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "pw = sys.argv[1].encode()\n"
        "for arg in sys.argv[2:]:\n"
        "    blob = bytes.fromhex(arg)\n"
        "    salt, pv, ct, code = blob[:16], blob[16:18], blob[18:-10], blob[-10:]\n"
        "    k = hashlib.pbkdf2_hmac('sha1', pw, salt, 1000, 66)\n"
        "    assert k[64:] == pv, 'verifier'\n"
        "    assert hmac.new(k[32:64], ct, 'sha1').digest()[:10] == code, 'code'\n"
        "    ecb = Cipher(algorithms.AES(k[:32]), modes.ECB()).encryptor()\n"
        "    n = (len(ct) + 15) // 16\n"
        "    stream = ecb.update(b''.join((i + 1).to_bytes(16, 'little') for i in range(n)))\n"
        "    print('=' + bytes(a ^ b for a, b in zip(ct, stream)).hex())\n";
    const auto r = nuvrel::testing::run_command("/usr/bin/python3 -c " + nuvrel::testing::shell_quote(script) + " " +
                                                nuvrel::testing::shell_quote(password) + args);
    // A failed assert in the script exits non-zero, so a wrong verifier or code stops here before
    // any plaintext is compared.
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, want);
}

TEST(ZipAesKeyMaker, EveryTakeHasItsOwnSaltAndItsKeys) {
    const std::string password = "pw";
    // The temporary byte vector is gone after this statement, so the later pbkdf2 calls rely on
    // the key object not needing it any more.
    const HmacSha1Key pw_key(bytes(password));
    std::vector<std::string> salts;
    {
        ZipAesKeyMaker maker(password, 40);
        // Past the count the caller derives them itself.
        for (int i = 0; i < 45; ++i) {
            // Takes 41 to 45 go beyond the 40 asked for and must still succeed.
            const auto k = maker.take();
            ASSERT_TRUE(k);
            std::array<std::uint8_t, 66> want{};
            // Derives again from the salt that came with the keys, so keys handed out with another
            // entry's salt would not match.
            pw_key.pbkdf2(k->salt, kZipAesRounds, want);
            EXPECT_EQ(hex(k->derived), hex(want));
            salts.push_back(hex(k->salt));
        }
    }
    // std::unique drops only adjacent duplicates, hence the sort. It returns the end iterator just
    // when no salt occurs twice.
    std::sort(salts.begin(), salts.end());
    EXPECT_EQ(std::unique(salts.begin(), salts.end()), salts.end());
    // Stopped before anything was taken.
    { ZipAesKeyMaker unused(password, 1000); }
}

}  // namespace
}  // namespace nuvrel::transfer
