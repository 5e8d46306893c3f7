// The embedded table as the build made it from the front end's output: every key is found by
// its one hash, lookups fall back to the entry page, types and the policy are as served.
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/files.hpp"

namespace {

using namespace nuvrel;
namespace fs = std::filesystem;

// The front end's output in the build tree, read at run time as the reference for what was
// embedded. It must be from the same build as the test, or keys and bytes will differ.
const fs::path kDist = fs::path(NUVREL_BINARY_DIR) / "frontend" / "dist";

TEST(EmbeddedAssets, EveryFileOfTheBuildIsItsOwnKeyWithItsBytes) {
    std::size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(kDist)) {
        if (!e.is_regular_file()) continue;
        ++files;
        // generic_string gives forward slashes on every platform, as the keys have. The file
        // dist/index.html becomes "/index.html".
        const std::string key = "/" + fs::relative(e.path(), kDist).generic_string();
        SCOPED_TRACE(key);
        const auto* a = shell::find_asset(key);
        ASSERT_NE(a, nullptr);
        // A lookup by hash can land on another file's entry, so the stored key is compared and not
        // just the presence of a result.
        EXPECT_EQ(a->key, key);
        EXPECT_EQ(shell::asset_bytes(*a), nuvrel::testing::slurp(e.path()));
    }
    // The loop shows that each file has an entry; equal counts then rule out entries that have no
    // file.
    EXPECT_EQ(shell::asset_count(), files);
}

TEST(EmbeddedAssets, KeysOutsideTheTableAreAbsent) {
    // The match is exact: the leading slash and the case count, and neither a directory nor a key
    // with a slash appended is found. The fallback to the entry page belongs to serve_asset, not
    // to find_asset.
    for (const char* k : {"", "/", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/", "/assets/", "/assets"})
        EXPECT_EQ(shell::find_asset(k), nullptr) << k;
}

TEST(EmbeddedAssets, PathsThatAreNoKeyShowTheEntryPage) {
    const auto entry = nuvrel::testing::slurp(kDist / "index.html");
    // Most of these are absent from the table, and serve_asset answers them with the entry page in
    // place of a failure. The escaped dots are treated like any other unknown path.
    for (const char* p : {"/", "/index", "/index.html", "/no/such/path", "/assets", "/%2e%2e/etc/passwd"}) {
        SCOPED_TRACE(p);
        auto r = shell::serve_asset(p);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->key, "/index.html");
        EXPECT_EQ(r->content_type, "text/html");
        EXPECT_EQ(r->body, entry);
        ASSERT_TRUE(r->policy);
    }
}

TEST(EmbeddedAssets, ContentTypesByContentThenExtension) {
    std::size_t scripts = 0;
    for (auto& e : fs::recursive_directory_iterator(kDist)) {
        if (!e.is_regular_file()) continue;
        const std::string key = "/" + fs::relative(e.path(), kDist).generic_string();
        auto r = shell::serve_asset(key);
        ASSERT_TRUE(r);
        const auto ext = e.path().extension();
        // An extension not listed ends as "?", which fails the comparison, so a new kind of file
        // in the front end needs its type added here.
        const std::string want = ext == ".png"                       ? "image/png"
                                 : ext == ".js"                      ? "text/javascript"
                                 : ext == ".css"                     ? "text/css"
                                 : ext == ".html"                    ? "text/html"
                                 : ext == ".woff" || ext == ".woff2" ? "application/font-woff"
                                 : ext == ".ttf"                     ? "application/font-sfnt"
                                                                     : "?";
        EXPECT_EQ(r->content_type, want) << key;
        // The policy goes out with HTML pages and is absent for scripts, styles, images and fonts.
        EXPECT_EQ(r->policy.has_value(), ext == ".html") << key;
        if (ext == ".js") ++scripts;
    }
    // There is one hash for each .js file of the build, so a script left out of the list changes
    // the count.
    EXPECT_EQ(shell::script_hashes().size(), scripts);
}

TEST(EmbeddedAssets, PolicyAddsHashesToScriptSrcOnly) {
    const std::string p = shell::page_policy("/index.html");
    const std::string base(shell::base_policy());
    // The base policy is spelled out in full so that any change to a source shows up here as a
    // deliberate edit.
    EXPECT_EQ(
        base,
        "default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; style-src 'self' "
        "'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; connect-src 'self' ipc: "
        "http://ipc.localhost https://app.nuvrel.example https://nuvrel.example; frame-src https://www.youtube.com "
        "https://*.www.youtube.com https://youtube.com https://*.youtube.com https://player.vimeo.com "
        "https://*.player.vimeo.com https://open.spotify.com https://*.open.spotify.com https://codepen.io "
        "https://*.codepen.io https://codesandbox.io https://*.codesandbox.io https://stackblitz.com "
        "https://*.stackblitz.com https://www.google.com https://*.www.google.com https://maps.google.com "
        "https://*.maps.google.com https://gist.github.com https://*.gist.github.com; object-src 'none'; "
        "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    // Rebuilds the expected start of the directive: the base sources, then each global hash after
    // a blank, in the order script_hashes gives them.
    std::string script_src = "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'";
    for (auto h : shell::script_hashes()) {
        EXPECT_EQ(h.size(), 53u);
        script_src += " " + std::string(h);
    }
    // The entry page's own inline script comes last.
    const auto at = p.find(script_src);
    // Without this stop a missing directive would leave npos in the arithmetic below.
    ASSERT_NE(at, std::string::npos);
    const auto end = p.find(';', at);
    const std::string rest = p.substr(at + script_src.size(), end - at - script_src.size());
    // What remains before the semicolon is one blank and one hash of 53 characters, 54 in all, so
    // the entry page adds exactly one hash of its own.
    EXPECT_EQ(rest.size(), 54u) << rest;
    std::string without = p;
    // Cutting everything between the base sources and the semicolon must give back the base
    // policy, which shows that no other directive was touched.
    without.replace(at + std::string_view("script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'").size(),
                    end - at - std::string_view("script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'").size(), "");
    EXPECT_EQ(without, base);
    // A page without inline scripts gets the global hashes only.
    EXPECT_EQ(shell::page_policy("/other.html").find(rest), std::string::npos);
}

}  // namespace
