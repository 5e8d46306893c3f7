/*
 * Answers the front end's requests from a table built into the program. `serve_asset` finds an
 * entry, trying fall-back keys in turn, decompresses its Brotli data, and gives HTML pages a
 * policy that includes their script hashes. The table is only read, and the configured policy text
 * is built once.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <string>

#ifndef NUVREL_APP_HOST
#define NUVREL_APP_HOST "https://app.nuvrel.example"
#endif
#ifndef NUVREL_WEB_DOMAIN
#define NUVREL_WEB_DOMAIN "https://nuvrel.example"
#endif
#ifndef NUVREL_FRAME_SOURCES
#error "NUVREL_FRAME_SOURCES: the embed hosts, set by the build"
#endif

namespace nuvrel::shell {
namespace {

// Ends without a semicolon because `page_policy` appends hashes to this directive;
// `kAfterScriptSrc` brings the separator.
constexpr std::string_view kScriptSrc = "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'";
// The pieces are joined by the compiler, so each macro used here must be a string literal.
constexpr std::string_view kAfterScriptSrc =
    "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; connect-src 'self' ipc: "
    "http://ipc.localhost " NUVREL_APP_HOST " " NUVREL_WEB_DOMAIN
    // Frames only from the hosts the embed extension frames; no plugins, no <base>, no form
    // posts, and no page may frame the window's own.
    "; frame-src " NUVREL_FRAME_SOURCES
    "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const std::string& configured_policy() {
    static const std::string p = "default-src 'self'; " + std::string(kScriptSrc) + std::string(kAfterScriptSrc);
    return p;
}

}  // namespace

std::string_view base_policy() {
    return configured_policy();
}

// A key without its own entry gets just the global hashes. Browsers that support hashes ignore
// 'unsafe-inline' once one is listed, so an inline script missing from the lists stops running.
std::string page_policy(std::string_view key) {
    const auto& t = kEmbeddedAssets;
    std::string p = "default-src 'self'; ";
    p += kScriptSrc;
    for (std::size_t i = 0; i < t.script_hash_count; ++i) {
        p += ' ';
        p += t.script_hashes[i];
    }
    for (std::size_t i = 0; i < t.page_count; ++i) {
        if (t.pages[i].key != key) continue;
        for (std::size_t k = 0; k < t.pages[i].count; ++k) {
            p += ' ';
            p += t.pages[i].hashes[k];
        }
    }
    p += kAfterScriptSrc;
    return p;
}

const EmbeddedAsset* find_asset(std::string_view key, const EmbeddedTable& t) {
    // An empty table has no slot to compute.
    if (t.count == 0) return nullptr;
    const auto h = asset_key_hash(key, t.seed);
    const auto& a = t.slots[asset_slot(h, t.displacements[asset_bucket(h, t.buckets)], t.count)];
    // An unknown key still lands on some asset's slot, so the comparison decides.
    return a.key == key ? &a : nullptr;
}

std::optional<std::string> asset_bytes(const EmbeddedAsset& a, const EmbeddedTable& t) {
    std::string out(a.original_size, '\0');
    // Goes in as the buffer's capacity and comes back as the bytes written, which exposes data
    // that is too short.
    std::size_t n = out.size();
    auto r = BrotliDecoderDecompress(a.size, t.blob + a.offset, &n, reinterpret_cast<std::uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || n != a.original_size) return std::nullopt;
    return out;
}

// "/notes" tries "/notes", "/notes.html", "/notes/index.html" and then "/index.html".
std::optional<AssetResponse> serve_asset(std::string_view path) {
    const EmbeddedAsset* a = find_asset(path);
    if (!a) a = find_asset(std::string(path) + ".html");
    if (!a) a = find_asset(std::string(path) + "/index.html");
    if (!a) a = find_asset("/index.html");
    if (!a) return std::nullopt;
    auto body = asset_bytes(*a);
    if (!body) return std::nullopt;
    AssetResponse r{std::string(a->key), std::string(a->content_type), std::move(*body), std::nullopt};
    // Uses the answering key, so a fall-back carries the entry page's hashes.
    if (a->content_type == "text/html") r.policy = page_policy(a->key);
    return r;
}

std::size_t asset_count() {
    return kEmbeddedAssets.count;
}

std::vector<std::string_view> script_hashes() {
    return {kEmbeddedAssets.script_hashes, kEmbeddedAssets.script_hashes + kEmbeddedAssets.script_hash_count};
}

}  // namespace nuvrel::shell
