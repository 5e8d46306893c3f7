// The RFC 6979 HMAC keeps its pad states in OpenSSL's SHA256_CTX, an interface OpenSSL 3.0 marks
// deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "browser/es256.hpp"

#include <gmp.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "base/expected.hpp"
#include "base/random.hpp"

namespace nuvrel::browser {

namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// Built once; the group is only read afterwards, which OpenSSL allows from many threads.
const EC_GROUP* p256() {
    static EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    return group;
}
const BIGNUM* order() {
    return EC_GROUP_get0_order(p256());
}
// Montgomery form of n, and n - 2 for the reference steps' inverse; only read after this.
struct OrderInverse {
    BN_MONT_CTX* mont = nullptr;
    BIGNUM* exponent = nullptr;
};
const OrderInverse& order_inverse() {
    static const OrderInverse inv = [] {
        OrderInverse o;
        BN_CTX* ctx = BN_CTX_new();
        o.mont = BN_MONT_CTX_new();
        o.exponent = BN_dup(order());
        if (!ctx || !o.mont || !o.exponent || BN_MONT_CTX_set(o.mont, order(), ctx) != 1 ||
            BN_sub_word(o.exponent, 2) != 1) {
            BN_MONT_CTX_free(o.mont);
            BN_free(o.exponent);
            o = {};
        }
        BN_CTX_free(ctx);
        return o;
    }();
    return inv;
}
EVP_MAC* hmac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}
// Fetched once: SHA256() looks the digest up again at every call.
const EVP_MD* sha256_md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md ? md : EVP_sha256();
}

// n, big-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                                 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// 1 <= v < n, with no branch on v: a nonce candidate is secret, and BN_cmp stops at the first
// word that differs.
bool in_scalar_range(const std::uint8_t* v) {
    unsigned borrow = 0, any = 0;
    for (int i = 31; i >= 0; --i) {
        borrow = ((static_cast<unsigned>(v[i]) - kOrder[static_cast<std::size_t>(i)] - borrow) >> 8) & 1;
        any |= v[i];
    }
    return (borrow & ((any + 0xff) >> 8)) != 0;
}

std::unexpected<std::string> fail(const char* what) {
    return std::unexpected(std::string(what));
}

// One HMAC-SHA-256 context keyed with K, reused for every step of a nonce derivation.
class Hmac {
public:
    Hmac() : ctx_(EVP_MAC_CTX_new(hmac())) {
        // The digest is fetched once here; every init after this only changes the key.
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        if (ctx_ && EVP_MAC_CTX_set_params(ctx_, params) != 1) {
            EVP_MAC_CTX_free(ctx_);
            ctx_ = nullptr;
        }
    }
    ~Hmac() { EVP_MAC_CTX_free(ctx_); }
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;

    bool run(const std::uint8_t* key, std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* out) {
        if (!ctx_) return false;
        if (EVP_MAC_init(ctx_, key, 32, nullptr) != 1) return false;
        for (const auto& p : parts)
            if (!p.empty() && EVP_MAC_update(ctx_, p.data(), p.size()) != 1) return false;
        std::size_t n = 0;
        return EVP_MAC_final(ctx_, out, &n, 32) == 1 && n == 32;
    }

private:
    EVP_MAC_CTX* ctx_;
};

// HMAC-SHA-256 under one 32-byte key, its two pad blocks hashed once for the several messages
// RFC 6979 signs under each key. SHA256_CTX copies as a plain struct, where an EVP digest context
// allocates at every copy.
class PadStates {
public:
    explicit PadStates(const std::uint8_t* key) { rekey(key); }
    PadStates(const PadStates&) = default;
    PadStates& operator=(const PadStates&) = delete;
    ~PadStates() { OPENSSL_cleanse(this, sizeof *this); }

