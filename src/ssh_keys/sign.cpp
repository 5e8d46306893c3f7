// ECDSA with a caller's nonce needs the EC_KEY interface, which OpenSSL 3.0 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "ssh_keys/sign.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>

#include "base/expected.hpp"
#include "base/secret.hpp"
#include "ssh_keys/wire.hpp"

namespace nuvrel::ssh_keys {
namespace {

// BN_clear_free overwrites the number before releasing it, so private values held in a Bn don't
// stay behind in freed memory. Public numbers share this type and are wiped as well.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct EcKeyFree {
    void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
// The clearing variant is used because one of the points held this way is computed from the
// signing nonce.
struct EcPointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct SigFree {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// Takes the oldest entry of OpenSSL's per-thread error queue, usually nearest to the cause, and
// discards the rest so that a later failure can't report it. The fallback is used only when the
// queue is empty.
std::string openssl_error(std::string_view fallback) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// Reads the bytes as an unsigned big-endian number; an empty span gives zero. The result is null
// when the allocation fails, so callers test it before use.
Bn to_bn(std::span<const std::uint8_t> b) {
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}
// Marked secure, so the parameter block built from it is wiped when freed.
Bn to_secret_bn(std::span<const std::uint8_t> b) {
    Bn v(BN_secure_new());
    // A failed conversion turns into a null pointer, which leaves callers with one test for both
    // ways this can fail.
    if (v && !BN_bin2bn(b.data(), static_cast<int>(b.size()), v.get())) v.reset();
    return v;
}

// `width` is a minimum, not a limit: the value 1 with width 4 becomes 00 00 00 01, while a number
// longer than the width keeps all its bytes. With the default of 0 the result has no leading
// zeros, and the number zero gives an empty result.
base::SecretBytes bn_bytes(const BIGNUM* b, std::size_t width = 0) {
    const std::size_t n = std::max<std::size_t>(width, BN_num_bytes(b));
    base::SecretBytes out(n);
    BN_bn2binpad(b, out.data(), static_cast<int>(n));
    return out;
}

std::vector<std::uint8_t> signature_blob(std::string_view algorithm, std::span<const std::uint8_t> sig) {
    WireWriter w;
    w.string(algorithm);
    w.string(sig);
    return w.public_bytes();
}

SignError failed(std::string detail) {
    return {SignError::Kind::SigningFailed, std::move(detail)};
}

// Signs in one shot because Ed25519 in OpenSSL has no incremental form. The first EVP_DigestSign
// call has no output buffer and only asks for the size; the second one signs. `md` is null for
// Ed25519 and names the hash for RSA.
std::expected<std::vector<std::uint8_t>, SignError> digest_sign(EVP_PKEY* pkey, const EVP_MD* md,
                                                                std::span<const std::uint8_t> data) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, pkey) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1)
        return std::unexpected(failed(openssl_error("signer unavailable")));
    std::vector<std::uint8_t> sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1)
        return std::unexpected(failed(openssl_error("signature refused")));
    // The size query reports an upper bound, and the signing call overwrites `len` with the length
    // really written.
    sig.resize(len);
    return sig;
}

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Joins the public numbers from the blob with the four secret ones and derives the two missing CRT
// exponents. Every failure is reported as RsaUnusable, which keeps a key that can't be built apart
// from a signature that fails.
std::expected<Pkey, SignError> build_rsa(const PrivateKey& key) {
    auto unusable = [](std::string d) {
        return std::unexpected(SignError{SignError::Kind::RsaUnusable, std::move(d)});
    };
    WireReader r(key.public_key.blob);
    auto name = r.text();
    // Each read runs only if the one before it succeeded and otherwise passes the earlier error
    // along, so the single test of `n` below covers all three fields. The blob stores e before n,
    // and the reads must keep that order.
    auto e =
        name ? r.mpint() : std::expected<std::span<const std::uint8_t>, std::string>(std::unexpected(name.error()));
    auto n = e ? r.mpint() : e;
    if (!n || key.secret.size() != 4) return unusable("key parts missing");
    // The indices follow the order of the key format, where iqmp comes before p and q.
    Bn bn_n = to_bn(*n), bn_e = to_bn(*e), d = to_secret_bn(key.secret[0]), iqmp = to_secret_bn(key.secret[1]),
       p = to_secret_bn(key.secret[2]), q = to_secret_bn(key.secret[3]);
    // These receive p-1, q-1 and the exponents d mod (p-1) and d mod (q-1). With p=5, q=11 and
    // d=27 the exponents are 27 mod 4 = 3 and 27 mod 10 = 7. They reveal the key as much as d
    // does, hence the secure allocation.
    Bn dmp1(BN_secure_new()), dmq1(BN_secure_new()), pm1(BN_secure_new()), qm1(BN_secure_new());
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
    if (!bn_n || !bn_e || !d || !iqmp || !p || !q || !dmp1 || !dmq1 || !pm1 || !qm1 || !ctx)
        return unusable(openssl_error("cannot convert the key's numbers"));
    // The CRT exponents are not stored in the key file.
    if (!BN_sub(pm1.get(), p.get(), BN_value_one()) || !BN_sub(qm1.get(), q.get(), BN_value_one()) ||
        !BN_mod(dmp1.get(), d.get(), pm1.get(), ctx.get()) || !BN_mod(dmq1.get(), d.get(), qm1.get(), ctx.get()))
        return unusable(openssl_error("cannot derive the CRT exponents"));
    // The builder keeps references to the pushed numbers until OSSL_PARAM_BLD_to_param runs, so
    // the Bn objects above must outlive that call. If any push fails, the chain stops and `params`
    // stays null.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    if (bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()))
        params = OSSL_PARAM_BLD_to_param(bld);
    // Freed before the result is tested, so the failure return doesn't leak the builder.
    OSSL_PARAM_BLD_free(bld);
    if (!params) return unusable(openssl_error("cannot assemble the key"));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    const bool made = pctx && EVP_PKEY_fromdata_init(pctx.get()) == 1 &&
                      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_KEYPAIR, params) == 1;
    OSSL_PARAM_free(params);  // wipes the part built from secure numbers
    if (!made) return unusable(openssl_error("cannot assemble the key"));
    return Pkey(raw);
}

