/*
 * Turns OpenSSH private-key text, public-key lines and wire blobs into checked key structures, and
 * opens encrypted private keys. parse_openssh_private_key strips the armour, decodes the base64
 * and walks the header; an unencrypted section goes straight to parse_private_section, while an
 * encrypted one is kept with its salt, rounds and tag. decrypt_private_key later takes that
 * structure, derives key and IV from the passphrase, runs decrypt_section and hands the plaintext
 * to the same parse_private_section. Public fields are written out again in one fixed order, so
 * the header's key and the private section's key can be compared byte by byte.
 */
#include "ssh_keys/openssh_key.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <memory>

#include "base/base64.hpp"
#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "ssh_keys/bcrypt_pbkdf.hpp"
#include "ssh_keys/wire.hpp"

namespace nuvrel::ssh_keys {
namespace {

// The explicit length keeps the terminating NUL, which is part of the header: 14 characters and
// the zero byte.
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kUnlockFailed = "the passphrase in the block does not unlock this key";
// The key text names its own bcrypt cost, so this bounds the work one passphrase attempt can
// demand.
constexpr std::uint32_t kMaxRounds = 1024;

using Fault = std::unexpected<std::string>;
Fault fault(std::string text) {
    return std::unexpected(std::move(text));
}

struct TypeInfo {
    KeyType type;
    std::string_view name;
    std::string_view curve;  // ECDSA kinds
    int nid;
};
constexpr TypeInfo kTypes[] = {
    {KeyType::Ed25519, "ssh-ed25519", "", 0},
    {KeyType::Rsa, "ssh-rsa", "", 0},
    {KeyType::EcdsaP256, "ecdsa-sha2-nistp256", "nistp256", NID_X9_62_prime256v1},
    {KeyType::EcdsaP384, "ecdsa-sha2-nistp384", "nistp384", NID_secp384r1},
    {KeyType::EcdsaP521, "ecdsa-sha2-nistp521", "nistp521", NID_secp521r1},
    {KeyType::Dsa, "ssh-dss", "", 0},
    {KeyType::SkEd25519, "sk-ssh-ed25519@openssh.com", "", 0},
    {KeyType::SkEcdsaP256, "sk-ecdsa-sha2-nistp256@openssh.com", "nistp256", NID_X9_62_prime256v1},
};

const TypeInfo* type_by_name(std::string_view name) {
    for (const auto& t : kTypes)
        if (t.name == name) return &t;
    return nullptr;
}
// The table has a row for every KeyType, so the fallback is reached only by a value outside the
// enumeration. A new enumerator needs its row here, or it would go by the Ed25519 name.
const TypeInfo& info(KeyType type) {
    for (const auto& t : kTypes)
        if (t.type == type) return t;
    return kTypes[0];
}

// `key_len` and `iv_len` together say how many bytes the KDF must deliver; `block` is both the
// unit the section's size must divide by and the limit on its padding.
struct CipherInfo {
    std::string_view name;
    std::size_t key_len, iv_len, block, tag_len;
    const EVP_CIPHER* (*evp)();  // null: OpenSSH's ChaCha20-Poly1305, or never opened (3DES)
};
// ChaCha20-Poly1305 takes 64 derived bytes and no IV, as its nonce is fixed; for aes256-gcm the
// KDF delivers 32 + 12 = 44 bytes.
constexpr CipherInfo kCiphers[] = {
    {"aes128-cbc", 16, 16, 16, 0, EVP_aes_128_cbc},
    {"aes192-cbc", 24, 16, 16, 0, EVP_aes_192_cbc},
    {"aes256-cbc", 32, 16, 16, 0, EVP_aes_256_cbc},
    {"aes128-ctr", 16, 16, 16, 0, EVP_aes_128_ctr},
    {"aes192-ctr", 24, 16, 16, 0, EVP_aes_192_ctr},
    {"aes256-ctr", 32, 16, 16, 0, EVP_aes_256_ctr},
    {"aes128-gcm@openssh.com", 16, 12, 16, 16, EVP_aes_128_gcm},
    {"aes256-gcm@openssh.com", 32, 12, 16, 16, EVP_aes_256_gcm},
    {"chacha20-poly1305@openssh.com", 64, 0, 8, 16, nullptr},
    {"3des-cbc", 24, 8, 8, 0, nullptr},
};
const CipherInfo* cipher_by_name(std::string_view name) {
    for (const auto& c : kCiphers)
        if (c.name == name) return &c;
    return nullptr;
}

// Clears the number before freeing it, because check_scalar holds the private scalar in one.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct EcGroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct EcPointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One format byte and two coordinates: 1 + 2 * 32 = 65 for P-256, 1 + 2 * 48 = 97 for P-384, and 1
// + 2 * 66 = 133 for P-521, which is the default case.
std::size_t point_len(int nid) {
    switch (nid) {
        case NID_X9_62_prime256v1:
            return 65;
        case NID_secp384r1:
            return 97;
        default:
            return 133;
    }
}

// An uncompressed point that lies on the curve.
std::expected<void, std::string> check_point(int nid, std::span<const std::uint8_t> q) {
    // The length is compared first, so q[0] exists when it is read. Compressed points, which start
    // with 02 or 03, are refused here.
    if (q.size() != point_len(nid) || q[0] != 0x04) return fault("bad ECDSA public point");
    std::unique_ptr<EC_GROUP, EcGroupFree> group(EC_GROUP_new_by_curve_name(nid));
    if (!group) return fault("curve unavailable");
    std::unique_ptr<EC_POINT, EcPointFree> point(EC_POINT_new(group.get()));
    // EC_POINT_oct2point itself verifies the curve equation, so a failure here covers coordinates
    // that are well formed but belong to no point.
    if (!point || EC_POINT_oct2point(group.get(), point.get(), q.data(), q.size(), nullptr) != 1 ||
        EC_POINT_is_at_infinity(group.get(), point.get()))
        return fault("ECDSA public point not on the curve");
    return {};
}

// The scalar times the generator must give the stored point.
std::expected<void, std::string> check_scalar(int nid, std::span<const std::uint8_t> d,
                                              std::span<const std::uint8_t> q) {
    // Expects a `q` that check_point has already accepted: its length is then the exact size of
    // the recomputed point and fits in `buf`, which is sized for P-521.
    std::unique_ptr<EC_GROUP, EcGroupFree> group(EC_GROUP_new_by_curve_name(nid));
    Bn k(BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr));
    if (!group || !k) return fault("curve unavailable");
    // Valid scalars run from 1 to the group order minus 1. An empty `d` becomes zero and is
    // refused too; without the upper bound, d and d plus the order would both match the same
    // point.
    if (BN_is_zero(k.get()) || BN_cmp(k.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return fault("ECDSA private scalar out of range");
    std::unique_ptr<EC_POINT, EcPointFree> point(EC_POINT_new(group.get()));
    std::uint8_t buf[133];
    // EC_POINT_point2oct returns 0 on failure, which cannot equal q.size(), so the comparison of
    // bytes runs only on a fully written buffer.
    if (!point || EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, buf, sizeof buf, nullptr) !=
            q.size() ||
        CRYPTO_memcmp(buf, q.data(), q.size()) != 0)
        return fault("ECDSA private scalar does not match its public point");
    return {};
}

// Reads a type's public fields after its name and writes them into `out` (the blob).
std::expected<void, std::string> read_public_fields(WireReader& r, const TypeInfo& t, WireWriter& out) {
    out.string(t.name);
    switch (t.type) {
        case KeyType::Ed25519:
        case KeyType::SkEd25519: {
            auto pk = r.string();
            NUVREL_CHECK(pk);
            if (pk->size() != 32) return fault("bad Ed25519 public key length");
            out.string(*pk);
            break;
        }
        case KeyType::Rsa: {
            // The public form stores e before n, the reverse of the private section;
            // read_private_key reorders them to match this blob.
            auto e = r.mpint();
            NUVREL_CHECK(e);
            auto n = r.mpint();
            NUVREL_CHECK(n);
            if (e->empty() || n->empty()) return fault("RSA key with a zero part");
            out.mpint(*e);
            out.mpint(*n);
            break;
        }
        case KeyType::Dsa: {
            for (int i = 0; i < 4; ++i) {
                auto v = r.mpint();
                NUVREL_CHECK(v);
                out.mpint(*v);
            }
            break;
        }
        case KeyType::EcdsaP256:
        case KeyType::EcdsaP384:
        case KeyType::EcdsaP521:
        case KeyType::SkEcdsaP256: {
            auto curve = r.text();
            NUVREL_CHECK(curve);
            if (*curve != t.curve) return fault("ECDSA curve does not match the key type");
            auto q = r.string();
            NUVREL_CHECK(q);
            NUVREL_CHECK(check_point(t.nid, *q));
            out.string(*curve);
            out.string(*q);
            break;
        }
    }
    // Security keys have the fields of their plain kind plus an application string, which belongs
    // to the blob and therefore to the fingerprint.
    if (t.type == KeyType::SkEd25519 || t.type == KeyType::SkEcdsaP256) {
        auto app = r.text();
        NUVREL_CHECK(app);
        out.string(*app);
    }
    return {};
}

std::expected<PublicKey, std::string> read_public_key(WireReader& r) {
    auto name = r.text();
    NUVREL_CHECK(name);
    const TypeInfo* t = type_by_name(*name);
    // The name comes straight from the input and may hold arbitrary bytes, hence the lossy
    // conversion before it goes into the message.
    if (!t) return fault(fmt::format("unknown key type {}", base::utf8::lossy(*name)));
    WireWriter out;
    NUVREL_CHECK(read_public_fields(r, *t, out));
    return PublicKey{t->type, out.public_bytes(), {}};
}

// Private part of one key; the public fields are checked and rebuilt into a blob.
std::expected<PrivateKey, std::string> read_private_key(WireReader& r) {
    // Reads exactly one key and leaves `r` at the comment that follows it, which
    // parse_private_section takes next. The caller must also compare the returned blob with the
    // header's key; here the fields are only checked against each other.
    auto name = r.text();
    NUVREL_CHECK(name);
    const TypeInfo* t = type_by_name(*name);
    if (!t) return fault(fmt::format("unknown key type {}", base::utf8::lossy(*name)));
    PrivateKey key;
    key.public_key.type = t->type;
    WireWriter blob;
    blob.string(t->name);
    // Appends a copy in call order, and that order is what readers of PrivateKey::secret index by.
    auto secret = [&key](std::span<const std::uint8_t> s) { key.secret.emplace_back(s.begin(), s.end()); };
    switch (t->type) {
        case KeyType::Ed25519: {
            auto pk = r.string();
            NUVREL_CHECK(pk);
            auto sk = r.string();
            NUVREL_CHECK(sk);
            if (pk->size() != 32 || sk->size() != 64) return fault("bad Ed25519 key length");
            // The 64 stored bytes are the 32-byte seed followed by the public key again. Both this
            // copy and the key derived from the seed must equal `pk`; checking the copy alone
            // would let a seed that belongs to another key through.
            if (CRYPTO_memcmp(sk->data() + 32, pk->data(), 32) != 0)
                return fault("Ed25519 private key does not hold its public key");
            std::unique_ptr<EVP_PKEY, PkeyFree> k(
                EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, sk->data(), 32));
            std::uint8_t derived[32];
            std::size_t n = sizeof derived;
            if (!k || EVP_PKEY_get_raw_public_key(k.get(), derived, &n) != 1 || n != 32 ||
                CRYPTO_memcmp(derived, pk->data(), 32) != 0)
                return fault("Ed25519 seed does not match its public key");
            blob.string(*pk);
            // Only the seed is kept, since the second half repeats what the blob already holds.
            secret(sk->first(32));
            break;
        }
        case KeyType::Rsa: {
            auto n = r.mpint();
            NUVREL_CHECK(n);
            auto e = r.mpint();
            NUVREL_CHECK(e);
            if (n->empty() || e->empty()) return fault("RSA key with a zero part");
            // Swapped on purpose: the section gives n, e but the public blob is e, n. Writing them
            // as read would make every RSA key differ from its header.
            blob.mpint(*e);
            blob.mpint(*n);
            for (int i = 0; i < 4; ++i) {  // d, iqmp, p, q
                auto v = r.mpint();
                NUVREL_CHECK(v);
                if (v->empty()) return fault("RSA key with a zero part");
                secret(*v);
            }
            break;
        }
        case KeyType::Dsa: {
            // The four public numbers p, q, g and y go to the blob in the order read; x, the
            // fifth, is the only secret.
            for (int i = 0; i < 4; ++i) {
                auto v = r.mpint();
                NUVREL_CHECK(v);
                blob.mpint(*v);
            }
            auto x = r.mpint();
            NUVREL_CHECK(x);
            secret(*x);
            break;
        }
        case KeyType::EcdsaP256:
        case KeyType::EcdsaP384:
        case KeyType::EcdsaP521: {
            auto curve = r.text();
            NUVREL_CHECK(curve);
            if (*curve != t->curve) return fault("ECDSA curve does not match the key type");
            auto q = r.string();
            NUVREL_CHECK(q);
            // Must come before check_scalar, which relies on the length of `q` established here.
            NUVREL_CHECK(check_point(t->nid, *q));
            auto d = r.mpint();
            NUVREL_CHECK(d);
            NUVREL_CHECK(check_scalar(t->nid, *d, *q));
            blob.string(*curve);
            blob.string(*q);
            secret(*d);
            break;
        }
        case KeyType::SkEd25519:
        case KeyType::SkEcdsaP256: {
            WireWriter ignored;
            // The public fields, then flags, key handle and a reserved string: nothing to sign with here.
            if (t->type == KeyType::SkEd25519) {
                auto pk = r.string();
                NUVREL_CHECK(pk);
                if (pk->size() != 32) return fault("bad Ed25519 public key length");
                blob.string(*pk);
            } else {
                auto curve = r.text();
                NUVREL_CHECK(curve);
                if (*curve != t->curve) return fault("ECDSA curve does not match the key type");
                auto q = r.string();
                NUVREL_CHECK(q);
                NUVREL_CHECK(check_point(t->nid, *q));
                blob.string(*curve);
                blob.string(*q);
            }
            auto app = r.text();
            NUVREL_CHECK(app);
            blob.string(*app);
            // Read only to move the reader on: the comment and the padding start after these three
            // fields, and leaving one unread would make its bytes be taken for the comment.
            auto flags = r.u8();
            NUVREL_CHECK(flags);
            auto handle = r.string();
            NUVREL_CHECK(handle);
            auto reserved = r.string();
            NUVREL_CHECK(reserved);
            (void)flags;
            (void)handle;
            (void)reserved;
            break;
        }
    }
    key.public_key.blob = blob.public_bytes();
    return key;
}

constexpr std::string_view kNotBase64 = "private_key is not an OpenSSH private key (expected its base64 body)";

std::string not_openssh(std::string_view why) {
    return fmt::format("not an OpenSSH private key: {}", why);
}

// `km` holds the cipher key with the IV directly behind it, key_len + iv_len bytes in all. The
// result has the length of the ciphertext and still carries the padding. For ciphers with a tag,
// `key.tag` must hold 16 bytes, which parse_openssh_private_key ensures when it fills the
// structure.
std::expected<base::SecretBytes, std::string> decrypt_section(const CipherInfo& c, const base::SecretBytes& km,
                                                              const DecodedPrivateKey& key) {
    const std::span<const std::uint8_t> in(key.encrypted);
    base::SecretBytes out(in.size());
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fault("cipher unavailable");
    int n = 0;
    if (c.evp) {
        const std::uint8_t* k = km.data();
        const std::uint8_t* iv = km.data() + c.key_len;
        // Initialised in two steps because the IV length has to be set after the cipher is chosen
        // but before the IV is handed over.
        if (EVP_DecryptInit_ex(ctx.get(), c.evp(), nullptr, nullptr, nullptr) != 1) return fault("cipher unavailable");
        if (c.tag_len &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(c.iv_len), nullptr) != 1)
            return fault("cipher unavailable");
        if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) != 1) return fault("cipher unavailable");
        // The format pads with 1, 2, 3 and so on, which parse_private_section checks. With
        // OpenSSL's own padding on, CBC would hold back the last block and reject it in the final
        // call.
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
            return fault("decryption failed");
        // The tag has to be in place before EVP_DecryptFinal_ex, the call that verifies it. The
        // plaintext written so far counts for nothing until that call succeeds, so `out` is
        // returned only afterwards.
        if (c.tag_len &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(key.tag.data())) != 1)
            return fault("decryption failed");
        int fin = 0;
        if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1) return fault("decryption failed");
        return out;
    }
    // Of the entries without an EVP function only ChaCha20-Poly1305 goes on; 3des-cbc stops here.
    if (c.name != "chacha20-poly1305@openssh.com") return fault("cipher not supported");
    // OpenSSH's construction: the first 32 key bytes drive the payload stream; block 0 of that
    // stream is the Poly1305 key, which authenticates the ciphertext alone; the payload starts
    // at block 1. The nonce is the sequence number, 0 here.
    std::uint8_t iv[16] = {};
    std::uint8_t poly_key[32] = {};
    // Clears the one-time key on every way out of the function from here on, including the early
    // returns.
    struct Wipe {
        std::uint8_t* p;
        std::size_t n;
        ~Wipe() { base::secure_zero(p, n); }
    } wipe{poly_key, sizeof poly_key};
    // Encrypting 32 zero bytes in place leaves the bare keystream in `poly_key`, which is why the
    // buffer has to start zeroed.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, km.data(), iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), poly_key, &n, poly_key, sizeof poly_key) != 1)
        return fault("cipher unavailable");
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (!mac) return fault("cipher unavailable");
    EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(mac);
    std::uint8_t tag[16];
    std::size_t tag_n = 0;
    // The chain stops at the first failure and may leave `tag` unwritten, so `mac_ok` is tested
    // ahead of the comparison. Both frees run in either case, as nothing returns between the
    // allocation and them.
    const bool mac_ok = mctx && EVP_MAC_init(mctx, poly_key, sizeof poly_key, nullptr) == 1 &&
                        EVP_MAC_update(mctx, in.data(), in.size()) == 1 &&
                        EVP_MAC_final(mctx, tag, &tag_n, sizeof tag) == 1 && tag_n == 16;
    EVP_MAC_CTX_free(mctx);
    EVP_MAC_free(mac);
    // Compared before any payload is decrypted, so altered ciphertext yields no plaintext at all.
    if (!mac_ok || CRYPTO_memcmp(tag, key.tag.data(), 16) != 0) return fault("authentication failed");
    // The IV opens with the little-endian block counter, so this starts at keystream byte 64 and
    // leaves the unused second half of block 0 behind. The second init is needed to move the
    // counter there.
    iv[0] = 1;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, km.data(), iv) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
        return fault("decryption failed");
    return out;
}

}  // namespace

