/*
 * Checks how secret blocks in a page body are read, sealed, masked and edited, from single lines
 * up to whole bodies. The first tests pin the line rules for code fences, labels, fields and
 * sealed values, and the later ones run bodies through lookup, encryption, decryption, redaction,
 * upserts and the search document. Many feed one body to several operations in a row, because
 * these must agree on where a block begins and ends: a line that one counts as inside and another
 * as outside would leave a secret in clear. Bodies and results are plain strings compared in full
 * where possible, so line breaks and blanks count. The one piece of shared mutable state is the
 * list of captured warnings, which its test clears before use.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "crypto/value_cipher.hpp"
#include "pages/encrypted_value.hpp"
#include "pages/secret.hpp"
#include "support/test_keys.hpp"

namespace nuvrel::pages {
namespace {

using testing::key_of;
// The tests need these three to differ: kKey does most of the sealing, kOtherKey stands for a
// wrong key or an earlier owner's key, and kThirdKey opens none of the stored bodies it is tried
// on.
const auto kKey = key_of(7);
const auto kOtherKey = key_of(9);
const auto kThirdKey = key_of(3);

// Joins key and value in block order, so an expected list also pins the order of fields, repeated
// keys and trailing blanks in values.
std::vector<std::string> field_pairs(const SecretBlock& b) {
    std::vector<std::string> out;
    for (const auto& f : b.fields) out.push_back(f.key + "=" + std::string(f.value.view()));
    return out;
}

// Drops the seven characters of "enc:v1:" and opens the rest. The line must be at least that long,
// or substr throws. A failed decryption gives "<fail>", so the caller's comparison shows a
// mismatch instead of reading an empty result.
std::string open_inner(std::string_view enc_line, std::span<const std::uint8_t> key) {
    auto plain = crypto::decrypt_value(key, enc_line.substr(7));
    return plain ? std::string(plain->view()) : std::string("<fail>");
}

// Gives one part more than there are line feeds: "a\n" yields "a" and "", and an empty string
// yields one empty part. The last part therefore tells whether the text ended in a line break.
// Carriage returns stay in the parts.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto lf = s.find('\n', start);
        out.push_back(s.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return out;
}

// ---- fences ----

struct FenceCase {
    const char* name;
    std::vector<std::string> lines;
    std::vector<bool> delimiter;  // observe_fence_line's answer per line
    // The state after the last line, which tells an opening delimiter from a closing one; the
    // per-line answer is true for both.
    bool open_after;
};

TEST(CodeFence, DelimitersAndState) {
    // A closer needs the opener's character, at least its length, and nothing but blanks after it.
    // So "`````" closes "````", while "```" and "````a" are content there. A backtick in the info
    // string disqualifies a backtick fence but not a tilde fence.
    const std::vector<FenceCase> cases = {
        {"three backticks", {"```"}, {true}, true},
        {"info word", {"```python"}, {true}, true},
        {"backtick in info string", {"```a`b"}, {false}, false},
        {"tilde with backtick info", {"~~~`x"}, {true}, true},
        {"two backticks", {"``"}, {false}, false},
        {"four not closed by three", {"````", "```"}, {true, false}, true},
        {"four not closed by four plus letter", {"````", "````a"}, {true, false}, true},
        {"four closed by five", {"````", "`````"}, {true, true}, false},
        {"tilde not closed by backticks", {"~~~", "```"}, {true, false}, true},
        {"blanks around", {"  ```  ", " ``` "}, {true, true}, false},
        {"empty line", {""}, {false}, false},
        {"text", {"hello"}, {false}, false},
    };
    for (const auto& c : cases) {
        // Each case starts outside a fence, and its lines go in order, because the answer for a
        // line depends on the fence left open by the lines before it.
        CodeFenceState st;
        for (std::size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(observe_fence_line(st, c.lines[i]), c.delimiter[i]) << c.name << " line " << i;
        EXPECT_EQ(st.open, c.open_after) << c.name;
    }
}

// ---- labels and fields ----

TEST(SecretSyntax, Labels) {
    // In the label a backslash escapes "]" and itself; before another character it stays, so a\b
    // reads as a\b. In [a\] the one bracket is escaped, which leaves the label without an end. An
    // empty label is a label and differs from nullopt. Blanks before the opening are allowed,
    // other text is not.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {":::secret[a\\]b]", "a]b"},          {":::secret[a\\\\]", "a\\"},
        {":::secret[a\\]", std::nullopt},     {":::secret[]", ""},
        {":::secret[x] trailing words", "x"}, {"   :::secret[indented]  ", "indented"},
        {":::secret[no close", std::nullopt}, {":::secret[a\\b]", "a\\b"},
        {":::secre[x]", std::nullopt},        {"text :::secret[x]", std::nullopt},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(parse_secret_fence_label(line), want) << line;
}

TEST(SecretSyntax, FieldLines) {
    struct Case {
        std::string line;
        std::optional<std::pair<std::string, std::string>> want;
    };
    // The first colon splits the line, so a URL keeps its later colons. Blanks around the key and
    // before the value go, while those after the value stay, as in "abc ". A line starting with
    // enc:v1: is ciphertext and not a field, yet the same text indented by two blanks reads as key
    // "enc".
    const std::vector<Case> cases = {
        {"API Key: abc ", {{"API Key", "abc "}}},
        {"url: https://example.org:8080/x", {{"url", "https://example.org:8080/x"}}},
        {"us@er: x", std::nullopt},
        {": value", std::nullopt},
        {"enc:v1:abc", std::nullopt},
        {"  enc:v1:abc", {{"enc", "v1:abc"}}},
        {"no colon here", std::nullopt},
        {" user.name_1 :\tbob", {{"user.name_1", "bob"}}},
        {"k:", {{"k", ""}}},
    };
    for (const auto& c : cases) {
        auto got = parse_secret_field_line(c.line);
        // Stops the test on a mismatch, so the lines below read c.want only when it holds a pair.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
        if (got) {
            EXPECT_EQ(got->key, c.want->first) << c.line;
            EXPECT_EQ(got->value.view(), c.want->second) << c.line;
        }
    }
}

// This tests the form only: the empty payload after "enc:v1:" passes, so a true answer doesn't
// mean the value can be opened. Blanks and line breaks around the value are allowed, but one
// inside it, even a no-break space, is not, and the prefix is case-sensitive.
TEST(SecretSyntax, EncryptedValue) {
    EXPECT_TRUE(is_encrypted_value("  enc:v1:QUJD  "));
    EXPECT_TRUE(is_encrypted_value("enc:v1:"));
    EXPECT_TRUE(is_encrypted_value("\nenc:v1:QUJD\n"));
    EXPECT_FALSE(is_encrypted_value("enc:v1:QU JD"));
    EXPECT_FALSE(is_encrypted_value("enc:v1:QU\u00a0JD"));
    EXPECT_FALSE(is_encrypted_value("ENC:V1:QUJD"));
    EXPECT_FALSE(is_encrypted_value("enc:v1"));
    EXPECT_FALSE(is_encrypted_value(""));
}

// ---- lookup and parsing ----

TEST(SecretLookup, ListFindParse) {
    // Line numbers in the expectations count from 0: "intro" is 0, block a spans 1 to 5, the code
    // fence 6 to 10, block b 11 to 12, and "open" begins on 13 without a closer. The first lines
    // end in CR LF and the rest in LF, so both endings must count as one line.
    const std::string body =
        "intro\r\n"
        ":::secret[a]\r\n"
        "user: bob\r\n"
        "a comment\r\n"
        "pass: x y \r\n"
        ":::\r\n"
        "```\n"
        ":::secret[fenced]\n"
        "k: v\n"
        ":::\n"
        "```\n"
        ":::secret[b]\n"
        ":::\n"
        ":::secret[open]\n"
        "z: 1\n";
    // The label list takes in the unclosed block, while the line lookup and the parser below need
    // a closing line. A listed label is thus no promise that the block can be found.
    EXPECT_EQ(list_secret_labels(body), (std::vector<std::string>{"a", "b", "open"}));
    EXPECT_EQ(find_secret_block_lines(body, "a"), (SecretBlockLines{1, 5}));
    EXPECT_EQ(find_secret_block_lines(body, "b"), (SecretBlockLines{11, 12}));
    EXPECT_EQ(find_secret_block_lines(body, "fenced"), std::nullopt);
    EXPECT_EQ(find_secret_block_lines(body, "open"), std::nullopt);

    const auto blocks = parse_secret_blocks(body);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].label, "a");
    // "a comment" has no colon and is passed over. The password keeps its trailing blank but not
    // the carriage return that followed it.
    EXPECT_EQ(field_pairs(blocks[0]), (std::vector<std::string>{"user=bob", "pass=x y "}));
    EXPECT_EQ(blocks[1].label, "b");
    EXPECT_TRUE(blocks[1].fields.empty());
}

TEST(SecretLookup, DuplicateLabelsCarryTheFirstBlocksFields) {
    const std::string body = ":::secret[d]\nk: 1\n:::\n:::secret[d]\nk: 2\n:::";
    const auto blocks = parse_secret_blocks(body);
    // Both blocks are still returned; the second shows k=1 in place of its own "k: 2". Fields
    // therefore follow the label, as a lookup by label would, and not the position in the body.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(field_pairs(blocks[0]), std::vector<std::string>{"k=1"});
    EXPECT_EQ(field_pairs(blocks[1]), std::vector<std::string>{"k=1"});
}

// The opening line is enough here, so an unclosed block counts too. One inside a code fence, or
// one whose label has no closing bracket, does not.
TEST(SecretLookup, ContainsSecretBlock) {
    EXPECT_TRUE(contains_secret_block("x\n:::secret[a]"));
    EXPECT_FALSE(contains_secret_block("```\n:::secret[a]\n:::\n```"));
    EXPECT_FALSE(contains_secret_block(":::secret[a"));
    EXPECT_FALSE(contains_secret_block(""));
}

// ---- one extent for lookup, encryption, redaction and the index ----

// A block holding a code sample with a ":::" line: the fields after the sample are shown as
// the block's fields, so they must be encrypted, redacted and kept out of the index too.
TEST(SecretExtent, FencedCloserInsideBlockDoesNotEndIt) {
    const std::string body =
        "before\n"
        ":::secret[deploy]\n"
        "```\n"
        ":::\n"
        "```\n"
        "password: tail-secret-value\n"
        ":::\n"
        "after";
    ASSERT_EQ(find_secret_block_lines(body, "deploy"), (SecretBlockLines{1, 6}));
    const auto blocks = parse_secret_blocks(body);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(field_pairs(blocks[0]), std::vector<std::string>{"password=tail-secret-value"});

    auto enc = encrypt_secret_blocks(body, kKey);
    ASSERT_TRUE(enc.has_value()) << enc.error().detail();
    EXPECT_EQ(enc->find("tail-secret-value"), std::string::npos);
    const auto lines = split(*enc);
    // Eight lines become five: the four inner lines are sealed together into one line between the
    // unchanged opening and closing lines.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "before");
    EXPECT_EQ(lines[1], ":::secret[deploy]");
    EXPECT_EQ(open_inner(lines[2], kKey), "```\n:::\n```\npassword: tail-secret-value");
    EXPECT_EQ(lines[3], ":::");
    EXPECT_EQ(lines[4], "after");
    EXPECT_EQ(decrypt_secret_blocks(*enc, kKey), body);

    const std::string red = redact_secret_blocks(body);
    EXPECT_EQ(red, "before\n:::secret[deploy]\n[REDACTED]\n:::\nafter");

    Page page;
    page.content = body;
    // The index drops the whole block, its opening and closing lines included, whereas redaction
    // keeps those two and replaces what lies between them.
    EXPECT_EQ(build_search_document(page).content, "before\nafter");
}

// A fenced sample opening a loose redaction region must not end it inside a real block.
TEST(SecretExtent, RedactionCoversRealBlockStartedInsideSample) {
    const std::string body =
        "```\n"
        ":::secret[sample]\n"
        "```\n"
        ":::secret[real]\n"
        "```\n"
        ":::\n"
        "```\n"
        "password: leak-me\n"
        ":::\n"
        "visible";
    ASSERT_TRUE(find_secret_block_lines(body, "real").has_value());
    const std::string red = redact_secret_blocks(body);
    EXPECT_EQ(red.find("leak-me"), std::string::npos) << red;
    // Checks the end of the text only, since what becomes of the sample lines before the real
    // block isn't the point here.
    EXPECT_TRUE(red.ends_with("[REDACTED]\n:::\nvisible")) << red;
    Page page;
    page.content = body;
    EXPECT_EQ(build_search_document(page).content.find("leak-me"), std::string::npos);
}

// ---- encryption ----

TEST(SecretEncrypt, StoredFormOfOneBlock) {
    // The blank line after the opening and the blanks around the closing ":::" are not kept in the
    // stored form, so this body would not come back byte for byte.
    const std::string body = ":::secret[db]\n\nuser: a\npass: b\n  :::  \nlast\n";
    auto enc = encrypt_secret_blocks(body, kKey);
    ASSERT_TRUE(enc.has_value());
    const auto lines = split(*enc);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], ":::secret[db]");
    // Must hold before open_inner cuts off the prefix by its length.
    ASSERT_TRUE(lines[1].starts_with("enc:v1:"));
    EXPECT_EQ(open_inner(lines[1], kKey), "user: a\npass: b");
    EXPECT_EQ(lines[2], ":::");
    EXPECT_EQ(lines[3], "last");
    EXPECT_EQ(lines[4], "");  // the body's final line break
}

// Counts the line feeds at the very end: "a\n\n" gives 2 and "a" gives 0. The size check stops the
// loop on an empty text or one made of line feeds alone.
std::size_t final_breaks(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] == '\n') ++n;
    return n;
}

TEST(SecretEncrypt, BodiesKeepTheirFinalLineBreaks) {
    // Builds a block whose single inner line is already sealed, with a key the test never passes
    // to encryption or decryption of the body. Both must leave such a block as it is.
    const std::string sealed_elsewhere = ":::secret[old]\n" + *encrypt_full_body("k: v", kOtherKey) + "\n:::";
    const struct {
        const char* name;
        std::string text;
    } bodies[] = {
        {"nothing", ""},
        {"plain text", "# Notes\n\nsome text"},
        {"block last", "# H\n:::secret[a]\nuser: me\npassword: pw\n:::"},
        {"block then text", ":::secret[a]\nk: v\n:::\ntail"},
        {"two blocks", ":::secret[a]\nk: v\n:::\n\n:::secret[b]\nx: y\n:::"},
        {"sealed with another key", "x\n" + sealed_elsewhere},
        {"fenced sample", "```\n:::secret[f]\nk: v\n:::\n```"},
        {"block ending in a blank line", ":::secret[a]\nk: v\n\n:::"},
    };
    for (const auto& b : bodies) {
        // Eight bodies with three endings each give 24 combinations, so a block at the very end is
        // tried both with and without a line break after it.
        for (const char* ending : {"", "\n", "\n\n"}) {
            const std::string body = b.text + ending;
            SCOPED_TRACE(std::string(b.name) + " + " + std::to_string(std::string_view(ending).size()) + " breaks");
            auto stored = encrypt_secret_blocks(body, kKey);
            ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
            EXPECT_EQ(final_breaks(*stored), final_breaks(body)) << *stored;
            EXPECT_EQ(decrypt_secret_blocks(*stored, kKey), body);
            // A second pass must find the blocks already sealed. Sealing them again would change
            // the stored text on each save and wrap ciphertext in ciphertext.
            EXPECT_EQ(*encrypt_secret_blocks(*stored, kKey), *stored);
            // A key that opens nothing leaves the stored form as it is, its ending too.
            EXPECT_EQ(decrypt_secret_blocks(*stored, kThirdKey), *stored);
        }
    }
}

TEST(SecretEncrypt, SealedAndFencedStayAsWritten) {
    // Two blocks of the same shape, one real and one inside a code fence. Only the real one is
    // sealed; the sample must come out character for character, and a second pass must change
    // neither.
    const std::string body = ":::secret[a]\nk: v\n:::\n```\n:::secret[f]\nk: v\n:::\n```";
    auto once = encrypt_secret_blocks(body, kKey);
    ASSERT_TRUE(once.has_value());
    EXPECT_TRUE(once->ends_with("```\n:::secret[f]\nk: v\n:::\n```"));
    auto twice = encrypt_secret_blocks(*once, kKey);
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(*twice, *once);
    EXPECT_EQ(decrypt_secret_blocks(*once, kKey), body);
}

// An empty block still gets a sealed line, holding empty text. Opening it puts an empty line
// there, so two lines come back as three and the round trip isn't exact for this shape.
TEST(SecretEncrypt, EmptyBlock) {
    auto enc = encrypt_secret_blocks(":::secret[e]\n:::", kKey);
    ASSERT_TRUE(enc.has_value());
    const auto lines = split(*enc);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(open_inner(lines[1], kKey), "");
    EXPECT_EQ(decrypt_secret_blocks(*enc, kKey), ":::secret[e]\n\n:::");
}

TEST(SecretEncrypt, UnclosedBlockStaysPlain) {
    // With no ":::" after the opening nothing is sealed, but the blank lines directly after the
    // opening are dropped while the later one between k and m stays. Redaction can't rely on a
    // closer either and masks through to the end.
    const std::string body = "x\n:::secret[u]\n\n\nk: v\n\nm: w";
    auto enc = encrypt_secret_blocks(body, kKey);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(*enc, "x\n:::secret[u]\nk: v\n\nm: w");
    EXPECT_TRUE(parse_secret_blocks(body).empty());
    EXPECT_EQ(list_secret_labels(body), std::vector<std::string>{"u"});
    EXPECT_EQ(redact_secret_blocks(body), "x\n:::secret[u]\n[REDACTED]");
}

// Filled by capture, which is a plain function and can't carry state of its own.
std::vector<std::string> g_warnings;
// Copies both views into one string, as they need not outlive the call. The bar between target and
// message lets one prefix check cover both.
void capture(base::log::Level level, std::string_view target, std::string_view message) {
    if (level == base::log::Level::Warn) g_warnings.push_back(std::string(target) + "|" + std::string(message));
}

TEST(SecretDecrypt, UnopenableBlocksKeepTheirCiphertext) {
    // Block s is sealed with kKey here. Block bad already has the enc:v1: form, so encryption
    // passes it by with its unusable payload. Decryption then fails once for each, which accounts
    // for the two warnings expected below.
    auto enc = encrypt_secret_blocks("a\n:::secret[s]\nk: v\n:::\n:::secret[bad]\nenc:v1:@@@\n:::", kKey);
    ASSERT_TRUE(enc.has_value());
    g_warnings.clear();
    base::log::set_capture(&capture);
    const std::string wrong = decrypt_secret_blocks(*enc, kOtherKey);
    // The hook comes off before the first check, so a failed ASSERT that leaves the test early
    // can't leave it installed for later tests.
    base::log::set_capture(nullptr);
    EXPECT_EQ(wrong, *enc);
    ASSERT_EQ(g_warnings.size(), 2u);
    EXPECT_TRUE(
        g_warnings[0].starts_with("nuvrel_lib::pages::secret|[secret] block decrypt failed, preserving ciphertext: "))
        << g_warnings[0];
    // The warning may say why a block stayed sealed but must not carry what it holds.
    EXPECT_EQ(g_warnings[0].find("k: v"), std::string::npos);

    // Saving under the wrong key must not seal the old ciphertext a second time, or the right key
    // would no longer open the block in one step.
    auto again = encrypt_secret_blocks(wrong, kOtherKey);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *enc);
    // New fields can't be merged into a block whose present ones are unreadable, so the edit is
    // refused and nothing is overwritten.
    auto up = upsert_secret_block(wrong, "s", std::vector<SecretField>{{"k", base::SecretString("new")}}, {}, false);
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error(), SecretBlockErrorKind::Sealed);
}

TEST(SecretEncrypt, BadKeyIsCryptoError) {
    // Five bytes is not a usable key length. The failure has to come back as an error value of
    // kind Crypto from both the block form and the full-body form.
    const std::array<std::uint8_t, 5> short_key{};
    auto enc = encrypt_secret_blocks(":::secret[a]\nk: v\n:::", short_key);
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().kind(), PageErrorKind::Crypto);
    auto full = encrypt_full_body("x", short_key);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind(), PageErrorKind::Crypto);
    // Bodies without blocks need no key.
    auto plain = encrypt_secret_blocks("no blocks\n", short_key);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, "no blocks\n");
}

TEST(FullBody, RoundTripAndErrors) {
    // The CR LF and the final line feed are part of the sealed text and must come back unchanged.
    const std::string body = "line one\r\nsecret: xyz\n";
    auto enc = encrypt_full_body(body, kKey);
    ASSERT_TRUE(enc.has_value());
    EXPECT_TRUE(is_encrypted_value(*enc));
    // Blanks and a line break around the sealed text are ignored, in line with is_encrypted_value.
    auto dec = decrypt_full_body("  " + *enc + "\n", kKey);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, body);

    // Text that was never sealed and text sealed with another key fail with the same kind. Just
    // the first has a message fixed in full; for the second the prefix is checked.
    auto plain = decrypt_full_body("hello", kKey);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().kind(), PageErrorKind::Crypto);
    EXPECT_EQ(plain.error().to_string(), "crypto error: content is not full-body encrypted");
    auto wrong = decrypt_full_body(*enc, kOtherKey);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind(), PageErrorKind::Crypto);
    EXPECT_TRUE(wrong.error().to_string().starts_with("crypto error: ")) << wrong.error().to_string();
}

// ---- redaction ----

TEST(SecretRedact, Cases) {
    // Redaction is broader than encryption: it also masks a fenced sample and a block whose label
    // never closes, because hiding too much costs less than showing a secret. One final line feed
    // is dropped, so "plain\n" gives "plain" and "a\n\n" gives "a\n". A CR goes only when a line
    // feed follows, so "b\rc" stays whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\n:::secret[x]\nk: v\nw\n:::\nb", "a\n:::secret[x]\n[REDACTED]\n:::\nb"},
        {"```\n:::secret[x]\nk: v\n:::\n```", "```\n:::secret[x]\n[REDACTED]\n:::\n```"},
        {":::secret[bad\nk: v\n  :::  \nz", ":::secret[bad\n[REDACTED]\n  :::  \nz"},
        {":::secret[x]\r\nk: v\r\n", ":::secret[x]\n[REDACTED]"},
        {"plain\n", "plain"},
        // Bodies without a secret block: each line as it is, CRs before a line feed dropped.
        {"", ""},
        {"\n", ""},
        {"a\n\n", "a\n"},
        {"a\r\nb\rc\r\n\r\n", "a\nb\rc\n"},
        {"```\n:::\n```\n:::secret\n", "```\n:::\n```\n:::secret"},
        {"  :::secret[\n", "  :::secret[\n[REDACTED]"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(redact_secret_blocks(in), want) << in;
}

TEST(SecretRedact, ABodyThatRedactsToItselfIsItsRedactionLessTheLastLineFeed) {
    // A true answer is a promise and is checked against the real redaction below. A false one
    // merely means the redaction has to be computed: "x\rz" gets false, although the test above
    // shows a CR inside a line surviving.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"\n", true},
        {"a\n\n", true},
        {"no final line feed", true},
        {"::: secret[x]\n:::secret\n:::secre[\n", true},
        {"a\r\nb\n", false},
        {"x\rz", false},
        {":::secret[x]\nk: v\n:::\n", false},
        {"```\n:::secret[x]\n```\n", false},
    };
    for (const auto& [body, itself] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(redacts_to_itself(body), itself);
        if (itself)
            EXPECT_EQ(redact_secret_blocks(body), body.ends_with('\n') ? body.substr(0, body.size() - 1) : body);
    }
}

// ---- single-block edits ----

std::vector<SecretField> F(std::initializer_list<std::pair<const char*, const char*>> kv) {
    std::vector<SecretField> out;
    for (auto& [k, v] : kv) out.push_back({k, base::SecretString(v)});
    return out;
}

TEST(SecretUpsert, CreatesBlocks) {
    struct Case {
        std::string body;
        std::string want;
    };
    // A new block goes to the end, one blank line after the text, or straight to the start of an
    // empty body. The result ends in a line break just when the body did, and a single one:
    // "notes\n\n" ends with one after the block. The second field has an empty value and so leaves
    // no line.
    const std::vector<Case> cases = {
        {"notes", "notes\n\n:::secret[L]\nk: v\n:::"},
        {"notes\n", "notes\n\n:::secret[L]\nk: v\n:::\n"},
        {"notes\n\n", "notes\n\n:::secret[L]\nk: v\n:::\n"},
        {"", ":::secret[L]\nk: v\n:::"},
    };
    for (const auto& c : cases) {
        auto r = upsert_secret_block(c.body, "L", F({{"k", "v"}, {"empty", ""}}), {}, true);
        ASSERT_TRUE(r.has_value()) << c.body;
        EXPECT_EQ(r->body, c.want) << c.body;
        EXPECT_FALSE(r->now_empty);
    }
    // Without the create flag a missing label is an error, so a mistyped name can't quietly add a
    // block.
    auto missing = upsert_secret_block("notes", "L", F({{"k", "v"}}), {}, false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), SecretBlockErrorKind::BlockNotFound);
}

// Appending after an unclosed code fence would put the block inside the fence: stored in
// clear and never found again.
TEST(SecretUpsert, ClosesAnOpenFenceBeforeANewBlock) {
    struct Case {
        std::string body;
        std::string want;
    };
    // The added closer repeats the opener's character and length, "~~~~" for "~~~~", since a
    // shorter one would not close it; the info word "sh" is not repeated. The third body shows
    // that a fence with no content is closed too.
    const std::vector<Case> cases = {
        {"```sh\necho hi", "```sh\necho hi\n```\n\n:::secret[L]\nk: v\n:::"},
        {"~~~~\ncode\n", "~~~~\ncode\n~~~~\n\n:::secret[L]\nk: v\n:::\n"},
        {"```\n", "```\n```\n\n:::secret[L]\nk: v\n:::\n"},
    };
    for (const auto& c : cases) {
        auto r = upsert_secret_block(c.body, "L", F({{"k", "v"}}), {}, true);
        ASSERT_TRUE(r.has_value()) << c.body;
        EXPECT_EQ(r->body, c.want) << c.body;
        // Reading the block back shows it lies outside the fence, which the text comparison alone
        // wouldn't prove.
        EXPECT_EQ(parse_secret_blocks(r->body).size(), 1u) << c.body;
    }
}

TEST(SecretUpsert, EscapedLabelReadsBack) {
    // The label is we]ird\label and is written as we\]ird\\label. Without the escapes the parser
    // would end it at the first bracket and give the block another name.
    const std::string label = "we]ird\\label";
    auto r = upsert_secret_block("", label, F({{"k", "v"}}), {}, true);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->body.starts_with(":::secret[we\\]ird\\\\label]\n"));
    EXPECT_EQ(list_secret_labels(r->body), std::vector<std::string>{label});
}

TEST(SecretUpsert, EditsInPlace) {
    // The block holds "user" twice. Setting it to an empty value removes only the first line, so
    // "user: b" stays; a new key such as url goes after the last line, and the comment line keeps
    // its place.
    const std::string body = "top\n:::secret[s]\nuser: a\n# note\nuser: b\npass: p\n:::\nend\n";
    auto r = upsert_secret_block(body, "s", F({{"user", ""}, {"pass", "q"}, {"url", "https://x"}}), {}, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "top\n:::secret[s]\n# note\nuser: b\npass: q\nurl: https://x\n:::\nend\n");

    // Removal by name, unlike an empty value, takes out both "user" lines.
    const std::vector<std::string> del = {"user"};
    auto d = upsert_secret_block(body, "s", {}, del, false);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->body, "top\n:::secret[s]\n# note\npass: p\n:::\nend\n");

    // The blank line before the closer belongs to the block and stays where it was.
    auto blank_last = upsert_secret_block(":::secret[s]\nk: v\n\n:::", "s", F({{"k", "w"}}), {}, false);
    ASSERT_TRUE(blank_last.has_value());
    EXPECT_EQ(blank_last->body, ":::secret[s]\nk: w\n\n:::");

    // Losing its last field doesn't remove the block, and now_empty stays false because the two
    // block lines still count as content.
    auto all = upsert_secret_block(":::secret[s]\nk: v\n:::", "s", F({{"k", ""}}), {}, false);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->body, ":::secret[s]\n:::");
    EXPECT_FALSE(all->now_empty);
}

// The removals come after the pairs, so a name both set and removed ends up gone; on a new
// block the removals play no part.
TEST(SecretUpsert, FieldsSetAndRemovedTogether) {
    struct Case {
        std::string body;
        std::vector<SecretField> fields;
        std::vector<std::string> remove;
        bool create;
        std::string want;
    };
    const std::string block = ":::secret[s]\nk: old\nu: a\n:::\n";
    // In the row with "k: a" and "k: b", the pair changes the first line and the removal then
    // takes both. The "```" row passes because that key is gone again before the block is
    // complete.
    const std::vector<Case> cases = {
        {block, F({{"k", "1"}}), {"k"}, false, ":::secret[s]\nu: a\n:::\n"},
        {block, F({{"new", "1"}}), {"new"}, false, block},
        {block, F({{"k", "1"}, {"u", "b"}}), {"k"}, false, ":::secret[s]\nu: b\n:::\n"},
        {block, F({{"k", "1"}, {"u", "b"}}), {"k", "u"}, false, ":::secret[s]\n:::\n"},
        {block, F({{"k", ""}}), {"k"}, false, ":::secret[s]\nu: a\n:::\n"},
        {block, F({{"k", "1"}}), {"u"}, false, ":::secret[s]\nk: 1\n:::\n"},
        {":::secret[s]\nk: a\nk: b\n:::", F({{"k", "1"}}), {"k"}, false, ":::secret[s]\n:::"},
        {block, F({{"```", "x"}}), {"```"}, false, block},
        {"", F({{"k", "1"}}), {"k"}, true, ":::secret[s]\nk: 1\n:::"},
    };
    for (const auto& c : cases) {
        auto r = upsert_secret_block(c.body, "s", c.fields, c.remove, c.create);
        // The message reads the first field, so each row needs at least one.
        ASSERT_TRUE(r.has_value()) << c.body << " / " << c.fields.front().key;
        EXPECT_EQ(r->body, c.want) << c.body << " / " << c.fields.front().key;
    }
    // A key that would move the block's end is still refused when it is not removed again.
    const std::vector<std::string> other = {"k"};
    auto moved = upsert_secret_block(block, "s", F({{"```", "x"}}), other, false);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), SecretBlockErrorKind::InvalidInput);
}

// An edit in place keeps what follows the block byte for byte, the final line breaks too.
TEST(SecretUpsert, EditInPlaceKeepsTheBodysEnding) {
    for (const std::string ending : {"", "\n", "\n\n", "\n\n\n"}) {
        // With nothing after the block, the closing ":::" is the last text and the final breaks
        // follow it directly. With "\nend" they belong to the text behind it. Creating a block, by
        // contrast, cuts two final breaks down to one.
        for (const std::string after : {"", "\nend"}) {
            const std::string body = ":::secret[s]\nk: v\n:::" + after + ending;
            auto r = upsert_secret_block(body, "s", F({{"k", "w"}}), {}, false);
            ASSERT_TRUE(r.has_value()) << body;
            EXPECT_EQ(r->body, ":::secret[s]\nk: w\n:::" + after + ending) << body;
        }
    }
}

TEST(SecretUpsert, RefusesControlCharacters) {
    // A line break inside a value would start a line of its own in the block and could read as
    // another field or as the closing ":::". The explicit length of 3 keeps the NUL in the last
    // value, as a bare literal would end there.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"k", "a\nb"}, {"k", "a\rb"}, {"k", "a\u0085b"}, {"k\x7f", "v"}, {"k", std::string("a\0b", 3)}};
    for (const auto& [k, v] : bad) {
        std::vector<SecretField> f{{k, base::SecretString(v)}};
        auto r = upsert_secret_block("", "L", f, {}, true);
        ASSERT_FALSE(r.has_value()) << k << v;
        EXPECT_EQ(r.error(), SecretBlockErrorKind::InvalidInput);
    }
    // The label is checked as well as keys and values, while a tab in a value is allowed.
    EXPECT_EQ(upsert_secret_block("", "L\x01", F({{"k", "v"}}), {}, true).error(), SecretBlockErrorKind::InvalidInput);
    EXPECT_TRUE(upsert_secret_block("", "L", F({{"k", "a\tb"}}), {}, true).has_value());
}

// A key that reads as a fence delimiter would push the block's end past its ":::" and leave
// the fields in clear on disk.
TEST(SecretUpsert, RefusesKeysThatMoveTheBlockEnd) {
    // The line would read "```: x", which opens a code fence, so the ":::" after it would be fence
    // content. Both ways of writing a field are tried: an edit of an existing block and the
    // creation of a new one with a tilde key.
    auto r = upsert_secret_block(":::secret[s]\nk: v\n:::\n", "s", F({{"```", "x"}}), {}, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SecretBlockErrorKind::InvalidInput);
    auto c = upsert_secret_block("", "n", F({{"~~~", "x"}}), {}, true);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), SecretBlockErrorKind::InvalidInput);
}

// Headings and blank lines alone count as empty. A secret block is content even without fields, so
// a page that holds just an empty block is not taken for an empty one.
TEST(SecretBody, EffectivelyEmpty) {
    EXPECT_TRUE(body_is_effectively_empty(""));
    EXPECT_TRUE(body_is_effectively_empty("# Title\n\n  \n## sub"));
    EXPECT_FALSE(body_is_effectively_empty("# Title\ntext"));
    EXPECT_FALSE(body_is_effectively_empty(":::secret[a]\n:::"));
    EXPECT_FALSE(body_is_effectively_empty("```\n:::secret[a]\n```"));
}

TEST(SearchDocumentTest, FromPage) {
    Page page;
    page.meta.id = "id-1";
    page.meta.title = "T";
    page.meta.folder = "work";
    page.meta.tags = {"x", "y"};
    page.path = "work/t.md";
    // The two labels are joined with a blank, like the tags, and are indexed although the fields
    // are not.
    page.content = "hello\n:::secret[a]\nk: v\n:::\nmid\n:::secret[b]\n:::\nbye";
    const auto doc = build_search_document(page);
    EXPECT_EQ(doc.page_id, "id-1");
    EXPECT_EQ(doc.title, "T");
    EXPECT_EQ(doc.tags, "x y");
    EXPECT_EQ(doc.folder, "work");
    EXPECT_EQ(doc.path, "work/t.md");
    EXPECT_EQ(doc.secret_labels, "a b");
    EXPECT_TRUE(doc.has_secrets);
    EXPECT_EQ(doc.content, "hello\nmid\nbye");

    // The flag alone decides: the content still holds readable text and blocks, yet none of it,
    // nor the labels, reaches the document. The tags are kept.
    page.meta.encrypted = true;
    const auto enc = build_search_document(page);
    EXPECT_EQ(enc.content, "");
    EXPECT_EQ(enc.secret_labels, "");
    EXPECT_FALSE(enc.has_secrets);
    EXPECT_EQ(enc.tags, "x y");
}

}  // namespace
}  // namespace nuvrel::pages
