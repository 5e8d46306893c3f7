// Reference texts, finding them in templates, reading the secret reply and choosing a field;
// the log month and the shell quoting; the bulk memory body.
#include "cli/secret_refs.hpp"

#include <gtest/gtest.h>

#include "cli/api.hpp"
#include "cli/api_commands.hpp"
#include "cli/memory_commands.hpp"

namespace nuvrel::cli {
namespace {

// These tests cover the path from a reference text to a secret value, and the small text helpers
// beside it. parse_secret_reference splits one text into page, block and field, and
// find_secret_references locates such texts inside a template. secret_value_from_reply turns the
// server's JSON into blocks, from which select_secret_field picks one value by the parsed
// reference. Failures are compared as whole messages for the most part, so changed wording shows
// up here.
TEST(SecretReference, ParsesAndRefuses) {
    struct Case {
        std::string text;
        std::string page, field;
        std::optional<std::string> block;
        std::string error;
    };
    // The page is cut out before it is decoded, so %23, %3F and %26 give "#", "?" and "&" inside
    // the page and do not end it. The field starts after the first bare "#" and may hold more of
    // them. A repeated block option keeps the last value, empty options are skipped, and "block="
    // gives an empty label, which differs from no label. Malformed escapes stay as written, and
    // "+" is not a space.
    const std::vector<Case> cases = {
        {"nuvrel://secret/credentials/db?block=Primary#password", "credentials/db", "password", "Primary", ""},
        {"nuvrel://secret/a%23b%3F%26?block=x%20y&block=z#f#g?h", "a#b?&", "f#g?h", "z", ""},
        {"nuvrel://secret/p?&&#f", "p", "f", std::nullopt, ""},
        {"nuvrel://secret/p?block=#f", "p", "f", "", ""},
        {"nuvrel://secret/100%+x#f%zz", "100%+x", "f%zz", std::nullopt, ""},
        {"nuvrel://secret/p", "", "", {}, "reference has no #field: nuvrel://secret/p"},
        {"nuvrel://secret/p#", "", "", {}, "reference needs a page and a field: nuvrel://secret/p#"},
        {"nuvrel://secret/#f", "", "", {}, "reference needs a page and a field: nuvrel://secret/#f"},
        {"nuvrel://secret/p?mode=x#f", "", "", {}, "unknown reference option 'mode=x' in nuvrel://secret/p?mode=x#f"},
        {"nuvrel://secret/p?BLOCK=x#f",
         "",
         "",
         {},
         "unknown reference option 'BLOCK=x' in nuvrel://secret/p?BLOCK=x#f"},
        {"nuvrel://secret", "", "", {}, "not a secret reference (expected nuvrel://secret/...): nuvrel://secret"},
    };
    for (const auto& c : cases) {
        auto r = parse_secret_reference(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(r->page, c.page) << c.text;
            EXPECT_EQ(r->field, c.field) << c.text;
            EXPECT_EQ(r->block, c.block) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // The escape decodes to the single byte 0xFF, which cannot occur in UTF-8.
    auto bad = parse_secret_reference("nuvrel://secret/%FF#f");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("reference is not valid UTF-8 after decoding: "));
}

TEST(SecretReference, FoundInTemplatesUpToTheirEnd) {
    // A quote, a closing bracket, a line feed and a no-break space each end a reference. The last
    // of these takes two bytes in UTF-8, so the end cannot be found by looking for ASCII blanks
    // alone.
    const std::string text =
        "a=\"nuvrel://secret/p#x\" b=(nuvrel://secret/q#y) nuvrel://secret/r#z.\nnuvrel://secret/s#w\u00a0tail";
    auto found = find_secret_references(text);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 4u);
    // The positions are byte offsets with the end excluded, so end minus start is the length of
    // the reference.
    EXPECT_EQ(text.substr((*found)[0].start, (*found)[0].end - (*found)[0].start), "nuvrel://secret/p#x");
    EXPECT_EQ((*found)[1].reference.field, "y");
    EXPECT_EQ((*found)[2].reference.field, "z.");  // a full stop belongs to the field
    EXPECT_EQ((*found)[3].reference.field, "w");   // no-break space ends it
    // One malformed reference fails the whole search, and no partial list is returned.
    auto broken = find_secret_references("see nuvrel://secret/docs for more");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "reference has no #field: nuvrel://secret/docs");
}

TEST(SecretReply, BlocksAndFieldChoice) {
    // The second block has no label, and the third has a numeric label and no fields. Both are
    // kept with an empty label, so the count of three stands.
    const Json reply = Json::parse(R"({"items":[
        {"label":"main","fields":{"user":"u","password":"","n":3}},
        {"fields":{"k":"v"}},
        {"label":7}]})");
    auto blocks = secret_value_from_reply(reply);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 3u);
    EXPECT_EQ((*blocks)[1].label, "");
    EXPECT_EQ((*blocks)[0].fields.size(), 2u);  // the number is passed over

    // The "=" in front marks a found value. Without it, the empty password would look the same as
    // an empty message.
    auto pick = [&](std::string_view ref) {
        auto r = select_secret_field(*parse_secret_reference(ref), *blocks);
        return r ? "=" + std::string(r->view()) : r.error();
    };
    EXPECT_EQ(pick("nuvrel://secret/p?block=main#password"), "=");
    EXPECT_EQ(pick("nuvrel://secret/p?block=main#nope"),
              "secret block 'main' on p has no field 'nope' (fields: password, user)");
    EXPECT_EQ(pick("nuvrel://secret/p?block=zz#f"), "page p has no secret block 'zz'");
    // With no block named, more than one block is refused and the labels are listed. The two
    // unlabelled ones appear as empty entries after "main", which explains the trailing commas and
    // blanks.
    EXPECT_EQ(pick("nuvrel://secret/p#f"), "page p has 3 secret blocks; add ?block=<label> to choose one of: main, , ");
    EXPECT_EQ(select_secret_field(*parse_secret_reference("nuvrel://secret/p#f"), {}).error(),
              "page p has no secret block");

    // A redacted marker among the fields makes the whole reply an error about the token's scope,
    // so it is not taken for a field named "redacted".
    auto redacted = secret_value_from_reply(Json::parse(R"({"items":[{"label":"a","fields":{"redacted":true}}]})"));
    ASSERT_FALSE(redacted);
    EXPECT_EQ(redacted.error(), "this token has Notes scope; a secret reference needs a Secrets-scope token");
    // An "items" member that is not an array reads as no blocks, without an error.
    EXPECT_TRUE(secret_value_from_reply(Json::parse(R"({"items":{}})"))->empty());
}