std::string_view key_type_name(KeyType type) {
    return info(type).name;
}

// The blob must be used up entirely; otherwise two different byte strings, with different
// fingerprints, could stand for the same key.
std::expected<PublicKey, std::string> parse_public_key_blob(std::span<const std::uint8_t> blob) {
    WireReader r(blob);
    auto k = read_public_key(r);
    if (!k) return k;
    if (!r.at_end()) return fault("bytes after the public key");
    return k;
}

// Splits at the first two runs of blanks and leaves the rest whole: "ssh-rsa AAAA work laptop"
// gives the type ssh-rsa, the data AAAA and the comment "work laptop".
std::expected<PublicKey, std::string> parse_public_key_line(std::string_view line) {
    line = base::utf8::trim(line);
    const auto sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos) return fault("public key line without key data");
    const std::string_view type = line.substr(0, sp);
    std::string_view rest = base::utf8::trim(line.substr(sp));
    // Without a comment `sp2` is npos, and substr(0, npos) then takes all that is left as data.
    const auto sp2 = rest.find_first_of(" \t");
    const std::string_view data = rest.substr(0, sp2);
    const std::string_view comment =
        sp2 == std::string_view::npos ? std::string_view() : base::utf8::trim(rest.substr(sp2));
    auto blob = base::base64_decode(data);
    if (!blob) return fault("public key data is not base64");
    auto key = parse_public_key_blob(*blob);
    if (!key) return key;
    // The type is stated twice, in the text and inside the blob. The blob decides what the key is,
    // and the word in front must agree with it.
    if (key_type_name(key->type) != type) return fault("public key type does not match its data");
    key->comment = std::string(comment);
    return key;
}