    void rekey(const std::uint8_t* key) {
        std::uint8_t pad[64];
        for (std::size_t i = 0; i < 64; ++i) pad[i] = static_cast<std::uint8_t>((i < 32 ? key[i] : 0) ^ 0x36);
        SHA256_Init(&inner_);
        SHA256_Update(&inner_, pad, sizeof pad);
        for (auto& b : pad) b ^= 0x36 ^ 0x5c;
        SHA256_Init(&outer_);
        SHA256_Update(&outer_, pad, sizeof pad);
        OPENSSL_cleanse(pad, sizeof pad);
    }
    // `out` may be one of the parts: they are all hashed before it is written.
    void run(std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* out) const {
        SHA256_CTX c = inner_;
        for (const auto& p : parts) SHA256_Update(&c, p.data(), p.size());
        SHA256_Final(out, &c);
        c = outer_;
        SHA256_Update(&c, out, 32);
        SHA256_Final(out, &c);
        OPENSSL_cleanse(&c, sizeof c);
    }

private:
    SHA256_CTX inner_, outer_;
};

// The first K of every derivation is all zero.
const PadStates& zero_key_pads() {
    static constexpr std::uint8_t kZero[32] = {};
    static const PadStates pads(kZero);
    return pads;
}

// k^-1 = k^(n-2) mod n by GMP's exponentiation for secrets, whose time and memory accesses do not
// follow the base; OpenSSL's own for a four-word modulus takes half again as long.
static_assert(GMP_NUMB_BITS == 64 && sizeof(mp_limb_t) == 8);
constexpr mp_limb_t kOrderLimbs[4] = {0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff, 0xffffffff00000000};
constexpr mp_limb_t kOrderMinus2[4] = {0xf3b9cac2fc63254f, 0xbce6faada7179e84, 0xffffffffffffffff, 0xffffffff00000000};
bool invert_mod_order(const std::uint8_t* k, std::uint8_t* out) {
    constexpr std::size_t kScratch = 128;
    if (mpn_sec_powm_itch(4, 256, 4) > static_cast<mp_size_t>(kScratch)) return false;
    mp_limb_t base[4], result[4], scratch[kScratch];
    for (std::size_t i = 0; i < 4; ++i) {
        base[i] = 0;
        for (std::size_t j = 0; j < 8; ++j) base[i] = base[i] << 8 | k[(3 - i) * 8 + j];
    }
    mpn_sec_powm(result, base, 4, kOrderMinus2, 256, kOrderLimbs, 4, scratch);
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 8; ++j) out[(3 - i) * 8 + j] = static_cast<std::uint8_t>(result[i] >> (56 - 8 * j));
    OPENSSL_cleanse(base, sizeof base);
    OPENSSL_cleanse(result, sizeof result);
    OPENSSL_cleanse(scratch, sizeof scratch);
    return true;
}

// DER INTEGER of a positive 32-byte value: at most 33 bytes, so one length byte.
void append_der_integer(std::vector<std::uint8_t>& out, const std::uint8_t* be) {
    std::size_t i = 0;
    while (i < 31 && be[i] == 0) ++i;
    const bool pad = (be[i] & 0x80) != 0;
    out.push_back(0x02);
    out.push_back(static_cast<std::uint8_t>(32 - i + (pad ? 1 : 0)));
    if (pad) out.push_back(0x00);
    out.insert(out.end(), be + i, be + 32);
}

Bn bn_from(std::span<const std::uint8_t> b) {
    Bn n(BN_secure_new());
    if (n && !BN_bin2bn(b.data(), static_cast<int>(b.size()), n.get())) n.reset();
    if (n) BN_set_flags(n.get(), BN_FLG_CONSTTIME);
    return n;
}

bool to_32(const BIGNUM* n, std::uint8_t* out) {
    return BN_bn2binpad(n, out, 32) == 32;
}

}  // namespace

