/*
 * Checks how page text, YAML front matter between two --- markers followed by a body, is read into
 * a PageMeta and a body, and how both are written back. Most tests build a small page from the
 * shared head below, change one thing and compare the result or the exact error text. Rendering
 * tests start from a PageMeta holding the same values and usually parse the output again, so the
 * writer is held to what the reader accepts. The last test pushes randomly damaged pages through
 * the same read, write, read path. JSON output and the display texts of PageError are covered as
 * well.
 */
#include <gtest/gtest.h>

#include <string>

#include "pages/page.hpp"

using namespace nuvrel::pages;

namespace {

const std::string kHead = "id: p1\ntitle: T\ncreated_at: 2024-05-01T09:30:00Z\nupdated_at: 2024-05-01T09:30:00Z\n";

// A non-empty extra must end with a line feed, otherwise the closing --- would join its last line
// and no longer start one.
std::string page_with(const std::string& extra, const std::string& body = "Body\n") {
    return "---\n" + kHead + extra + "---\n" + body;
}

// Mirrors kHead field by field. The parsed date is dereferenced unchecked, which holds because the
// literal is a valid RFC 3339 time.
PageMeta base_meta() {
    PageMeta m;
    m.id = "p1";
    m.title = "T";
    m.created_at = *UtcDateTime::parse_rfc3339("2024-05-01T09:30:00Z");
    m.updated_at = m.created_at;
    return m;
}

}  // namespace

TEST(ParsePageText, StructuralChecksAndTheirTexts) {
    struct Case {
        std::string text;
        std::string error;  // display text; empty when the page must read
    } cases[] = {
        {"\n \t" + page_with(""), ""},
        {"\xEF\xBB\xBF" + page_with(""), "invalid frontmatter: missing opening ---"},
        {"# just markdown\n", "invalid frontmatter: missing opening ---"},
        {"---\n" + kHead + "no closing line\n", "invalid frontmatter: missing closing ---"},
        {"------\n", "invalid frontmatter: missing closing ---"},
        {"---\n---\nbody", "YAML error: EOF while parsing a value"},
        {"---\n# only a comment\n---\nbody", "YAML error: EOF while parsing a value"},
        {page_with("x: \x0C\n"), "invalid frontmatter: frontmatter contains invalid control characters"},
        {page_with("x: \x7F\n"), "invalid frontmatter: frontmatter contains invalid control characters"},
        {page_with("x: \xC2\x85\n"), "invalid frontmatter: frontmatter contains invalid control characters"},
        {page_with("x: \"a\tb\"\r\n"), ""},
        {"---\n- a\n- b\n---\n", "YAML error: invalid type: sequence, expected struct PageMeta at line 2 column 1"},
    };
    for (const auto& c : cases) {
        auto r = parse_page_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << " -> " << r.error().to_string();
        } else {
            // ASSERT ends the test here, because error() may only be read from a failed result.
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().to_string(), c.error) << c.text;
        }
    }
}

TEST(ParsePageText, FrontMatterSizeLimitIsInclusive) {
    const std::string start = "\n" + kHead + "pad: ";
    // Builds front matter of exactly n bytes, counted from the line feed after the opening dashes
    // up to, but not including, the one before the closing dashes. The fixed start takes 88 bytes,
    // so n = 65536 adds 65448 letters; an n below 88 would wrap the unsigned subtraction.
    const auto with_size = [&](std::size_t n) {
        std::string fm = start + std::string(n - start.size(), 'x');
        return "---" + fm + "\n---\n";
    };
    EXPECT_TRUE(parse_page_text(with_size(65536)));
    auto big = parse_page_text(with_size(65537));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), PageErrorKind::InvalidFrontmatter);
    EXPECT_EQ(big.error().to_string(), "invalid frontmatter: frontmatter too large (65537 bytes, max 65536)");
}

