// Exact outputs locked by files under tests/fixtures/pages (NUVREL_UPDATE_GOLDEN=1 rewrites them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "pages/listing.hpp"
#include "pages/page.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using nuvrel::testing::slurp;

using namespace nuvrel::pages;
namespace fs = std::filesystem;

namespace {

fs::path fixture(const std::string& name) {
    return fs::path(NUVREL_SOURCE_DIR) / "tests/fixtures/pages" / name;
}

// Any value of the variable, even an empty one, rewrites the fixture first, and the comparison
// then passes by design, so the change has to be judged in the diff. The temporary stream closes
// at the end of its statement, which puts the text on disk before slurp reads it.
void expect_golden(const std::string& name, const std::string& actual) {
    if (std::getenv("NUVREL_UPDATE_GOLDEN")) std::ofstream(fixture(name), std::ios::binary) << actual;
    EXPECT_EQ(actual, slurp(fixture(name))) << name;
}

// Values picked to strain the writer: quotes and non-ASCII letters in the title, a tag and a flag
// that look like a number and a boolean, a value starting with "#", and line breaks inside texts.
// All must come back as the same strings.
PageMeta full_meta() {
    PageMeta m;
    m.id = "0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b";
    m.title = "Bank Login — Ümlaut: \"main\"";
    // 11:30 at +02:00 is 09:30 UTC, which agrees with the 093000 in the file name used for the
    // JSON test.
    m.created_at = *UtcDateTime::parse_rfc3339("2024-05-01T11:30:00+02:00");
    m.updated_at = *UtcDateTime::parse_rfc3339("2024-05-02T08:15:42.123456789Z");
    m.pinned = true;
    m.tags = {"finance", "0123", "two\nlines"};
    m.folder = "credentials";
    m.auto_encrypted = true;
    m.agent_ns = "agent/one";
    m.memory_type = "note";
    m.ttl_hours = 48;
    m.custom_meta = std::map<std::string, std::string>{{"account", "#42"}, {"flag", "true"}, {"note", "a\nb\n"}};
    m.written_by_client = "client-1";
    m.written_by_name = "Helper";
    m.memory_kind = "semantic";
    m.valid_from = *UtcDateTime::parse_rfc3339("2024-05-01T00:00:00.5Z");
    m.valid_until = *UtcDateTime::parse_rfc3339("2025-05-01T00:00:00.000001Z");
    m.superseded_by = "later-id";
    m.verified_on = *UtcDateTime::parse_rfc3339("2024-06-01T00:00:00Z");
    m.reviewed = true;
    return m;
}

const char* kBody = "Intro line\n\n:::secret[Bank]\nuser: me\n:::\nAfter é\n";

}  // namespace

TEST(PageGolden, PageTextAndJson) {
    const PageMeta m = full_meta();
    auto text = render_page_text(m, kBody);
    ASSERT_TRUE(text);
    expect_golden("full_page.md", *text);
    // Parses the stored fixture, not the text just rendered, so files already written in this form
    // must stay readable.
    auto back = parse_page_text(slurp(fixture("full_page.md")));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->meta, m);
    EXPECT_EQ(back->body, kBody);

    auto json = page_to_json(Page{m, kBody, "credentials/2024-05-01-093000-bank-login-umlaut-main.md"});
    ASSERT_TRUE(json);
    // The line feed is added for the fixture only; page_to_json does not supply it.
    expect_golden("full_page.json", *json + "\n");
}

TEST(PageGolden, ListingEntries) {
    nuvrel::testing::TempDir tmp;
    // Writes a page where the listing will look for it, making the folder first since the stream
    // would not create it.
    const auto put = [&](const std::string& rel, const PageMeta& m, std::string_view body) {
        fs::create_directories((tmp / rel).parent_path());
        std::ofstream(tmp / rel, std::ios::binary) << *render_page_text(m, body);
    };
    PageMeta a = full_meta();
    put("credentials/bank.md", a, kBody);
    PageMeta b;
    b.id = "b";
    b.title = "Plain";
    b.created_at = *UtcDateTime::parse_rfc3339("2024-01-01T00:00:00Z");
    b.updated_at = b.created_at;
    b.folder = "general";
    // The padded first line and the second line lock how the listing treats surrounding spaces and
    // further lines.
    put("general/plain.md", b, "  First line  \nSecond line\n");
    PageMeta c = b;
    c.id = "c";
    c.title = "Sealed";
    c.encrypted = true;
    c.updated_at = *UtcDateTime::parse_rfc3339("2024-03-01T00:00:00Z");
    // The body is stored sealed, and list_vault_pages is given no key, so this entry has to be
    // built without opening it.
    put("general/sealed.md", c, "enc:v1:AAAA");

    std::string lines;
    // The lines keep the order in which the pages are returned, so the fixture locks the sorting
    // as well as the fields.
    for (const auto& e : list_vault_pages(tmp.path())) {
        auto j = page_list_entry_json(e);
        ASSERT_TRUE(j);
        lines += *j + "\n";
    }
    expect_golden("listing.jsonl", lines);
}