std::expected<base::SecretBytes, std::string> normalise_p256_scalar(std::span<const std::uint8_t> key) {
    if (key.size() < 24 || key.size() > 32) return fail("bad length");
    base::SecretBytes out(32, 0);
    std::memcpy(out.data() + (32 - key.size()), key.data(), key.size());
    Bn d = bn_from(out);
    if (!d) return fail("out of memory");
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), order()) >= 0) return fail("out of range");
    return out;
}

std::expected<base::SecretBytes, std::string> generate_p256_scalar() {
    base::SecretBytes d(32, 0);
    for (;;) {
        if (!base::fill_random(d)) return fail("random source failed");
        if (normalise_p256_scalar(d)) return d;
    }
}

std::expected<P256Point, std::string> p256_public_point(std::span<const std::uint8_t> scalar) {
    Ctx ctx(BN_CTX_new());
    Bn d = bn_from(scalar);
    Point q(EC_POINT_new(p256()));
    if (!ctx || !d || !q) return fail("out of memory");
    if (EC_POINT_mul(p256(), q.get(), d.get(), nullptr, nullptr, ctx.get()) != 1)
        return fail("point multiplication failed");
    std::uint8_t oct[65];
    if (EC_POINT_point2oct(p256(), q.get(), POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, ctx.get()) != 65)
        return fail("point encoding failed");
    P256Point p;
    std::memcpy(p.x.data(), oct + 1, 32);
    std::memcpy(p.y.data(), oct + 33, 32);
    return p;
}

std::expected<std::vector<std::uint8_t>, std::string> p256_spki_der(const P256Point& point) {
    std::uint8_t oct[65];
    oct[0] = 0x04;
    std::memcpy(oct + 1, point.x.data(), 32);
    std::memcpy(oct + 33, point.y.data(), 32);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld) return fail("out of memory");
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pkey = nullptr;
    const bool made = params && pctx && EVP_PKEY_fromdata_init(pctx) == 1 &&
                      EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
    OSSL_PARAM_free(params);
    EVP_PKEY_CTX_free(pctx);
    if (!made) {
        EVP_PKEY_free(pkey);
        return fail("the point is not on P-256");
    }
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(pkey, &der);
    EVP_PKEY_free(pkey);
    if (n <= 0) return fail("i2d_PUBKEY failed");
    std::vector<std::uint8_t> out(der, der + n);
    OPENSSL_free(der);
    return out;
}

std::expected<base::SecretBytes, std::string> rfc6979_nonce_reference(std::span<const std::uint8_t> scalar,
                                                                      std::span<const std::uint8_t, 32> digest) {
    // bits2octets: the digest reduced once modulo n (qlen = hlen = 256, so no shift).
    Bn h = bn_from(digest);
    Ctx ctx(BN_CTX_new());
    if (!h || !ctx) return fail("out of memory");
    if (BN_cmp(h.get(), order()) >= 0 && BN_sub(h.get(), h.get(), order()) != 1) return fail("reduction failed");
    base::SecretBytes hx(32, 0);
    if (!to_32(h.get(), hx.data())) return fail("encoding failed");

    base::SecretBytes v(32, 0x01), k(32, 0x00), t(32, 0);
    const std::uint8_t zero = 0x00, one = 0x01;
    Hmac mac;
    const auto step = [&](const std::uint8_t* sep) {
        if (sep) {
            if (!mac.run(k.data(), {v, {sep, 1}, scalar, hx}, t.data())) return false;
        } else if (!mac.run(k.data(), {v}, t.data())) {
            return false;
        }
        return true;
    };
    // K = HMAC_K(V || 00 || x || h); V = HMAC_K(V); the same with 01.
    for (const std::uint8_t* sep : {&zero, &one}) {
        if (!step(sep)) return fail("HMAC failed");
        k.assign(t.begin(), t.end());
        if (!mac.run(k.data(), {v}, v.data())) return fail("HMAC failed");
    }
    for (;;) {
        if (!mac.run(k.data(), {v}, v.data())) return fail("HMAC failed");
        if (normalise_p256_scalar(v)) return v;
        if (!mac.run(k.data(), {v, {&zero, 1}}, t.data())) return fail("HMAC failed");
        k.assign(t.begin(), t.end());
        if (!mac.run(k.data(), {v}, v.data())) return fail("HMAC failed");
    }
}

