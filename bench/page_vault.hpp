#pragma once
// The vaults the benches walk. By default: pages in six folders of seventeen subfolders each,
// tagged, one in fifty pinned, one in three with a secret block. The bundle bench's growth shape:
// about 1.6 kB a page of varied words in 50 folders, one in twenty with a secret block. And the
// growth vault the listing and write benches measure, sealed under a real key (make_growth_vault).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>

#include "pages/page.hpp"
#include "pages/secret.hpp"

namespace nuvrel::bench {

struct PageVaultShape {
    int folders = 0;       // 0: the six folders of seventeen subfolders
    int secret_every = 3;  // one page in this many has a secret block
    int words = 0;         // of varied text in the body; 0: eight plain lines
};

inline constexpr PageVaultShape kGrowthShape{50, 20, 190};

// The text of page `i`; `revision` changes a few of its words, as an edit would.
inline std::string page_vault_text(int i, int pages, const PageVaultShape& shape = {}, int revision = 0) {
    using namespace nuvrel::pages;
    const char* folders[] = {"credentials", "general", "identities", "personal", "shared", "ai/memory"};
    PageMeta m;
    m.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    m.title = "Page number " + std::to_string(i) + " about things";
    m.created_at = UtcDateTime::from_unix(1'700'000'000 + i, 123'456'789);
    m.updated_at = UtcDateTime::from_unix(1'700'100'000 + (i * 7919) % pages + revision * 86'400, 5);
    m.pinned = i % 50 == 0;
    m.tags = {"tag" + std::to_string(i % 9), "bench"};
    m.folder = shape.folders > 0 ? "folder-" + std::to_string(i % shape.folders) : folders[i % 6];
    std::string body = "# Heading " + std::to_string(i) + "\n\n";
    if (shape.words == 0) {
        for (int l = 0; l < 8; ++l) body += "Some ordinary text of a page, line " + std::to_string(l) + ".\n";
    } else {
        // Words of three to nine letters drawn for this page, so pages differ as written text does.
        std::mt19937 rng(static_cast<unsigned>(i) * 2654435761u + 17);
        std::uniform_int_distribution<int> length(3, 9), letter('a', 'z');
        for (int w = 0; w < shape.words; ++w) {
            const int n = length(rng);
            for (int k = 0; k < n; ++k) body += static_cast<char>(letter(rng));
            if (revision > 0 && w % 37 == revision % 37) body += "-r" + std::to_string(revision);
            body += w % 12 == 11 ? ".\n" : " ";
        }
        body += "\n";
    }
    if (i % shape.secret_every == 0) body += ":::secret[Login]\nuser: me\npassword: enc:v1:QUJDREVGR0g=\n:::\n";
    return *render_page_text(m, body);
}

// Where page `i` lies in the vault.
inline std::filesystem::path page_vault_path(int i, const PageVaultShape& shape = {}) {
    if (shape.folders > 0) return "folder-" + std::to_string(i % shape.folders) + "/" + std::to_string(i) + ".md";
    const char* folders[] = {"credentials", "general", "identities", "personal", "shared", "ai/memory"};
    return std::filesystem::path(folders[i % 6]) / ("sub" + std::to_string(i % 17)) / (std::to_string(i) + ".md");
}

// Writes page `i`; answers its size.
inline std::size_t write_vault_page(const std::filesystem::path& dir, int i, int pages,
                                    const PageVaultShape& shape = {}, int revision = 0) {
    const auto file = dir / page_vault_path(i, shape);
    std::filesystem::create_directories(file.parent_path());
    const std::string text = page_vault_text(i, pages, shape, revision);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return text.size();
}

inline void make_page_vault(const std::filesystem::path& dir, int pages, const PageVaultShape& shape = {}) {
    for (int i = 0; i < pages; ++i) write_vault_page(dir, i, pages, shape);
}

// Where page `i` of a growth vault lies, from the vault folder.
inline std::string growth_page_path(int i) {
    return "folder-" + std::to_string(i % 50) + "/page-" + std::to_string(i) + ".md";
}

// The body of page `i` of a growth vault (about 1.4 kB of words), marked with `revision`; one page
// in twenty carries a secret block, as plaintext here.
inline std::string growth_page_body(int i, int revision = 0) {
    std::string body = "# Page " + std::to_string(i) + ", revision " + std::to_string(revision) + "\n\n";
    std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u + 12345u;
    while (body.size() < 1'380) {
        x = x * 1664525u + 1013904223u;
        // Some 4,000 words, each of a few letters.
        std::uint32_t w = (x >> 8) % 4'000;
        do {
            body += static_cast<char>('a' + w % 26);
            w /= 26;
        } while (w > 0);
        body += (x & 7) == 0 ? ".\n" : " ";
    }
    body += "\n";
    if (i % 20 == 0)
        body +=
            ":::secret[Login]\nusername: user" + std::to_string(i) + "\npassword: pw-" + std::to_string(x) + "\n:::\n";
    return body;
}

// Page `i` of a growth vault with its plaintext body.
inline pages::Page growth_page(int i, int revision = 0) {
    pages::Page p;
    p.path = growth_page_path(i);
    p.meta.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    p.meta.title = "Page " + std::to_string(i) + " of the vault";
    p.meta.created_at = base::UtcDateTime::from_unix(1'700'000'000 + i, 0);
    p.meta.updated_at = p.meta.created_at;
    p.meta.tags = {"tag" + std::to_string(i % 9)};
    p.meta.folder = "folder-" + std::to_string(i % 50);
    p.content = growth_page_body(i, revision);
    return p;
}

// Pages of about 1.6 kB in fifty folders, one in twenty with a secret block sealed under `key`;
// `each` gets every page as written, its body in plaintext (for the index). False when a page
// could not be sealed or rendered.
template <class Each>
bool make_growth_vault(const std::filesystem::path& dir, int pages, std::span<const std::uint8_t> key, Each&& each) {
    for (int i = 0; i < pages; ++i) {
        pages::Page p = growth_page(i);
        std::string body = p.content;
        if (i % 20 == 0) {
            auto sealed = pages::encrypt_secret_blocks(body, key);
            if (!sealed) return false;
            body = std::move(*sealed);
        }
        auto text = pages::render_page_text(p.meta, body);
        if (!text) return false;
        const std::filesystem::path file = dir / p.path;
        if (i < 50) std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << *text;
        each(p);
    }
    return true;
}

}  // namespace nuvrel::bench
