// The page reply and the page error reply as the front end receives them.
#include "commands/page_replies.hpp"

#include <gtest/gtest.h>

#include "commands/invocation.hpp"
#include "commands/json_value.hpp"

namespace {

using namespace nuvrel;
using commands::Reply;
using commands::respond_page_result;

pages::Page sample(std::vector<std::string> tags, bool auto_encrypted) {
    pages::Page p;
    p.meta.id = "0b7d2c5e-1f3a-4c8e-9d6b-2a4f6e8c0d1b";
    p.meta.title = "Bank";
    p.meta.created_at = base::UtcDateTime::from_unix(1700000000);
    p.meta.updated_at = base::UtcDateTime::from_unix(1700000060);
    p.meta.tags = std::move(tags);
    p.meta.folder = "personal";
    p.meta.auto_encrypted = auto_encrypted;
    p.content = "body\n";
    p.path = "personal/bank.md";
    return p;
}

// Gives the keys in the order they stand in the text, because ordered_json keeps it; plain
// nlohmann::json would sort them and return content, meta, path.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

TEST(PageReply, NestsTheMetadataUnderMeta) {
    auto out = respond_page_result(sample({}, false));
    ASSERT_TRUE(out.has_value()) << out.error();
    auto j = nlohmann::ordered_json::parse(*out);
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"meta", "content", "path"}));
    EXPECT_EQ(j["content"], "body\n");
    EXPECT_EQ(j["path"], "personal/bank.md");
    auto meta = keys_of(j["meta"]);
    // No tags and a false flag leave their keys out altogether, rather than giving an empty array
    // and false.
    EXPECT_EQ(std::count(meta.begin(), meta.end(), "tags"), 0);
    EXPECT_EQ(std::count(meta.begin(), meta.end(), "auto_encrypted"), 0);
    EXPECT_EQ(j["meta"]["title"], "Bank");
    EXPECT_EQ(out->find('\n'), std::string::npos);  // compact, the body's line break escaped
    // No value in the sample holds a colon followed by a space, so a match could come only from
    // indented output. A sample title such as "Bank: main" would break this check.
    EXPECT_EQ(out->find(": "), std::string::npos);
}

TEST(PageReply, TagsAndAutoEncryptionAppearWhenSet) {
    auto out = respond_page_result(sample({"b", "a"}, true));
    ASSERT_TRUE(out.has_value());
    auto j = nlohmann::ordered_json::parse(*out);
    // "b" stands before "a" on purpose: the tags must keep the page's order, and a sorted reply
    // would fail here.
    EXPECT_EQ(j["meta"]["tags"], nlohmann::ordered_json::array({"b", "a"}));
    EXPECT_EQ(j["meta"]["auto_encrypted"], true);
}

// Each error must become a bare JSON string, without an object around it to name its kind. The
// path "a/../b.md" has to come back as given, not shortened to "b.md".
TEST(PageReply, ErrorIsThePlainDisplayText) {
    struct Case {
        pages::PageError error;
        const char* json;
    };
    const Case cases[] = {
        {pages::PageError::vault_not_open(), R"("vault not open")"},
        {pages::PageError::folder_exists("work"), R"("folder already exists: work")"},
        {pages::PageError::page_not_found("a/../b.md"), R"("page not found: a/../b.md")"},
        {pages::PageError::cannot_modify_default_folder(), R"("cannot modify default folder")"},
    };
    for (const auto& c : cases) {
        auto out = respond_page_result(std::unexpected(c.error));
        ASSERT_FALSE(out.has_value());
        // The result carries the error in a form that `Reply::failure` turns into JSON, so the
        // quotes in the expected texts belong to the reply.
        EXPECT_EQ(Reply::failure(out.error()).json, c.json);
    }
}

}  // namespace