std::expected<std::vector<std::uint8_t>, std::string> es256_sign_digest_reference(
    std::span<const std::uint8_t> scalar, std::span<const std::uint8_t, 32> digest) {
    auto kbytes = rfc6979_nonce_reference(scalar, digest);
    NUVREL_CHECK(kbytes);

    Ctx ctx(BN_CTX_secure_new());
    Bn d = bn_from(scalar), k = bn_from(*kbytes), e = bn_from(digest);
    Bn r(BN_new()), s(BN_secure_new()), kinv(BN_secure_new()), x(BN_new());
    Point rp(EC_POINT_new(p256()));
    if (!ctx || !d || !k || !e || !r || !s || !kinv || !x || !rp) return fail("out of memory");
    BN_set_flags(kinv.get(), BN_FLG_CONSTTIME);
    // r = x(kG) mod n
    if (EC_POINT_mul(p256(), rp.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(p256(), rp.get(), x.get(), nullptr, ctx.get()) != 1 ||
        BN_nnmod(r.get(), x.get(), order(), ctx.get()) != 1)
        return fail("signing failed");
    // k^-1 as k^(n-2) mod n: a fixed-window exponentiation whose timing does not follow k.
    const OrderInverse& inv = order_inverse();
    if (!inv.mont || BN_mod_exp_mont_consttime(kinv.get(), k.get(), inv.exponent, order(), ctx.get(), inv.mont) != 1)
        return fail("signing failed");
    // s = k^-1 (e + r d) mod n; e is the digest reduced modulo n.
    if (BN_nnmod(e.get(), e.get(), order(), ctx.get()) != 1 ||
        BN_mod_mul(s.get(), r.get(), d.get(), order(), ctx.get()) != 1 ||
        BN_mod_add(s.get(), s.get(), e.get(), order(), ctx.get()) != 1 ||
        BN_mod_mul(s.get(), s.get(), kinv.get(), order(), ctx.get()) != 1)
        return fail("signing failed");
    if (BN_is_zero(r.get()) || BN_is_zero(s.get())) return fail("degenerate signature");

    ECDSA_SIG* sig = ECDSA_SIG_new();
    if (!sig) return fail("out of memory");
    ECDSA_SIG_set0(sig, r.release(), s.release());
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (n <= 0) return fail("signature encoding failed");
    std::vector<std::uint8_t> out(der, der + n);
    OPENSSL_free(der);
    return out;
}

void sha256(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out) {
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, sha256_md(), nullptr);
}

std::expected<base::SecretBytes, std::string> rfc6979_nonce(std::span<const std::uint8_t> scalar,
                                                            std::span<const std::uint8_t, 32> digest) {
    // bits2octets: the digest is public, so it is compared plainly; at most one subtraction.
    std::array<std::uint8_t, 32> hx{};
    if (std::memcmp(digest.data(), kOrder.data(), 32) >= 0) {
        Bn h = bn_from(digest);
        if (!h) return fail("out of memory");
        if (BN_sub(h.get(), h.get(), order()) != 1 || !to_32(h.get(), hx.data())) return fail("reduction failed");
    } else {
        std::memcpy(hx.data(), digest.data(), 32);
    }

    base::SecretBytes v(32, 0x01), k(32, 0x00);
    const std::uint8_t zero = 0x00, one = 0x01;
    PadStates mac = zero_key_pads();
    // K = HMAC_K(V || 00 || x || h); V = HMAC_K(V); K = HMAC_K(V || 01 || x || h); V = HMAC_K(V).
    mac.run({v, {&zero, 1}, scalar, hx}, k.data());
    mac.rekey(k.data());
    mac.run({v}, v.data());
    mac.run({v, {&one, 1}, scalar, hx}, k.data());
    mac.rekey(k.data());
    mac.run({v}, v.data());
    for (;;) {
        mac.run({v}, v.data());
        if (in_scalar_range(v.data())) return v;
        mac.run({v, {&zero, 1}}, k.data());
        mac.rekey(k.data());
        mac.run({v}, v.data());
    }
}