std::expected<std::vector<std::uint8_t>, SignError> rsa_signature(EVP_PKEY* pkey, std::span<const std::uint8_t> data,
                                                                  std::uint32_t flags) {
    // SHA-256 is used only when its bit is set and the SHA-512 bit is not: flags 2 give SHA-256,
    // while 0, 4 and 6 give SHA-512. The same variable picks the algorithm name below, so hash and
    // name can't disagree.
    const bool sha256 = (flags & (kRsaSha256 | kRsaSha512)) == kRsaSha256;
    auto sig = digest_sign(pkey, sha256 ? EVP_sha256() : EVP_sha512(), data);
    NUVREL_CHECK(sig);
    return signature_blob(sha256 ? "rsa-sha2-256" : "rsa-sha2-512", *sig);
}

std::expected<std::vector<std::uint8_t>, SignError> sign_rsa(const PrivateKey& key, std::span<const std::uint8_t> data,
                                                             std::uint32_t flags) {
    NUVREL_TRY(pkey, build_rsa(key));
    return rsa_signature(pkey.get(), data, flags);
}

// Only the 32-byte seed goes in; OpenSSL derives the public half from it, and the public blob is
// not consulted.
std::expected<Pkey, SignError> build_ed25519(const PrivateKey& key) {
    if (key.secret.size() != 1 || key.secret[0].size() != 32) return std::unexpected(failed("key parts missing"));
    Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.secret[0].data(), 32));
    if (!pkey) return std::unexpected(failed(openssl_error("cannot assemble the key")));
    return pkey;
}

