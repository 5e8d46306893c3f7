#include "pages/meta_reader.hpp"

#include <gtest/gtest.h>

using nuvrel::pages::read_page_meta_from_content;

namespace {
const std::string kPage =
    "---\nid: a\ntitle: Merged\ncreated_at: 2024-05-01T00:00:00Z\nupdated_at: 2024-05-01T10:20:30Z\n"
    "auto_encrypted: not-a-boolean\n---\nbody";
}

TEST(PageMetaFromContent, ReadsTitleAndEditTime) {
    auto s = read_page_meta_from_content("g/a.md", kPage, 1);
    EXPECT_EQ(s.title, "Merged");
    EXPECT_EQ(s.updated_at_text, "2024-05-01T10:20:30+00:00");
    EXPECT_EQ(s.updated_at.to_rfc3339(), "2024-05-01T10:20:30Z");

    std::string ms = kPage;
    ms.replace(ms.find("10:20:30Z"), 9, "10:20:30.120Z");
    EXPECT_EQ(read_page_meta_from_content("g/a.md", ms, 1).updated_at_text, "2024-05-01T10:20:30.120+00:00");
}

TEST(PageMetaFromContent, FallsBackToPathAndCommitTime) {
    const std::int64_t commit = 1'714'558'830;  // 2024-05-01T10:20:30Z
    std::string no_title = kPage;
    no_title.erase(no_title.find("title:"), std::string("title: Merged\n").size());
    std::string dup = kPage;
    dup.insert(dup.find("---\nbody"), "id: again\n");
    struct Case {
        const char* path;
        std::optional<std::string> content;
    } cases[] = {
        {"g/a.MD", kPage},
        {"g/a.md", std::nullopt},
        {"g/a.md", no_title},
        {"g/a.md", dup},
        {"g/a.md", std::string("---\ntitle: caf\xE9\n---\n")},
        {"g/a.md", std::string("plain text")},
    };
    for (const auto& c : cases) {
        auto s = read_page_meta_from_content(
            c.path, c.content ? std::optional<std::string_view>(*c.content) : std::nullopt, commit);
        EXPECT_EQ(s.title, c.path);
        EXPECT_EQ(s.updated_at_text, "");
        EXPECT_EQ(s.updated_at.to_rfc3339(), "2024-05-01T10:20:30Z");
    }
    auto far = read_page_meta_from_content("x.md", std::nullopt, INT64_MAX);
    EXPECT_EQ(far.updated_at.to_rfc3339(), "1970-01-01T00:00:00Z");
}
