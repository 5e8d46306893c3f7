#pragma once
// Page files written straight into a vault folder for the scans to find, with their secret
// blocks sealed under a key of the test's own.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "base/secret.hpp"
#include "pages/page.hpp"
#include "pages/secret.hpp"
#include "support/files.hpp"

namespace nuvrel::testing {

struct PageSpec {
    std::string path;  // vault-relative
    std::string title;
    std::string body;  // plaintext; blocks are sealed when written
    base::UtcDateTime updated{};
    std::string folder = "general";
    std::vector<std::string> tags{};
};

inline base::SecretBytes test_key() {
    auto raw = base::random_array<32>();
    if (!raw) throw std::runtime_error("no random key");
    return base::SecretBytes(raw->begin(), raw->end());
}

inline void write_page(const std::filesystem::path& vault, const PageSpec& p, const base::SecretBytes& key) {
    pages::PageMeta meta;
    meta.id = "id-" + p.path;
    meta.title = p.title;
    meta.created_at = p.updated;
    meta.updated_at = p.updated;
    meta.folder = p.folder;
    meta.tags = p.tags;
    auto stored = pages::encrypt_secret_blocks(p.body, key);
    if (!stored) throw std::runtime_error(stored.error().to_string());
    auto text = pages::render_page_text(meta, *stored);
    if (!text || !spit(vault / p.path, *text)) throw std::runtime_error("page not written: " + p.path);
}

}  // namespace nuvrel::testing