std::string public_key_line(const PublicKey& key) {
    std::string line = fmt::format("{} {}", key_type_name(key.type), base::base64_encode(key.blob));
    if (!key.comment.empty()) line += " " + key.comment;
    return line;
}

// A 32-byte digest encodes to 44 characters with one '=' at the end, so 43 remain after the
// prefix.
std::string fingerprint_sha256(std::span<const std::uint8_t> blob) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(blob.data(), blob.size(), digest);
    std::string b64 = base::base64_encode(std::span<const std::uint8_t>(digest, sizeof digest));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return "SHA256:" + b64;
}

std::string extract_pem_private_key(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    // Works by code point, so white space outside ASCII goes too; a sequence that does not decode
    // is copied as it stands. The loop relies on next() moving `i` forward each time.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        auto cp = base::utf8::next(text, i);
        if (cp && base::utf8::is_white_space(*cp)) continue;
        compact.append(text.substr(start, i - start));
    }
    // With white space gone, the armour line ends in "PRIVATEKEY-----" whatever its line breaks
    // were. The words before that are not looked at, so another kind of PEM key gets through here
    // and is left to the base64 and header checks.
    constexpr std::string_view kBegin = "PRIVATEKEY-----";
    const auto b = compact.find(kBegin);
    const auto e = compact.rfind("-----END");
    // The END line contains the same marker. If the BEGIN line is missing, `b` lands behind `e`,
    // the test fails and the whole text is returned, where the dashes are left for the base64
    // decoder to deal with.
    if (b != std::string::npos && e != std::string::npos && e >= b + kBegin.size())
        return compact.substr(b + kBegin.size(), e - b - kBegin.size());
    return compact;
}

