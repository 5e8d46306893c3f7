// Vault-wide tag edits: the new list of a selected page, the operation's reader and its errors,
// and which pages a run rewrites.
#include "utilities/tag_operations.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "unit/utilities/vault_pages.hpp"

using namespace nuvrel::utilities;
namespace json = nuvrel::base::json;

namespace {

using Tags = std::vector<std::string>;

// Rename and merge replace the tag, then sort and drop repeats: {z, a, b} with a to b becomes {z,
// b, b} and then {b, z}. This happens even if the name does not change. Delete removes each
// occurrence and leaves the order alone. Sorting goes by bytes, so "B" comes before "a".
TEST(TagOperation, NewTagLists) {
    struct Case {
        const char* name;
        TagOperation op;
        Tags tags, want;
    } cases[] = {
        {"rename replaces, sorts, drops repeats", TagRename{"a", "b"}, {"z", "a", "b"}, {"b", "z"}},
        {"merge the same", TagMerge{"a", "b"}, {"z", "a", "b"}, {"b", "z"}},
        {"delete keeps order", TagDelete{"a"}, {"z", "a", "y", "a"}, {"z", "y"}},
        {"rename to itself sorts", TagRename{"m", "m"}, {"z", "m", "m", "a"}, {"a", "m", "z"}},
        {"empty target kept", TagRename{"a", ""}, {"b", "a"}, {"", "b"}},
        {"byte order", TagMerge{"x", "b"}, {"x", "a", "B"}, {"B", "a", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(apply_to_tags(c.op, c.tags), c.want) << c.name;
}

// The order of the keys does not matter and unknown keys are ignored. An empty target is accepted,
// but a missing one is an error that names the field the chosen type needs: `to` for rename,
// `into` for merge.
TEST(TagOperation, Reader) {
    struct Case {
        const char* text;
        std::string want;  // the variant and its fields, or the error
    } cases[] = {
        {R"({"type":"rename","from":"a","to":"b","extra":1})", "rename a b"},
        {R"({"tag":"t","type":"delete"})", "delete t"},
        {R"({"type":"merge","from":"a","into":""})", "merge a "},
        {R"({"from":"a","to":"b"})", "missing field `type`"},
        {R"({"type":"x"})", "unknown variant `x`, expected one of `rename`, `delete`, `merge`"},
        {R"({"type":"rename","from":"a"})", "missing field `to`"},
        {R"({"type":"merge","from":"a","to":"b"})", "missing field `into`"},
        {R"({"type":"delete","tag":5})", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto doc = json::parse(c.text);
        ASSERT_TRUE(doc) << c.text;
        auto op = read_tag_operation(doc->root());
        // Success and failure are both turned into one string, so a single table can hold the
        // expected variant with its fields or the exact error message.
        std::string got;
        if (!op)
            got = op.error().message;
        else if (auto* r = std::get_if<TagRename>(&*op))
            got = "rename " + r->from + " " + r->to;
        else if (auto* d = std::get_if<TagDelete>(&*op))
            got = "delete " + d->tag;
        else
            got = "merge " + std::get<TagMerge>(*op).from + " " + std::get<TagMerge>(*op).into;
        EXPECT_EQ(got, c.want) << c.text;
    }
}

TEST(TagOperation, RewritesOnlySelectedPages) {
    nuvrel::testing::TempDir vault;
    const auto key = nuvrel::testing::test_key();
    auto page = [&](std::string path, Tags tags) {
        nuvrel::testing::PageSpec p{path, path, "body\n"};
        p.tags = std::move(tags);
        nuvrel::testing::write_page(vault.path(), p, key);
    };
    page("a.md", {"work", "b"});
    // Differs from the renamed tag only in case. Tags match exactly, so this page must not be
    // selected.
    page("b.md", {"Work"});
    page("c.md", {});
    // Kept to show that an unselected page is not even written again with the same content; its
    // bytes must stay the same.
    const std::string untouched = nuvrel::testing::slurp(vault / "b.md");
    std::vector<std::string> seen;
    // The callback reads tags[0], which needs a page with at least one tag; c.md has none, but it
    // is not selected.
    auto n = apply_tag_operation(vault.path(), TagRename{"work", "job"},
                                 [&](const nuvrel::pages::Page& p) { seen.push_back(p.path + ":" + p.meta.tags[0]); });
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);
    // The callback gets the page with its new list: {work, b} has become {b, job}, so the first
    // tag is "b" and no longer "work".
    EXPECT_EQ(seen, std::vector<std::string>{"a.md:b"});
    EXPECT_EQ(nuvrel::testing::slurp(vault / "b.md"), untouched);

    // No page carries this tag, so the count is 0, which is a success and not an error. The
    // callback may be null here.
    auto none = apply_tag_operation(vault.path(), TagDelete{"absent"}, nullptr);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);

    auto usage = list_tags_usage(vault.path());
    // The test puts the list in byte order itself, so it does not rely on the order the function
    // returns. "Work" comes first because capitals sort before small letters.
    std::sort(usage.begin(), usage.end(), [](const auto& x, const auto& y) { return x.tag < y.tag; });
    EXPECT_EQ(tags_usage_json(usage),
              R"([{"tag":"Work","count":1,"pages":["b.md"]},{"tag":"b","count":1,"pages":["a.md"]},)"
              R"({"tag":"job","count":1,"pages":["a.md"]}])");
}

}  // namespace