TEST(ParsePageText, WhereTheFrontMatterAndBodyBeginAndEnd) {
    // The opening marker is just three dashes, so a key may follow on the same line.
    auto inline_key = parse_page_text(
        "---id: p1\ntitle: T\ncreated_at: 2024-05-01T09:30:00Z\n"
        "updated_at: 2024-05-01T09:30:00Z\n---\nB");
    ASSERT_TRUE(inline_key) << inline_key.error().to_string();
    EXPECT_EQ(inline_key->meta.id, "p1");

    // A line that merely starts with --- also closes the front matter, and whatever follows the
    // dashes on it becomes the start of the body.
    auto tail = parse_page_text("---\n" + kHead + "--- rest of line\nnext");
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->body, " rest of line\nnext");

    // Line feeds at the start of the body are dropped, both the one ending the marker line and the
    // blank lines after it. Those at the end stay.
    auto blank = parse_page_text(page_with("", "\n\n\nText\n\n"));
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->body, "Text\n\n");

    // Only line feeds are dropped at the start of the body, so the carriage return after the
    // closing dashes stops that and the first CRLF survives. In the metadata the carriage return
    // does not become part of a value.
    auto crlf = parse_page_text(
        "---\r\nid: p1\r\ntitle: T\r\ncreated_at: 2024-05-01T09:30:00Z\r\n"
        "updated_at: 2024-05-01T09:30:00Z\r\n---\r\nLine\r\n");
    ASSERT_TRUE(crlf) << crlf.error().to_string();
    EXPECT_EQ(crlf->body, "\r\nLine\r\n");
    EXPECT_EQ(crlf->meta.title, "T");
}

// Booleans are true and false in varying case; yes and a quoted 'true' count as strings. A bare
// "tags:" is null and reads, whereas a single word is not turned into a list. 18446744073709551616
// is 2^64, one more than u64 can hold. The second created_at is reported as a duplicate even
// though its value is no date either. Unknown keys are accepted with nested values, but an alias
// is refused even below one.
TEST(ParsePageText, ValuesAndTheirErrors) {
    struct Case {
        std::string extra;
        std::string error_part;  // empty: reads
    } cases[] = {
        {"pinned: yes\n", "pinned: invalid type: string \"yes\", expected a boolean"},
        {"pinned: 'true'\n", "pinned: invalid type"},
        {"pinned: TRUE\narchived: False\n", ""},
        {"tags: solo\n", "tags: invalid type: string \"solo\", expected a sequence"},
        {"tags:\n", ""},
        {"ttl_hours: -5\n", "invalid value: integer `-5`, expected u64"},
        {"ttl_hours: 1.5\n", "invalid type: floating point `1.5`, expected u64"},
        {"ttl_hours: 18446744073709551616\n", "expected u64"},
        {"created_at: yesterday\n", "duplicate field `created_at`"},
        {"title: again\n", "duplicate field `title` at line 6 column 1"},
        {"valid_from: 2024-13-01T00:00:00Z\n", "valid_from: invalid date-time"},
        {"other: &a [1]\nmore: *a\n", "aliases are not allowed in front matter"},
        {"custom_meta: [a]\n", "custom_meta: invalid type: sequence, expected a map"},
        {"title2: {a: [1, {b: c}]}\nunknown: ~\n", ""},
        {"x: [unclosed\n", "YAML error: "},
    };
    for (const auto& c : cases) {
        auto r = parse_page_text(page_with(c.extra));
        if (c.error_part.empty()) {
            EXPECT_TRUE(r) << c.extra << " -> " << r.error().to_string();
        } else {
            ASSERT_FALSE(r) << c.extra;
            EXPECT_EQ(r.error().kind(), PageErrorKind::Yaml) << c.extra;
            // Matches only a part of the message, so rows can leave out the position or the
            // parser's own wording.
            EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos) << r.error().to_string();
        }
    }
    for (const char* missing : {"id", "title", "created_at", "updated_at"}) {
        std::string fm = kHead;
        const auto at = fm.find(std::string(missing) + ":");
        // Erases from the key through its line feed, leaving no blank line. For id, at is 0 and
        // the line feed is at 6, so 7 characters go.
        fm.erase(at, fm.find('\n', at) - at + 1);
        auto r = parse_page_text("---\n" + fm + "---\n");
        ASSERT_FALSE(r) << missing;
        EXPECT_EQ(r.error().to_string(), std::string("YAML error: missing field `") + missing + "`");
    }
}

TEST(ParsePageText, NestingDeeperThan128IsRefused) {
    // Gives depth - 1 nested lists, since the mapping around them counts as one level. nested(128)
    // is 127 lists plus the mapping and just fits; nested(129) reaches 129 levels.
    const auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth - 1), '[') +
               std::string(static_cast<std::size_t>(depth - 1), ']');
    };
    // The document mapping is the first level.
    EXPECT_TRUE(parse_page_text(page_with("deep: " + nested(128) + "\n")));
    auto r = parse_page_text(page_with("deep: " + nested(129) + "\n"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("recursion limit exceeded"), std::string::npos);
}

