#pragma once
// Serving the embedded front end: the key lookup with its fall-backs to the entry page, the
// content type, and the content-security policy of its HTML pages.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_table.hpp"

namespace nuvrel::shell {

struct AssetResponse {
    std::string key;  // the asset that answered
    std::string content_type;
    std::string body;
    std::optional<std::string> policy;  // "Content-Security-Policy" of an HTML page
};

// The policy as configured, before any hash is added.
std::string_view base_policy();
// The policy sent with the page `key`: the global script hashes, then the page's own, appended
// to script-src; style-src and the rest as configured.
std::string page_policy(std::string_view key);

// One hash, one comparison; null when the key is not in the table.
const EmbeddedAsset* find_asset(std::string_view key, const EmbeddedTable& table = kEmbeddedAssets);
// The asset's bytes; nothing when the stored data does not decompress to its size.
std::optional<std::string> asset_bytes(const EmbeddedAsset& asset, const EmbeddedTable& table = kEmbeddedAssets);

// The key, then the key with ".html", then with "/index.html", then "/index.html".
// `path` is the request path without query or fragment. Nothing only for a broken table.
std::optional<AssetResponse> serve_asset(std::string_view path);

std::size_t asset_count();
std::vector<std::string_view> script_hashes();

}  // namespace nuvrel::shell