std::expected<std::vector<std::uint8_t>, SignError> ed25519_signature(EVP_PKEY* pkey,
                                                                      std::span<const std::uint8_t> data) {
    // Ed25519 does its own hashing inside the algorithm, and OpenSSL refuses a separate digest for
    // it.
    auto sig = digest_sign(pkey, nullptr, data);
    NUVREL_CHECK(sig);
    return signature_blob("ssh-ed25519", *sig);
}

std::expected<std::vector<std::uint8_t>, SignError> sign_ed25519(const PrivateKey& key,
                                                                 std::span<const std::uint8_t> data) {
    NUVREL_TRY(pkey, build_ed25519(key));
    return ed25519_signature(pkey.get(), data);
}

struct Curve {
    int nid;
    const EVP_MD* (*md)();
};
// Pairs each curve with a hash as long as its order: 256 bits for P-256, 384 for P-384. Other key
// types give nullopt, which the caller turns into an error.
std::optional<Curve> curve_of(KeyType t) {
    if (t == KeyType::EcdsaP256) return Curve{NID_X9_62_prime256v1, EVP_sha256};
    if (t == KeyType::EcdsaP384) return Curve{NID_secp384r1, EVP_sha384};
    return std::nullopt;
}

// bits2int of RFC 6979: the leftmost qlen bits of `b` as a number.
Bn bits2int(std::span<const std::uint8_t> b, int qlen) {
    Bn v = to_bn(b);
    const int blen = static_cast<int>(b.size()) * 8;
    // Only longer input is shifted: 48 bytes against a qlen of 256 would lose the lowest 384 - 256
    // = 128 bits. Shorter input keeps its value.
    if (v && blen > qlen) BN_rshift(v.get(), v.get(), blen - qlen);
    return v;
}

// HMAC_K(V || parts…)
void hmac(const EVP_MD* md, const base::SecretBytes& k, std::initializer_list<std::span<const std::uint8_t>> parts,
          base::SecretBytes& out) {
    // The joined message can contain the private scalar, so it is built in a SecretBytes rather
    // than a plain vector.
    base::SecretBytes msg;
    for (auto p : parts) msg.insert(msg.end(), p.begin(), p.end());
    unsigned len = 0;
    // The result goes into a buffer of its own and is moved to `out` last, because callers pass
    // the same K or V as input and as output.
    base::SecretBytes mac(static_cast<std::size_t>(EVP_MD_get_size(md)));
    HMAC(md, k.data(), static_cast<int>(k.size()), msg.data(), msg.size(), mac.data(), &len);
    out = std::move(mac);
}

}  // namespace

std::string SignError::to_string() const {
    return (kind == Kind::RsaUnusable ? "RSA key unusable: " : "signing failed: ") + detail;
}