// Uses one flow mapping with mixed quoting to show that the target field decides how a scalar is
// read: 0x10 stays text as a title but becomes 16 as ttl_hours. Plain null, ~ or nothing leaves an
// optional field unset, while a quoted "~" is text.
TEST(ParsePageText, ReadsEveryKeyInAnyStyle) {
    auto r = parse_page_text(
        "---\n"
        "{reviewed: false, id: 123, title: 0x10, \"created_at\": '2024-05-01T12:00:00+02:00',\n"
        " updated_at: 2024-05-01T09:30:00.5Z, pinned: true, tags: [a, 'b c'], folder: x/y,\n"
        " encrypted: false, auto_encrypted: true, agent_ns: \"~\", memory_type: null, ttl_hours: 0x10,\n"
        " custom_meta: {k: 1, k: 2, e: ''}, written_by_client: c, written_by_name: ~, memory_kind: semantic,\n"
        " valid_from: 2024-01-01T00:00:00Z, valid_until: , superseded_by: s, verified_on: 2024-02-02T00:00:00-00:30}\n"
        "---\nbody");
    ASSERT_TRUE(r) << r.error().to_string();
    const PageMeta& m = r->meta;
    EXPECT_EQ(m.id, "123");
    EXPECT_EQ(m.title, "0x10");
    // Times are converted to UTC, so 12:00 at +02:00 becomes 10:00Z. Below, midnight at -00:30
    // becomes 00:30Z.
    EXPECT_EQ(m.created_at.to_rfc3339(), "2024-05-01T10:00:00Z");
    EXPECT_EQ(m.updated_at.to_rfc3339(), "2024-05-01T09:30:00.500Z");
    EXPECT_TRUE(m.pinned);
    EXPECT_EQ(m.tags, (std::vector<std::string>{"a", "b c"}));
    EXPECT_EQ(m.folder, "x/y");
    EXPECT_TRUE(m.auto_encrypted);
    EXPECT_EQ(m.agent_ns, "~");
    EXPECT_FALSE(m.memory_type);
    EXPECT_EQ(m.ttl_hours, 16u);
    ASSERT_TRUE(m.custom_meta);
    // A repeated key inside custom_meta is allowed and the last value wins, unlike a repeated key
    // of the page itself.
    EXPECT_EQ(m.custom_meta->at("k"), "2");
    EXPECT_EQ(m.custom_meta->at("e"), "");
    EXPECT_FALSE(m.written_by_name);
    EXPECT_FALSE(m.valid_until);
    EXPECT_EQ(m.verified_on->to_rfc3339(), "2024-02-02T00:30:00Z");
    EXPECT_EQ(m.reviewed, false);

    auto block = parse_page_text(page_with("tags:\n  - a\n  - b c\n"));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->meta.tags, m.tags);
}

// Unset optional fields and an empty tag list are left out, while false flags and an empty folder
// are written. The JSON form follows the same choice and order of keys.
TEST(RenderPageText, MinimalPageHasEightKeyLines) {
    auto text = render_page_text(base_meta(), "Body\n");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "---\nid: p1\ntitle: T\ncreated_at: 2024-05-01T09:30:00Z\nupdated_at: 2024-05-01T09:30:00Z\n"
              "pinned: false\narchived: false\nfolder: ''\nencrypted: false\n---\nBody\n");
    auto json = page_meta_json(base_meta());
    ASSERT_TRUE(json);
    EXPECT_EQ(*json,
              R"({"id":"p1","title":"T","created_at":"2024-05-01T09:30:00Z","updated_at":"2024-05-01T09:30:00Z",)"
              R"("pinned":false,"archived":false,"folder":"","encrypted":false})");
}

