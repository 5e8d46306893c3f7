/*
 * Reads minisign keys and signature files and checks them with OpenSSL. Both parsers split the
 * text into lines, decode the base64 ones and cut them at fixed offsets. `verify` then makes two
 * Ed25519 checks with the same key, first over the package or its hash, then over the signature
 * joined with the trusted comment.
 */
#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/base64.hpp"
#include "base/expected.hpp"

namespace nuvrel::updater {
namespace {

// Lines without their ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
    // Blank lines at the end are dropped, but those inside stay and count: "a\n\nb\n\n" gives "a",
    // "" and "b". The views point into `text`, which must outlive them.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 64> sig,
                    std::span<const std::uint8_t> msg) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL therefore takes the message
    // in one call, without update steps.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 means a valid signature; 0 and negative results are both failures.
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

std::expected<std::array<std::uint8_t, 64>, std::string> blake2b512(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 64> out{};
    unsigned int n = 0;
    // A missing algorithm is reported as its own error, so it is not mistaken for a bad signature.
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_blake2b512(), nullptr) != 1 || n != out.size())
        return std::unexpected(std::string("BLAKE2b-512 is not available"));
    return out;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() == 2 && lines[0].starts_with("untrusted comment:")) lines.erase(lines.begin());
    if (lines.size() != 1) return std::unexpected(std::string("invalid public key: expected a comment and a key line"));
    auto raw = base::base64_decode(lines[0]);
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets 2
    // and 10 below.
    if (!raw || raw->size() != 42) return std::unexpected(std::string("invalid public key: bad key line"));
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected(std::string("invalid public key: not Ed25519"));
    PublicKey k;
    std::copy_n(raw->begin() + 2, 8, k.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, k.key.begin());
    return k;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
        return std::unexpected(std::string("invalid signature: expected four lines"));
    auto raw = base::base64_decode(lines[1]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!raw || raw->size() != 74) return std::unexpected(std::string("invalid signature: bad signature line"));
    Signature s;
    // The case of the second letter decides what was signed: "ED" the BLAKE2b-512 hash, "Ed" the
    // file itself.
    if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
        s.prehashed = true;
    else if (!((*raw)[0] == 'E' && (*raw)[1] == 'd'))
        return std::unexpected(std::string("invalid signature: unknown algorithm"));
    std::copy_n(raw->begin() + 2, 8, s.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, s.signature.begin());
    // Kept byte for byte after the prefix, since the global signature covers exactly this text.
    s.trusted_comment = std::string(lines[2].substr(std::string_view("trusted comment: ").size()));
    auto global = base::base64_decode(lines[3]);
    if (!global || global->size() != 64) return std::unexpected(std::string("invalid signature: bad global signature"));
    std::copy_n(global->begin(), 64, s.global_signature.begin());
    return s;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::span<const std::uint8_t> file) {
    // The id only gives a clearer error for the wrong key; the checks below are what decide.
    if (key.key_id != sig.key_id) return std::unexpected(std::string("signature was made by another key"));
    bool ok;
    if (sig.prehashed) {
        auto h = blake2b512(file);
        NUVREL_CHECK(h);
        ok = ed25519_verify(key.key, sig.signature, *h);
    } else {
        ok = ed25519_verify(key.key, sig.signature, file);
    }
    if (!ok) return std::unexpected(std::string("signature verification failed"));
    // Joining the two binds the comment to this signature, so a comment from another release
    // cannot be swapped in. For "nuvrel 4.3.0" the signed message is 64 + 12 = 76 bytes.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (!ed25519_verify(key.key, sig.global_signature, global))
        return std::unexpected(std::string("trusted comment signature verification failed"));
    return {};
}

}  // namespace nuvrel::updater
