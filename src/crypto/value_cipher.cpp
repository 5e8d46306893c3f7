/*
 * Encrypts and decrypts byte strings with AES-256-GCM through OpenSSL and turns failures into
 * CryptoError values. The lower layer takes a nonce and associated data from its caller; the value
 * layer above it draws a nonce, puts it in front of the sealed bytes and, for text, adds base64.
 * Opening runs the same steps backwards and hands out plaintext only after the tag has been
 * verified. The error type renders itself twice, once as display text and once in a structured
 * debug form.
 */
#include "crypto/value_cipher.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "crypto/random_source.hpp"
#include "nuvrel_test_build.hpp"

namespace nuvrel::crypto {

namespace {

constexpr std::size_t kKeyLen = 32;
// EVP takes int lengths; longer inputs go through in slices. Test builds use small slices so
// that ordinary test inputs cross slice boundaries.
#ifdef NUVREL_TEST_BUILD
constexpr std::size_t kSlice = 4096;
#else
// 2^30 fits an int, whose limit on common platforms is 2^31 - 1, so the casts of slice lengths
// keep their value.
constexpr std::size_t kSlice = std::size_t{1} << 30;
#endif

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Fetched once: a cipher named at each call is looked up again at each call.
const EVP_CIPHER* aes_256_gcm() {
    // A function-local static is initialised once even when threads race for it. The fetched
    // cipher is kept for the life of the process and not freed; if the fetch yields null, the
    // built-in cipher object is used instead.
    static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched ? fetched : EVP_aes_256_gcm();
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Errors without an OS code show only their message. For the others the code gets a field of its
// own, so a trailing " (os error N)" is cut from the text: with code 2, "not found (os error 2)"
// becomes Os { code: 2, message: "not found" }.
std::string io_debug(const base::IoError& e) {
    if (!e.is_os()) return "Custom { error: " + debug_quoted(e.message) + " }";
    std::string text = e.to_string();
    auto suffix = fmt::format(" (os error {})", e.os_code);
    // The size comparison keeps the subtraction from wrapping when the text is shorter than the
    // suffix.
    if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
        text.resize(text.size() - suffix.size());
    return fmt::format("Os {{ code: {}, message: {} }}", e.os_code, debug_quoted(text));
}

std::string base64_debug(const base::Base64Error& e) {
    using K = base::Base64Error::Kind;
    switch (e.kind) {
        case K::InvalidByte:
            return fmt::format("InvalidByte({}, {})", e.offset, e.byte);
        case K::InvalidLength:
            return fmt::format("InvalidLength({})", e.offset);
        case K::InvalidLastSymbol:
            return fmt::format("InvalidLastSymbol({}, {})", e.offset, e.byte);
        case K::InvalidPadding:
            return "InvalidPadding";
    }
    // Reached only if `kind` holds a value outside the enumeration.
    return "InvalidPadding";
}

// Runs the cipher from `in` to `out` (the same buffer when decrypting in place).
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    // With a slice of 4096, an input of 10000 bytes goes through as 4096, 4096 and 1808. An empty
    // input makes no call at all, so null pointers are harmless then.
    std::size_t done = 0;
    while (done < n) {
        int len = static_cast<int>(std::min(kSlice, n - done));
        int outl = 0;
        int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &outl, in + done, len)
                         : EVP_DecryptUpdate(ctx, out + done, &outl, in + done, len);
        // GCM works as a stream, so each call puts out as many bytes as it takes in. That is why
        // `done` can serve as the offset into both buffers.
        if (ok != 1 || outl != len) return false;
        done += static_cast<std::size_t>(len);
    }
    return true;
}

// Feeds the associated data, which is authenticated but not encrypted. It must run before the
// first update() on the same context, since GCM takes this data ahead of the message.
bool feed_aad(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const std::uint8_t> aad) {
    std::size_t done = 0;
    while (done < aad.size()) {
        int len = static_cast<int>(std::min(kSlice, aad.size() - done));
        int outl = 0;
        // A null output pointer is how EVP recognises associated data.
        int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &outl, aad.data() + done, len)
                         : EVP_DecryptUpdate(ctx, nullptr, &outl, aad.data() + done, len);
        if (ok != 1) return false;
        done += static_cast<std::size_t>(len);
    }
    return true;
}

}  // namespace

std::string CryptoError::to_string() const {
    switch (kind) {
        case Kind::KeyDerivation:
            return "key derivation failed: " + message;
        case Kind::Encryption:
            return "encryption failed: " + message;
        case Kind::Decryption:
            // One text covers both causes because a failed tag check cannot tell them apart. The
            // escapes are the UTF-8 bytes of a dash.
            return "decryption failed \xE2\x80\x94 wrong password or corrupted data";
        case Kind::InvalidVaultKey:
            return "invalid vault key file: " + message;
        case Kind::Io:
            return "I/O error: " + io.to_string();
        case Kind::Base64:
            return "base64 decode error: " + b64.to_string();
    }
    return {};
}

std::string CryptoError::debug_string() const {
    switch (kind) {
        case Kind::KeyDerivation:
            return "KeyDerivation(" + debug_quoted(message) + ")";
        case Kind::Encryption:
            return "Encryption(" + debug_quoted(message) + ")";
        case Kind::Decryption:
            return "Decryption";
        case Kind::InvalidVaultKey:
            return "InvalidVaultKey(" + debug_quoted(message) + ")";
        case Kind::Io:
            return "Io(" + io_debug(io) + ")";
        case Kind::Base64:
            return "Base64(" + base64_debug(b64) + ")";
    }
    return {};
}