std::expected<std::vector<std::uint8_t>, std::string> es256_sign_digest(std::span<const std::uint8_t> scalar,
                                                                        std::span<const std::uint8_t, 32> digest) {
    // Only a key in its normal form takes the fast steps, which need d < n.
    if (scalar.size() != 32 || !in_scalar_range(scalar.data())) return es256_sign_digest_reference(scalar, digest);
    auto kbytes = rfc6979_nonce(scalar, digest);
    NUVREL_CHECK(kbytes);
    base::SecretBytes kinv_bytes(32, 0);
    if (!invert_mod_order(kbytes->data(), kinv_bytes.data())) return fail("signing failed");

    const OrderInverse& inv = order_inverse();
    Ctx ctx(BN_CTX_secure_new());
    Bn d = bn_from(scalar), k = bn_from(*kbytes), kinv = bn_from(kinv_bytes), e = bn_from(digest);
    Bn r(BN_new()), rm(BN_new()), t(BN_secure_new()), s(BN_secure_new());
    Point rp(EC_POINT_new(p256()));
    if (!inv.mont || !ctx || !d || !k || !kinv || !e || !r || !rm || !t || !s || !rp) return fail("out of memory");
    BN_set_flags(t.get(), BN_FLG_CONSTTIME);
    BN_set_flags(s.get(), BN_FLG_CONSTTIME);
    // r = x(kG) mod n; x < p < 2n, and x and the digest are public, so one compared subtraction
    // reduces either.
    const auto reduce = [](BIGNUM* v) { return BN_cmp(v, order()) < 0 || BN_sub(v, v, order()) == 1; };
    if (EC_POINT_mul(p256(), rp.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(p256(), rp.get(), r.get(), nullptr, ctx.get()) != 1 || !reduce(r.get()) ||
        !reduce(e.get()))
        return fail("signing failed");
    // s = k^-1 (e + r d) mod n in Montgomery form: (rR) d / R = r d, then (k^-1 R) (e + r d) / R.
    if (BN_to_montgomery(rm.get(), r.get(), inv.mont, ctx.get()) != 1 ||
        BN_mod_mul_montgomery(t.get(), rm.get(), d.get(), inv.mont, ctx.get()) != 1 ||
        BN_mod_add_quick(t.get(), t.get(), e.get(), order()) != 1 ||
        BN_to_montgomery(s.get(), kinv.get(), inv.mont, ctx.get()) != 1 ||
        BN_mod_mul_montgomery(s.get(), s.get(), t.get(), inv.mont, ctx.get()) != 1)
        return fail("signing failed");
    if (BN_is_zero(r.get()) || BN_is_zero(s.get())) return fail("degenerate signature");

    std::array<std::uint8_t, 32> rb{}, sb{};
    if (!to_32(r.get(), rb.data()) || !to_32(s.get(), sb.data())) return fail("signature encoding failed");
    std::vector<std::uint8_t> out{0x30, 0x00};
    out.reserve(72);
    append_der_integer(out, rb.data());
    append_der_integer(out, sb.data());
    out[1] = static_cast<std::uint8_t>(out.size() - 2);
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> es256_sign(std::span<const std::uint8_t> scalar,
                                                                 std::span<const std::uint8_t> message) {
    std::array<std::uint8_t, 32> digest{};
    sha256(message, digest);
    return es256_sign_digest(scalar, digest);
}

}  // namespace nuvrel::browser
