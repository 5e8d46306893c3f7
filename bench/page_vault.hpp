#pragma once
// The vaults the benches walk. By default: pages in six folders of seventeen subfolders each,
// tagged, one in fifty pinned, one in three with a secret block. The growth benches' shape: about
// 1.6 kB a page of varied words in 50 folders, one in twenty with a sealed secret block.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "pages/page.hpp"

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

}  // namespace nuvrel::bench