// Returns the ciphertext with the 16-byte tag behind it, so 5 bytes of plaintext give 21. The
// caller must never pass the same nonce twice under one key: GCM loses both secrecy and
// authenticity then.
std::expected<std::vector<std::uint8_t>, CryptoError> aead_seal(std::span<const std::uint8_t> key,
                                                                std::span<const std::uint8_t> nonce,
                                                                std::span<const std::uint8_t> aad,
                                                                std::span<const std::uint8_t> plaintext) {
    // EVP takes the key as a bare pointer and reads 32 bytes from it, so the length has to be
    // checked before.
    if (key.size() != kKeyLen) return std::unexpected(CryptoError::encryption("invalid key"));
    CtxPtr ctx{EVP_CIPHER_CTX_new()};
    // The context is set up in stages: cipher first, then the nonce length, and only then key and
    // nonce, which are read according to those settings.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
        return std::unexpected(CryptoError::encryption("invalid key"));
    if (nonce.size() != kNonceLen ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1)
        return std::unexpected(CryptoError::encryption("seal failed"));
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return std::unexpected(CryptoError::encryption("invalid key"));

    // Encrypted straight into the result, so no copy of the plaintext is ever made here.
    std::vector<std::uint8_t> out(plaintext.size() + kTagLen);
    int finl = 0;
    // The order is fixed: associated data, plaintext, final, then the tag, which exists only after
    // the final call. That call writes nothing in GCM, so it can point at the place the tag fills
    // next.
    if (!feed_aad(ctx.get(), true, aad) || !update(ctx.get(), true, plaintext.data(), out.data(), plaintext.size()) ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &finl) != 1 || finl != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                            out.data() + plaintext.size()) != 1) {
        return std::unexpected(CryptoError::encryption("seal failed"));
    }
    return out;
}

// Wrong lengths, a wrong key and altered data all give the same decryption error, so a caller
// learns only that opening failed.
std::expected<base::SecretBytes, CryptoError> aead_open(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> nonce,
                                                        std::span<const std::uint8_t> aad,
                                                        std::span<const std::uint8_t> ciphertext_and_tag) {
    auto fail = [] { return std::unexpected(CryptoError::decryption()); };
    // Also keeps the subtraction of kTagLen below from wrapping. An input of exactly 16 bytes is a
    // valid empty plaintext.
    if (key.size() != kKeyLen || nonce.size() != kNonceLen || ciphertext_and_tag.size() < kTagLen) return fail();
    CtxPtr ctx{EVP_CIPHER_CTX_new()};
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return fail();

    std::size_t n = ciphertext_and_tag.size() - kTagLen;
    // The working buffer is a SecretBytes, so every exit wipes whatever was decrypted into it.
    base::SecretBytes work(ciphertext_and_tag.begin(), ciphertext_and_tag.begin() + static_cast<std::ptrdiff_t>(n));
    std::uint8_t tag[kTagLen];
    // Copied because the control call takes a pointer to non-const data.
    std::copy(ciphertext_and_tag.end() - kTagLen, ciphertext_and_tag.end(), tag);
    int finl = 0;
    std::uint8_t final_out[kTagLen];  // GCM writes nothing here; never null even for empty input
    // The tag check inside EVP_DecryptFinal_ex is constant-time.
    if (!feed_aad(ctx.get(), false, aad) || !update(ctx.get(), false, work.data(), work.data(), n) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), final_out, &finl) != 1 || finl != 0) {
        base::secure_zero(work.data(), work.size());
        return fail();
    }
    return work;
}

// The result is nonce, ciphertext, tag: 28 bytes more than the input. The new nonce makes two
// encryptions of the same text differ.
std::expected<std::vector<std::uint8_t>, CryptoError> encrypt_bytes(std::span<const std::uint8_t> key,
                                                                    std::span<const std::uint8_t> plaintext) {
    std::uint8_t nonce[kNonceLen];
    if (!draw_random(nonce)) return std::unexpected(CryptoError::encryption("nonce generation failed"));
    auto sealed = aead_seal(key, nonce, {}, plaintext);
    NUVREL_CHECK(sealed);
    std::vector<std::uint8_t> out;
    out.reserve(kNonceLen + sealed->size());
    out.insert(out.end(), nonce, nonce + kNonceLen);
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
}

std::expected<std::string, CryptoError> encrypt_to_base64(std::span<const std::uint8_t> key, std::string_view text) {
    auto sealed = encrypt_bytes(key, base::as_bytes(text));
    NUVREL_CHECK(sealed);
    return base::base64_encode(*sealed);
}

std::expected<base::SecretString, CryptoError> decrypt_value(std::span<const std::uint8_t> key, std::string_view b64) {
    auto decoded = base::base64_decode_secret(b64);
    NUVREL_CHECK_MAP(decoded, CryptoError::from_base64);
    // An empty text still occupies 12 + 16 = 28 bytes, so anything shorter cannot be a value, and
    // first() would run past the end.
    if (decoded->size() < kNonceLen + kTagLen) return std::unexpected(CryptoError::decryption());
    std::span<const std::uint8_t> all{*decoded};
    auto plain = aead_open(key, all.first(kNonceLen), {}, all.subspan(kNonceLen));
    NUVREL_CHECK(plain);
    // The key may have sealed raw bytes through encrypt_bytes; those are refused here unless they
    // form valid UTF-8.
    if (!base::utf8::is_valid(base::as_text(*plain))) return std::unexpected(CryptoError::decryption());
    return base::SecretString(base::as_text(*plain));
}

}  // namespace nuvrel::crypto