// Each title gets the plainest style that reads back as the same string. Quotes appear where plain
// text would turn into a boolean, null, number or YAML syntax: "a: b" needs them, "a:b" does not.
// Multi-line text uses a block whose sign records the final line feeds: |- for none, | for one, |+
// for more. Control characters, a leading space before a line break, or nothing but line feeds
// force double quotes with escapes.
TEST(RenderPageText, TextRules) {
    struct Case {
        std::string title;
        std::string line;  // what follows "title: "
    } cases[] = {
        {"plain words", "plain words\n"},
        {"", "''\n"},
        {"true", "'true'\n"},
        {"False", "'False'\n"},
        {"yes", "yes\n"},
        {"~", "'~'\n"},
        {"Null", "'Null'\n"},
        {"0123", "'0123'\n"},
        {"-0123", "'-0123'\n"},
        {"42", "'42'\n"},
        {"+7", "'+7'\n"},
        {"0x1F", "'0x1F'\n"},
        {"0o17", "'0o17'\n"},
        {"0b101", "'0b101'\n"},
        {"1.5", "'1.5'\n"},
        {".5", "'.5'\n"},
        {"1e5", "'1e5'\n"},
        {"-.inf", "'-.inf'\n"},
        {".NaN", "'.NaN'\n"},
        {"1.2.3", "1.2.3\n"},
        {"a: b", "'a: b'\n"},
        {"a:b", "a:b\n"},
        {"ends:", "'ends:'\n"},
        {"#x", "'#x'\n"},
        {"a #x", "'a #x'\n"},
        {"a#x", "a#x\n"},
        {"- item", "'- item'\n"},
        {"-item", "-item\n"},
        {"[x]", "'[x]'\n"},
        {"it's", "it's\n"},
        {"'quoted'", "'''quoted'''\n"},
        {"@home", "'@home'\n"},
        {" lead", "' lead'\n"},
        {"trail ", "'trail '\n"},
        {"--- dashes", "'--- dashes'\n"},
        {"Crème brûlée 中文", "Crème brûlée 中文\n"},
        {"tab\there", "\"tab\\there\"\n"},
        {"bell\x07", "\"bell\\a\"\n"},
        {"bom\xEF\xBB\xBF", "\"bom\\uFEFF\"\n"},
        {"two\nlines", "|-\n  two\n  lines\n"},
        {"one\n", "|\n  one\n"},
        {"keep\n\n", "|+\n  keep\n\n"},
        {"a\n\nb", "|-\n  a\n\n  b\n"},
        {"\nlead break", "|-\n\n  lead break\n"},
        {" indented\nsecond", "\" indented\\nsecond\"\n"},
        {"\n\n", "\"\\n\\n\"\n"},
        {"cr\r\nlf", "\"cr\\r\\nlf\"\n"},
        {std::string(300, 'w'), std::string(300, 'w') + "\n"},
    };
    for (const auto& c : cases) {
        PageMeta m = base_meta();
        m.title = c.title;
        auto text = render_page_text(m, "");
        ASSERT_TRUE(text);
        // Including the next key pins where the title ends, so a surplus or lost line feed fails
        // the search.
        const std::string want = "title: " + c.line + "created_at:";
        EXPECT_NE(text->find(want), std::string::npos) << "title " << c.title << "\n" << *text;
        auto back = parse_page_text(*text);
        ASSERT_TRUE(back) << *text << back.error().to_string();
        EXPECT_EQ(back->meta.title, c.title) << *text;
    }
}