// `block_size` must not be zero. It has to be the cipher's own block, or 8 for an unencrypted key,
// since it also limits the padding.
std::expected<PrivateKey, std::string> parse_private_section(std::span<const std::uint8_t> section,
                                                             const PublicKey& header_key, std::size_t block_size) {
    if (section.size() % block_size != 0) return fault("private section not a whole number of blocks");
    WireReader r(section);
    auto check1 = r.u32();
    NUVREL_CHECK(check1);
    auto check2 = r.u32();
    NUVREL_CHECK(check2);
    // Both integers were written with the same value. For a cipher without a tag this is the first
    // sign of a wrong passphrase: garbage passes by chance about once in 2^32 tries, and the field
    // checks after it must catch the rest.
    if (*check1 != *check2) return fault("check integers differ");
    auto key = read_private_key(r);
    if (!key) return key;
    auto comment = r.text();
    NUVREL_CHECK(comment);
    if (!base::utf8::is_valid(*comment)) return fault("comment is not UTF-8");
    key->public_key.comment = std::string(*comment);
    const auto pad = r.rest();
    // Padding only fills up the last block, so a full block of it is refused. With blocks of 8,
    // 133 bytes of content take 1 2 3 to reach 136; with blocks of 16 they take 1 to 11 to reach
    // 144.
    if (pad.size() >= block_size) return fault("bytes after the key");
    for (std::size_t i = 0; i < pad.size(); ++i)
        if (pad[i] != static_cast<std::uint8_t>(i + 1)) return fault("bad padding");
    // The header is stored in the clear and could name a different key. This comparison ties it to
    // the secret parts, and it works because both blobs were rebuilt with the fields in the same
    // order.
    if (key->public_key.blob != header_key.blob) return fault("public and private keys differ");
    return key;
}

