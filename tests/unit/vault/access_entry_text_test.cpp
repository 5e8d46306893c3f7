// The access-log line written directly against the same line through a JSON tree: equal bytes
// for strings of every kind (escapes, control bytes, non-ASCII, bytes that are not UTF-8), every
// scope and the numbers' ends, and for every line of the reader's fuzz corpus it accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "vault/access_log.hpp"
#include "vault/access_log_reader.hpp"

namespace nuvrel::vault::access_entry_text_test_detail {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kTexts = {
    "",
    "plain text",
    "/api/pages/work%2Fplan.md",
    "quote \" inside",
    "back\\slash",
    "\n\t\r\b\f",
    std::string("nul \0 inside", 12),
    "\x01\x1f\x7f",
    "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x91",
    "\xff",
    "cut \xc3",
    "cut \xe2\x82",
    "\xed\xa0\x80 surrogate",
    "\xf4\x90\x80\x80 past the last code point",
    "\xc0\xaf overlong",
    "\xe2\x80\xa8 line separator",
};

TEST(AccessEntryText, DirectLineEqualsTheTreesLine) {
    const std::optional<ClientScope> scopes[] = {std::nullopt, ClientScope::Notes, ClientScope::Secrets};
    const std::uint64_t durations[] = {0, 7, std::numeric_limits<std::uint64_t>::max()};
    const std::uint16_t statuses[] = {0, 200, 429, std::numeric_limits<std::uint16_t>::max()};
    auto ts = base::UtcDateTime::parse_rfc3339("2026-03-04T05:06:07.123456789Z");
    ASSERT_TRUE(ts);
    std::size_t i = 0;
    for (const auto& text : kTexts)
        for (const auto& scope : scopes) {
            AccessEntry e;
            e.ts = *ts;
            e.client_id = text;
            e.client_name = kTexts[(i + 3) % kTexts.size()];
            e.scope = scope;
            e.action = kTexts[(i + 5) % kTexts.size()];
            e.method = kTexts[(i + 7) % kTexts.size()];
            e.target = kTexts[(i + 11) % kTexts.size()];
            e.status = statuses[i % std::size(statuses)];
            e.duration_ms = durations[i % std::size(durations)];
            ++i;
            EXPECT_EQ(access_entry_json(e), access_entry_json_reference(e)) << text;
        }
}

TEST(AccessEntryText, CorpusLinesWriteAsTheTreeWrites) {
    const fs::path corpus = fs::path(NUVREL_SOURCE_DIR) / "tests/fuzz/access_log";
    std::size_t read = 0;
    for (const auto& f : fs::directory_iterator(corpus)) {
        auto entry = parse_access_line(testing::slurp(f.path()));
        if (!entry) continue;
        ++read;
        EXPECT_EQ(access_entry_json(*entry), access_entry_json_reference(*entry)) << f.path().filename();
    }
    EXPECT_GT(read, 0u);
}

}  // namespace
}  // namespace nuvrel::vault::access_entry_text_test_detail