// Picks values that are easily lost: strings that look like other types, the largest u64, an empty
// but set memory_type, a 1500-character map key and times down to a single nanosecond.
TEST(RenderPageText, FullMetadataRoundTrips) {
    PageMeta m = base_meta();
    m.pinned = true;
    m.tags = {"a", "true", "x y", "two\nlines"};
    m.folder = "ai/memory";
    m.encrypted = true;
    m.auto_encrypted = true;
    m.agent_ns = "ns";
    m.memory_type = "";
    m.ttl_hours = 18446744073709551615u;
    m.custom_meta = std::map<std::string, std::string>{
        {"k", "v"}, {"a: b", "0123"}, {"multi", "x\ny\n"}, {std::string(1500, 'k'), "long key"}};
    m.written_by_client = "c1";
    m.written_by_name = "Name";
    m.memory_kind = "episodic";
    m.valid_from = UtcDateTime::from_unix(1'700'000'000, 123'456'000);
    m.valid_until = UtcDateTime::from_unix(1'700'000'001, 1);
    m.superseded_by = "ends with breaks\n\n";  // the last text key: its line feeds must survive
    m.reviewed = false;
    auto text = render_page_text(m, "\nbody");
    ASSERT_TRUE(text);
    auto back = parse_page_text(*text);
    ASSERT_TRUE(back) << *text << back.error().to_string();
    EXPECT_EQ(back->meta, m) << *text;
    // The body was given as "\nbody". Its leading line feed does not come back, because the reader
    // drops those.
    EXPECT_EQ(back->body, "body");

    // A map that is set but empty has to stay distinct from an unset one, so it is written as {}
    // instead of being left out.
    m.custom_meta = std::map<std::string, std::string>{};
    m.reviewed.reset();
    m.superseded_by = "one line\n";
    text = render_page_text(m, "");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\ncustom_meta: {}\n"), std::string::npos);
    back = parse_page_text(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(back->meta, m) << *text;
}

TEST(RenderPageText, TextThatIsNotUtf8IsRefused) {
    PageMeta m = base_meta();
    // The byte 0xFF cannot occur in UTF-8. The writer returns an error instead of replacing it.
    m.title = "bad \xFF";
    auto r = render_page_text(m, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid frontmatter: YAML serialization failed: text is not valid UTF-8");
}

TEST(PageError, DisplayTexts) {
    EXPECT_EQ(PageError::page_not_found("a/b.md").to_string(), "page not found: a/b.md");
    EXPECT_EQ(PageError::vault_not_open().to_string(), "vault not open");
    EXPECT_EQ(PageError::io(nuvrel::base::IoError::from_errno(2)).to_string(),
              "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(PageError::trash("x").to_string(), "trash error: x");
    EXPECT_EQ(PageError::crypto("x").to_string(), "crypto error: x");
    EXPECT_EQ(PageError::folder_exists("x").to_string(), "folder already exists: x");
    EXPECT_EQ(PageError::invalid_folder_name("x").to_string(), "invalid folder name: x");
    EXPECT_EQ(PageError::cannot_modify_default_folder().to_string(), "cannot modify default folder");
    EXPECT_EQ(PageError::folder_not_found("x").to_string(), "folder not found: x");
    EXPECT_EQ(PageError::invalid_media("x").to_string(), "invalid media: x");
    EXPECT_EQ(PageError::secret_block("x").to_string(), "secret block error: x");
}

TEST(PageJson, NonUtf8TextGivesTheWritersMessage) {
    Page p{base_meta(), "bad \xFF", "a.md"};
    auto j = page_to_json(p);
    ASSERT_FALSE(j);
    EXPECT_NE(j.error().find("UTF-8"), std::string::npos) << j.error();
}

// Damaged files: whatever reads must write back to a file that reads the same.
TEST(ParsePageText, MutatedFilesReadSafelyAndRoundTrip) {
    PageMeta m = base_meta();
    m.tags = {"a", "two\nlines"};
    m.custom_meta = std::map<std::string, std::string>{{"k", "v: w"}, {"é", "'q'"}};
    m.ttl_hours = 7;
    m.reviewed = true;
    const std::string original = *render_page_text(m, "body\n");
    // Mostly characters with a meaning in YAML, plus lone bytes of multi-byte UTF-8 sequences, so
    // that edits can also produce invalid text.
    const char alphabet[] = "-:'\"\n\t #[]{}|>&*!~0123456789abcdefxyz\x80\xC3\xA9\r\\,?";
    // Xorshift generator with a fixed start value, so each run makes the same edits and a failure
    // can be repeated. The state must not be zero, as it would then stay zero.
    std::uint64_t state = 88172645463325252u;
    const auto rnd = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int read_ok = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text = original;
        // Makes one to four edits per page, each replacing, inserting or deleting one byte. The
        // page is far longer than four bytes, so text.size() cannot reach zero in the modulo
        // below.
        for (int k = 0, n = 1 + static_cast<int>(rnd() % 4); k < n; ++k) {
            const std::size_t at = rnd() % text.size();
            // Subtracting 1 keeps the string's terminating null byte out of the choice.
            const char c = alphabet[rnd() % (sizeof alphabet - 1)];
            switch (rnd() % 3) {
                case 0:
                    text[at] = c;
                    break;
                case 1:
                    text.insert(at, 1, c);
                    break;
                default:
                    text.erase(at, 1);
                    break;
            }
        }
        auto r = parse_page_text(text);
        if (!r) continue;
        ++read_ok;
        auto again = render_page_text(r->meta, r->body);
        if (!again) continue;  // text that is not UTF-8 is refused by the writer
        auto back = parse_page_text(*again);
        ASSERT_TRUE(back) << text << "\n=>\n" << *again << "\n" << back.error().to_string();
        EXPECT_EQ(back->meta, r->meta) << *again;
        // Bodies can be compared exactly here, because r->body has already lost its leading line
        // feeds in the first read.
        EXPECT_EQ(back->body, r->body);
    }
    // Guards against a loop that proves nothing: if nearly all the pages were refused, the
    // round-trip checks above would hardly run.
    EXPECT_GT(read_ok, 100);
}