// Derives the nonce from the scalar and the message digest through an HMAC chain instead of a
// random source, so the same key and message give the same signature. A repeated nonce for
// different messages would reveal the scalar, so the chain must follow the RFC exactly.
std::expected<EcdsaSignature, std::string> ecdsa_sign_deterministic(KeyType type, std::span<const std::uint8_t> scalar,
                                                                    std::span<const std::uint8_t> message) {
    const auto curve = curve_of(type);
    if (!curve) return std::unexpected(fmt::format("{} keys cannot sign here", key_type_name(type)));
    const EVP_MD* md = curve->md();
    std::unique_ptr<EC_KEY, EcKeyFree> eck(EC_KEY_new_by_curve_name(curve->nid));
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
    Bn x = to_secret_bn(scalar);
    if (!eck || !ctx || !x) return std::unexpected(openssl_error("curve unavailable"));
    // Group and order are borrowed from `eck` and stay valid only while it lives.
    const EC_GROUP* group = EC_KEY_get0_group(eck.get());
    const BIGNUM* order = EC_GROUP_get0_order(group);
    // The public point is computed here as scalar times generator, since this function receives no
    // public key.
    std::unique_ptr<EC_POINT, EcPointFree> pub(EC_POINT_new(group));
    if (!pub || EC_POINT_mul(group, pub.get(), x.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_KEY_set_private_key(eck.get(), x.get()) != 1 || EC_KEY_set_public_key(eck.get(), pub.get()) != 1)
        return std::unexpected(openssl_error("cannot assemble the key"));

    std::uint8_t h1[EVP_MAX_MD_SIZE];
    unsigned hlen = 0;
    if (EVP_Digest(message.data(), message.size(), h1, &hlen, md, nullptr) != 1)
        return std::unexpected(openssl_error("digest failed"));
    const std::span<const std::uint8_t> digest(h1, hlen);
    const int qlen = BN_num_bits(order);
    // Bytes needed for the order, rounded up: (256 + 7) / 8 = 32 for P-256 and 48 for P-384.
    const std::size_t rlen = (static_cast<std::size_t>(qlen) + 7) / 8;

    // RFC 6979 section 3.2, with HMAC over the same hash.
    Bn z = bits2int(digest, qlen);
    // One subtraction is a full reduction: z is below 2^qlen, and the order, having qlen bits, is
    // at least half of that.
    if (!z || (BN_cmp(z.get(), order) >= 0 && !BN_sub(z.get(), z.get(), order)))
        return std::unexpected(openssl_error("digest reduction failed"));
    // Both values are padded to the order's width. Dropping a leading zero byte would change the
    // HMAC input and with it the nonce.
    const base::SecretBytes xo = bn_bytes(x.get(), rlen), ho = bn_bytes(z.get(), rlen);
    base::SecretBytes v(hlen, 0x01), k(hlen, 0x00), t;
    const std::uint8_t zero = 0x00, one = 0x01;
    // The order of these four calls is fixed: K is renewed first, then V under the new K, once
    // with separator byte 0 and once with 1.
    hmac(md, k, {v, {&zero, 1}, xo, ho}, k);
    hmac(md, k, {v}, v);
    hmac(md, k, {v, {&one, 1}, xo, ho}, k);
    hmac(md, k, {v}, v);
    // The first candidate is almost always usable; the limit only keeps repeated failures from
    // looping without end.
    for (int attempt = 0; attempt < 64; ++attempt) {
        t.clear();
        // Collects HMAC output until there are qlen bits. For both supported curves one round is
        // enough, as the hash is as long as the order.
        while (t.size() * 8 < static_cast<std::size_t>(qlen)) {
            hmac(md, k, {v}, v);
            t.insert(t.end(), v.begin(), v.end());
        }
        Bn nonce = bits2int(t, qlen);
        // An unsuitable candidate is rejected rather than reduced modulo the order, since
        // reduction would favour some nonces over others.
        if (nonce && !BN_is_zero(nonce.get()) && BN_cmp(nonce.get(), order) < 0) {
            std::unique_ptr<EC_POINT, EcPointFree> rp(EC_POINT_new(group));
            Bn rx(BN_new()), kinv(BN_secure_new());
            // Computes r as the x coordinate of nonce times generator, reduced modulo the order,
            // along with the nonce's inverse. These are the two values ECDSA_do_sign_ex accepts in
            // advance; without them it would draw a random nonce of its own.
            if (rp && rx && kinv && EC_POINT_mul(group, rp.get(), nonce.get(), nullptr, nullptr, ctx.get()) == 1 &&
                EC_POINT_get_affine_coordinates(group, rp.get(), rx.get(), nullptr, ctx.get()) == 1 &&
                BN_nnmod(rx.get(), rx.get(), order, ctx.get()) == 1 &&
                BN_mod_inverse(kinv.get(), nonce.get(), order, ctx.get()) && !BN_is_zero(rx.get())) {
                std::unique_ptr<ECDSA_SIG, SigFree> sig(
                    ECDSA_do_sign_ex(digest.data(), static_cast<int>(digest.size()), kinv.get(), rx.get(), eck.get()));
                if (sig) {
                    const BIGNUM *r = nullptr, *s = nullptr;
                    // r and s still belong to `sig`, so they are copied out before it is freed. No
                    // width is given, so either may come out shorter than the order.
                    ECDSA_SIG_get0(sig.get(), &r, &s);
                    auto rb = bn_bytes(r), sb = bn_bytes(s);
                    return EcdsaSignature{{rb.begin(), rb.end()}, {sb.begin(), sb.end()}};
                }
                // The loop goes on after a refused attempt, and its queued error must not become
                // the text of a later, unrelated failure.
                ERR_clear_error();
            }
        }
        // A candidate outside [1, q-1] (or giving r or s of 0): the next one, as the RFC says.
        hmac(md, k, {v, {&zero, 1}}, k);
        // Together with the new K this moves the chain on; otherwise the next round would not
        // follow the RFC's sequence of candidates.
        hmac(md, k, {v}, v);
    }
    return std::unexpected(std::string("no usable nonce"));
}

std::expected<std::vector<std::uint8_t>, SignError> sign_ssh_data(const PrivateKey& key,
                                                                  std::span<const std::uint8_t> data,
                                                                  std::uint32_t flags) {
    // `flags` matters only to RSA; the other key types ignore it. RSA and Ed25519 build their
    // OpenSSL key anew on each call here, which is the cost KeptKey avoids.
    switch (key.public_key.type) {
        case KeyType::Rsa:
            return sign_rsa(key, data, flags);
        case KeyType::Ed25519:
            return sign_ed25519(key, data);
        case KeyType::EcdsaP256:
        case KeyType::EcdsaP384: {
            if (key.secret.size() != 1) return std::unexpected(failed("key parts missing"));
            auto sig = ecdsa_sign_deterministic(key.public_key.type, key.secret[0], data);
            NUVREL_CHECK_MAP(sig, failed);
            // An ECDSA signature is nested: r and s are written as two mpints, and that whole
            // sequence becomes the single signature string of the outer blob.
            WireWriter inner;
            inner.mpint(sig->r);
            inner.mpint(sig->s);
            return signature_blob(key_type_name(key.public_key.type), inner.bytes());
        }
        default:
            return std::unexpected(failed(fmt::format("{} keys cannot sign here", key_type_name(key.public_key.type))));
    }
}

KeptKey::KeptKey(PrivateKey key) : key_(std::move(key)) {
    // Starts as an error so that key types without a prebuilt form, ECDSA among them, end up like
    // a failed build: `built_` stays null and the constructor reports nothing.
    std::expected<Pkey, SignError> built = std::unexpected(failed("not built here"));
    if (key_.public_key.type == KeyType::Rsa) built = build_rsa(key_);
    if (key_.public_key.type == KeyType::Ed25519) built = build_ed25519(key_);
    // The shared_ptr takes over the unique_ptr's PkeyFree deleter, which is why the header needs
    // only a forward declaration of the OpenSSL type.
    if (built) built_ = std::move(*built);
    // Nothing of the build stays queued for the text of a later error.
    ERR_clear_error();
}

std::expected<std::vector<std::uint8_t>, SignError> KeptKey::sign(std::span<const std::uint8_t> data,
                                                                  std::uint32_t flags) const {
    // Null covers both a failed build and a type that is never built here, so the full path
    // produces the signature or the proper error.
    if (!built_) return sign_ssh_data(key_, data, flags);
    if (key_.public_key.type == KeyType::Rsa) return rsa_signature(built_.get(), data, flags);
    // A non-null `built_` that isn't RSA must be Ed25519, as the constructor builds only those
    // two. Building another type there would need its own branch here.
    return ed25519_signature(built_.get(), data);
}

}  // namespace nuvrel::ssh_keys