// Needs no passphrase: for an encrypted key it returns the header and the stored section with
// `key` unset. Fields read as spans point into other storage, so whatever must outlast the call is
// copied into `out`.
std::expected<DecodedPrivateKey, std::string> parse_openssh_private_key(std::string_view text) {
    const std::string body = extract_pem_private_key(text);
    auto bytes = base::base64_decode_secret(body);
    if (!bytes) return fault(std::string(kNotBase64));
    WireReader r(*bytes);
    auto fail = [](std::string why) { return fault(not_openssh(why)); };
    auto magic = r.bytes(kMagic.size());
    if (!magic || base::as_text(*magic) != kMagic) return fail("missing openssh-key-v1 header");
    auto cipher = r.text();
    // An error in one read is passed along to the next, so the single test of `options` covers all
    // three, and after it `cipher` and `kdf` can be dereferenced.
    auto kdf = cipher ? r.text() : cipher;
    auto options =
        kdf ? r.string() : std::expected<std::span<const std::uint8_t>, std::string>(std::unexpected(kdf.error()));
    if (!options) return fail(options.error());
    DecodedPrivateKey out;
    out.cipher = base::utf8::lossy(*cipher);
    out.kdf = base::utf8::lossy(*kdf);
    // From here on a null `c` means an unencrypted key, and the later branches depend on that.
    const CipherInfo* c = nullptr;
    if (out.cipher != "none") {
        c = cipher_by_name(out.cipher);
        if (!c) return fail(fmt::format("unknown cipher {}", out.cipher));
    }
    if (out.kdf != "none" && out.kdf != "bcrypt") return fail(fmt::format("unknown KDF {}", out.kdf));
    // Both must be "none" or neither: aes256-ctr with no KDF would have no key, and bcrypt with
    // cipher "none" would derive one for nothing.
    if ((out.kdf == "none") != (c == nullptr)) return fail(fmt::format("cipher {} with KDF {}", out.cipher, out.kdf));
    if (c) {
        // The options are a string with fields of its own, read by a second reader: the salt, then
        // the rounds. Only the upper limit is checked here; an empty salt or 0 rounds is refused
        // by bcrypt_pbkdf when the key is opened.
        WireReader o(*options);
        auto salt = o.string();
        auto rounds = salt ? o.u32() : std::expected<std::uint32_t, std::string>(std::unexpected(salt.error()));
        if (!rounds) return fail("bad bcrypt options");
        if (!o.at_end()) return fail("bytes after the bcrypt options");
        if (*rounds > kMaxRounds) return fail(fmt::format("bcrypt rounds {} above {}", *rounds, kMaxRounds));
        out.salt.assign(salt->begin(), salt->end());
        out.rounds = *rounds;
    } else if (!options->empty()) {
        return fail("KDF options without a KDF");
    }
    auto count = r.u32();
    if (!count) return fail(count.error());
    if (*count != 1) return fail(fmt::format("{} keys in one file", *count));
    auto pub = r.string();
    if (!pub) return fail(pub.error());
    // Parsed even when the private part is encrypted, so the key's type and fingerprint are
    // available without the passphrase.
    auto header_key = parse_public_key_blob(*pub);
    if (!header_key) return fail(header_key.error());
    out.public_key = std::move(*header_key);
    auto section = r.string();
    if (!section) return fail(section.error());
    if (c) {
        if (section->empty() || section->size() % c->block != 0)
            return fail("encrypted section not a whole number of blocks");
        out.encrypted.assign(section->begin(), section->end());
        // The tag follows the section outside its length and has no length prefix of its own, so
        // it is read as raw bytes.
        if (c->tag_len) {
            auto tag = r.bytes(c->tag_len);
            if (!tag) return fail("authentication tag missing");
            out.tag.assign(tag->begin(), tag->end());
        }
    } else {
        auto key = parse_private_section(*section, out.public_key, 8);
        if (!key) return fail(key.error());
        out.key = std::move(*key);
    }
    // Comes last because the tag, where there is one, lies between the section and the end.
    if (!r.at_end()) return fail("bytes after the key");
    return out;
}