TEST(LogMonth, OnlyYearAndMonth) {
    for (const char* ok : {"2026-01", "2026-12", "0000-09"}) EXPECT_TRUE(is_log_month(ok)) << ok;
    // The length, the hyphen and the month range 01 to 12 are each broken by some row, and one row
    // is a path fragment.
    for (const char* bad : {"2026-00", "2026-13", "2026-1", "../x..", "2026-1a", "2026/01", "2026-011", ""})
        EXPECT_FALSE(is_log_month(bad)) << bad;
    // Tab is escaped like the other control characters, always as two hexadecimal digits, so 9
    // becomes \x09.
    EXPECT_EQ(escape_controls("a\x1b[2J\x7f\tb"), "a\\x1b[2J\\x7f\\x09b");
    // A single quote cannot be escaped inside single quotes in a shell, so the quoting is closed,
    // an escaped quote is added, and the quoting is opened again.
    EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
}

TEST(MemoryInputs, TenMembersInOrder) {
    memory::MemoryInput bare;
    bare.title = "t";
    memory::MemoryInput full = bare;
    // The second input separates unset from empty or zero: ttl_hours of 0 must be written as 0,
    // while the unset one is null. Members without a value are still written, and tags are an
    // empty array, not null.
    full.tags = {"a"};
    full.ttl_hours = 0;
    full.custom_meta = std::map<std::string, std::string>{{"k", "v"}};
    full.kind = "semantic";
    full.superseded_by = "n";
    EXPECT_EQ(memory_inputs_to_json({bare, full}).dump(),
              R"([{"title":"t","content":"","tags":[],"ttl_hours":null,"custom_meta":null,"kind":null,)"
              R"("valid_from":null,"valid_until":null,"superseded_by":null,"verified_on":null},)"
              R"({"title":"t","content":"","tags":["a"],"ttl_hours":0,"custom_meta":{"k":"v"},"kind":"semantic",)"
              R"("valid_from":null,"valid_until":null,"superseded_by":"n","verified_on":null}])");
}

}  // namespace
}  // namespace nuvrel::cli
