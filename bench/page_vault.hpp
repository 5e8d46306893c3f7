#pragma once
// The vault the listing benches walk: pages in six folders of seventeen subfolders each, tagged,
// one in fifty pinned, one in three with a secret block.
#include <filesystem>
#include <fstream>
#include <string>

#include "pages/page.hpp"

namespace nuvrel::bench {

inline void make_page_vault(const std::filesystem::path& dir, int pages) {
    using namespace nuvrel::pages;
    const char* folders[] = {"credentials", "general", "identities", "personal", "shared", "ai/memory"};
    for (int i = 0; i < pages; ++i) {
        const std::filesystem::path folder = dir / folders[i % 6] / ("sub" + std::to_string(i % 17));
        std::filesystem::create_directories(folder);
        PageMeta m;
        m.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
        m.title = "Page number " + std::to_string(i) + " about things";
        m.created_at = UtcDateTime::from_unix(1'700'000'000 + i, 123'456'789);
        m.updated_at = UtcDateTime::from_unix(1'700'100'000 + (i * 7919) % pages, 5);
        m.pinned = i % 50 == 0;
        m.tags = {"tag" + std::to_string(i % 9), "bench"};
        m.folder = folders[i % 6];
        std::string body = "# Heading " + std::to_string(i) + "\n\n";
        for (int l = 0; l < 8; ++l) body += "Some ordinary text of a page, line " + std::to_string(l) + ".\n";
        if (i % 3 == 0) body += ":::secret[Login]\nuser: me\npassword: enc:v1:QUJDREVGR0g=\n:::\n";
        std::ofstream(folder / (std::to_string(i) + ".md"), std::ios::binary) << *render_page_text(m, body);
    }
}

}  // namespace nuvrel::bench