// An unencrypted key is returned as parsed and the passphrase is ignored. Otherwise the steps run
// from cipher lookup to the checked section, and each one's own error text is dropped in favour of
// the common message.
std::expected<PrivateKey, std::string> decrypt_private_key(const DecodedPrivateKey& key, std::string_view passphrase) {
    if (!key.is_encrypted()) {
        if (key.key) return *key.key;
        return fault(std::string(kUnlockFailed));
    }
    const CipherInfo* c = cipher_by_name(key.cipher);
    // Turns away 3des-cbc before the costly key derivation is run for it.
    if (!c || (!c->evp && c->name != "chacha20-poly1305@openssh.com")) return fault(std::string(kUnlockFailed));
    // One derivation yields key and IV together, laid out as decrypt_section expects: aes256-ctr
    // asks for 32 + 16 = 48 bytes.
    auto km = bcrypt_pbkdf(base::as_bytes(passphrase), key.salt, key.rounds, c->key_len + c->iv_len);
    if (!km) return fault(std::string(kUnlockFailed));
    auto section = decrypt_section(*c, *km, key);
    if (!section) return fault(std::string(kUnlockFailed));
    auto opened = parse_private_section(*section, key.public_key, c->block);
    if (!opened) return fault(std::string(kUnlockFailed));
    return opened;
}

}  // namespace nuvrel::ssh_keys
