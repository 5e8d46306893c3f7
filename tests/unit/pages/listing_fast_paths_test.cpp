// The listing's quick paths against their references: the flat front-matter reader against
// libyaml, the byte scan for control characters against decoding, the early-stopping preview
// against the whole-body walk, and the parallel listing against the one-page-at-a-time one.
// Inputs: the page fixtures, the page and secret-block fuzz corpora, front matter our writer
// makes from awkward values, and many random edits of all of these.
#include <gtest/gtest.h>

#include <random>

#include "pages/front_matter.hpp"
#include "pages/listing.hpp"
#include "pages/page_json.hpp"
#include "pages/yaml.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace nuvrel::pages;
namespace fs = std::filesystem;
using nuvrel::testing::slurp;
using nuvrel::testing::spit;
using nuvrel::testing::TempDir;

namespace {

// Reads only the files directly in each folder. A missing folder makes directory_iterator throw,
// so a moved corpus fails the tests instead of quietly shrinking them. The order of files is the
// file system's, and mutations() draws one random stream across all bases, so another machine may
// give the same file other edits.
std::vector<std::string> corpus_files() {
    const fs::path src(NUVREL_SOURCE_DIR);
    std::vector<std::string> out;
    for (const char* dir : {"tests/fixtures/pages", "tests/fuzz/front_matter", "tests/fuzz/secret_blocks",
                            "tests/fuzz/credential_blocks", "tests/fuzz/share_package"})
        for (const auto& e : fs::directory_iterator(src / dir))
            if (e.is_regular_file()) out.push_back(slurp(e.path()));
    return out;
}

// Ordinary text beside values that unquoted YAML would take for another type, for structure or for
// a comment, and values with line breaks, control characters or odd spaces. generated_pages()
// picks fields by index, so an entry inserted in the middle changes which fields the later values
// meet.
const std::vector<std::string> kAwkward = {
    "plain",     "two words",  "true",        "False",
    "0123",      "-5",         "1e5",         ".inf",
    "0x1F",      "~",          "null",        "",
    " lead",     "trail ",     "a: b",        "a:b",
    "ends:",     "#x",         "a #x",        "a#x",
    "it's",      "'quoted'",   "\"double\"",  "back\\s",
    "- dash",    "-",          "? q",         "@at",
    "`tick",     "%pct",       "!bang",       "&amp",
    "*star",     "|pipe",      ">gt",         "[list]",
    "{map}",     "a, b",       "x [y] {z}",   "two\nlines",
    "one\n",     "keep\n\n",   "\nlead",      "tab\there",
    "cr\rhere",  "bell\a",     "del\x7F",     "nel\u0085x",
    "ls\u2028x", "bom\uFEFFx", "nbsp\u00A0x", "Crème brûlée 中文 😀",
    "---",       "...",        "--- x",       "a  b",
    "  ",        "'",          "''",          "x'",
    "\\n",
};

// Puts each awkward value through the real writer. Different divisors of the index switch the
// fields on and off, so that they meet in many combinations. Hand-written front matter follows,
// and the results are whole page texts.
std::vector<std::string> generated_pages() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kAwkward.size(); ++i) {
        const std::string& v = kAwkward[i];
        PageMeta m;
        // Odd indexes use the value itself as id, even ones a regular id, so awkward titles also
        // occur beside a plain id. The last digit is i % 10, so indexes 0 and 10 share an id.
        m.id = i % 2 ? v : "4b2c1a6e-0000-4000-8000-00000000000" + std::to_string(i % 10);
        m.title = v;
        m.created_at = UtcDateTime::from_unix(1'700'000'000 + static_cast<std::int64_t>(i), 5);
        m.updated_at = UtcDateTime::from_unix(1'700'100'000 - static_cast<std::int64_t>(i));
        m.pinned = i % 3 == 0;
        m.tags = {v, "plain", kAwkward[(i + 7) % kAwkward.size()]};
        if (i % 4 == 0) m.tags.clear();
        m.folder = i % 5 ? v : "";
        m.encrypted = i % 11 == 0;
        m.auto_encrypted = i % 13 == 0;
        if (i % 2) m.agent_ns = v;
        if (i % 3) m.memory_type = kAwkward[(i + 3) % kAwkward.size()];
        if (i % 4 == 1) m.ttl_hours = i * 1000;
        if (i % 6 == 2) m.custom_meta = std::map<std::string, std::string>{};
        if (i % 6 == 3) m.custom_meta = std::map<std::string, std::string>{{v, "x"}, {"k", v}};
        if (i % 7 == 1) m.valid_from = m.created_at;
        // Index 2 sets true and index 7 sets false, so a false that is present is covered as well
        // as a field left alone.
        if (i % 5 == 2) m.reviewed = i % 2 == 0;
        auto text = render_page_text(m, "# Body\n\ntext " + v + "\n");
        // A value the writer refuses yields no page and is skipped, so there can be fewer
        // generated pages than values.
        if (text) out.push_back(*text);
    }
    // Hand-made layouts our writer never produces.
    const std::string head = "---\nid: a\ntitle: t\ncreated_at: 2024-01-01T00:00:00Z\nupdated_at: 2024-01-02T00:00:00Z";
    // Each tail is joined directly to the updated_at value, which is why the tails bring their own
    // line end. With "\r\nfolder: x" the updated_at line therefore ends in a carriage return. The
    // empty tail is the ordinary baseline.
    for (const char* tail : {"",
                             "\ntags: []",
                             "\ntags:\n- a\n- b",
                             "\ntags:\n  - a",
                             "\ntags:\n-  a",
                             "\ntags:\n- a\n  b",
                             "\ntags: [a, b]",
                             "\ntags:",
                             "\ntags:\n",
                             "\ntags:\n\n- a",
                             "\npinned: yes",
                             "\npinned: TRUE",
                             "\npinned:  true",
                             "\npinned : true",
                             "\npinned:true",
                             "\npinned: true # c",
                             "\n# comment",
                             "\npinned: ~",
                             "\nttl_hours: 0x10",
                             "\nttl_hours: -1",
                             "\nttl_hours: 1.5",
                             "\nttl_hours: '5'",
                             "\ncustom_meta: {}",
                             "\ncustom_meta:\n  a: b",
                             "\ncustom_meta: {a: b}",
                             "\nfolder: ''",
                             "\nfolder: 'a''b'",
                             "\nfolder: 'a\n  b'",
                             "\nfolder: \"x\\ty\"",
                             "\nfolder: |\n  a\n",
                             "\nfolder: x\n  y",
                             "\nfolder: &a x",
                             "\nid: dup",
                             "\nunknown: [1, {2: 3}]",
                             "\nunknown:\n- x",
                             "\nUpper: x",
                             "\n? id\n: x",
                             "\r\nfolder: x",
                             "\nfolder: x\r",
                             "\n\tfolder: x",
                             "\n%YAML 1.1",
                             "\n...",
                             "\n--- "})
        out.push_back(head + tail + "\n---\nbody\n");
    out.push_back("---\n---\n");
    out.push_back("--- id: a\n---\n");
    out.push_back("---id: a\n---\n");
    return out;
}

// Random edits with YAML's meaningful pieces, from a fixed seed.
std::vector<std::string> mutations(const std::vector<std::string>& bases, std::size_t per_base) {
    // YAML indicators, line starts that open lists or repeat a key, and bytes that break UTF-8,
    // such as a lone \xC2 or \xFF. No piece may be empty, because the overwrite below takes its
    // first byte.
    static const std::vector<std::string> pieces = {" ",
                                                    "  ",
                                                    "\t",
                                                    "\n",
                                                    "\n  ",
                                                    "\n- ",
                                                    "#",
                                                    ": ",
                                                    ":",
                                                    "'",
                                                    "''",
                                                    "\"",
                                                    "-",
                                                    "- ",
                                                    "[",
                                                    "]",
                                                    "{",
                                                    "}",
                                                    "|",
                                                    ">",
                                                    "&a ",
                                                    "*a",
                                                    "!",
                                                    "%",
                                                    "?",
                                                    "\r",
                                                    "~",
                                                    "null",
                                                    "true",
                                                    "...",
                                                    "---",
                                                    "é",
                                                    "\x01",
                                                    "\x7F",
                                                    "\xC2",
                                                    "\xC2\x85",
                                                    "\xE2\x80\xA8",
                                                    "\xEF\xBB\xBF",
                                                    "\xFF",
                                                    "\\",
                                                    "0x",
                                                    "1.5",
                                                    "tags:",
                                                    "\ntags:\n- x",
                                                    "\ncustom_meta:\n  k: v",
                                                    "\nid: x",
                                                    "_",
                                                    "a"};
    // The standard fixes what mt19937 gives for a seed, and plain % avoids the library's
    // distributions, whose results may differ between implementations. Equal bases in equal order
    // thus get equal edits. Adding or removing a base changes the edits of those after it.
    std::mt19937 rng(6060);
    std::vector<std::string> out;
    for (const std::string& base : bases) {
        const std::size_t limit = std::min<std::size_t>(base.size(), 400);  // the front matter lies up front
        for (std::size_t n = 0; n < per_base; ++n) {
            std::string s = base;
            const int edits = 1 + static_cast<int>(rng() % 3);
            // An erase can take the last bytes of a text, and an empty base gives a limit of 0.
            // Stopping on an empty text keeps the remainder in the next line from dividing by
            // zero.
            for (int e = 0; e < edits && !s.empty(); ++e) {
                const std::size_t at = rng() % std::min(s.size(), limit);
                switch (rng() % 3) {
                    case 0:
                        s.insert(at, pieces[rng() % pieces.size()]);
                        break;
                    case 1:
                        // Removes one to four bytes, or fewer where the text ends first. It counts
                        // bytes, so it can cut a multi-byte character in half.
                        s.erase(at, 1 + rng() % 4);
                        break;
                    default:
                        // Overwrites one byte and keeps the length. Only the first byte of the
                        // piece is used, so "é" puts in a lone lead byte \xC3.
                        s[at] = pieces[rng() % pieces.size()][0];
                        break;
                }
            }
            out.push_back(std::move(s));
        }
    }
    return out;
}

// The untouched bases come first, then 150 edited copies of each in base order, which makes 151
// texts per base. Each call builds everything again with a newly seeded generator.
std::vector<std::string> all_inputs() {
    std::vector<std::string> bases = corpus_files();
    for (auto& g : generated_pages()) bases.push_back(std::move(g));
    std::vector<std::string> out = bases;
    for (auto& m : mutations(bases, 150)) out.push_back(std::move(m));
    return out;
}

// Compares kind, text, the plain flag and the children by position, so equal children in another
// order count as a difference. The size check must precede the loop, which indexes b with a's
// count.
bool same_tree(const yaml::Node& a, const yaml::Node& b) {
    if (a.kind != b.kind || a.value != b.value || a.plain != b.plain || a.items.size() != b.items.size()) return false;
    for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same_tree(a.items[i], b.items[i])) return false;
    return true;
}

// Puts success and failure into one comparable string. Both readers must therefore refuse a page
// with the same error text, or accept it with the same JSON.
std::string shown(const PageResult<PageMeta>& r) {
    if (!r) return "error: " + r.error().to_string();
    return *page_meta_json(*r);
}

}  // namespace

// The quick reader may decline a document, and that is no failure. When it gives a tree, libyaml
// must accept the text and give the same one. The reverse is not demanded, so declining more texts
// does not break this test while over 100 still take the quick path.
TEST(ListingFastPaths, FlatReaderGivesLibyamlsTreeOrDeclines) {
    // The counts guard against an empty proof: a quick reader that declined everything would pass
    // each comparison in the loop.
    std::size_t flat = 0, declined = 0;
    for (const std::string& text : all_inputs()) {
        auto split = front_matter::split_page_text(text);
        if (!split) continue;
        for (const bool know : {true, false})
            ASSERT_EQ(shown(front_matter::read_meta(split->yaml, know)),
                      shown(front_matter::read_meta_reference(split->yaml, know)))
                << split->yaml;
        const auto quick = yaml::parse_flat_document(split->yaml);
        if (!quick) {
            ++declined;
            continue;
        }
        ++flat;
        const auto full = yaml::parse_document(split->yaml);
        // This check has to be fatal, since the next line dereferences the tree.
        ASSERT_TRUE(full.has_value()) << "flat reader took what libyaml refuses: " << split->yaml;
        EXPECT_TRUE(same_tree(*quick, *full)) << split->yaml;
    }
    // Both sides of the fork were walked.
    EXPECT_GT(flat, 100u);
    EXPECT_GT(declined, 100u);
}

// Tries every string of one or two bytes, then random longer ones, then the page texts. The pairs
// cover all two-byte UTF-8 characters and also broken ones, such as a lead byte followed by a
// control character.
TEST(ListingFastPaths, ControlScanEqualsDecoding) {
    std::string s;
    for (int a = 0; a < 256; ++a) {
        s.assign(1, static_cast<char>(a));
        ASSERT_EQ(front_matter::has_invalid_control(s), front_matter::has_invalid_control_reference(s)) << a;
        for (int b = 0; b < 256; ++b) {
            // The list form keeps zero bytes as content, where assigning from a character pointer
            // would end the string at the first one.
            s.assign({static_cast<char>(a), static_cast<char>(b)});
            ASSERT_EQ(front_matter::has_invalid_control(s), front_matter::has_invalid_control_reference(s))
                << a << " " << b;
        }
    }
    // Longer runs mixing lead bytes, continuations and controls.
    static constexpr unsigned char bytes[] = {0x00, 0x09, 0x0A, 0x0D, 0x1F, 0x20, 'a',  0x7F, 0x80, 0x85, 0x9F, 0xA0,
                                              0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE2, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};
    std::mt19937 rng(60);
    for (int n = 0; n < 200000; ++n) {
        s.clear();
        // Lengths run from 1 to 8. The elements are one byte wide, so sizeof gives their number,
        // 23.
        for (std::size_t k = 1 + rng() % 8; k > 0; --k) s.push_back(static_cast<char>(bytes[rng() % sizeof bytes]));
        ASSERT_EQ(front_matter::has_invalid_control(s), front_matter::has_invalid_control_reference(s));
    }
    for (const std::string& text : all_inputs())
        ASSERT_EQ(front_matter::has_invalid_control(text), front_matter::has_invalid_control_reference(text));
}

TEST(ListingFastPaths, PreviewEqualsTheWholeBodyWalk) {
    std::vector<std::string> bodies;
    for (const std::string& text : all_inputs()) {
        // The whole page text also serves as a body, so front matter lines and texts that do not
        // split still reach both previews.
        bodies.push_back(text);
        if (auto split = front_matter::split_page_text(text)) bodies.emplace_back(split->body);
    }
    // Block openings in good, malformed and indented form, closers, fences, several kinds of blank
    // line and sealed values. Two of the 150-byte lines pass the preview's 200-byte limit, and the
    // 182-byte line has a two-byte character in its middle that can fall on the cut.
    static const std::vector<std::string> lines = {"text",
                                                   "",
                                                   "   ",
                                                   ":::secret[Login]",
                                                   ":::secret[bad",
                                                   ":::",
                                                   "  :::  ",
                                                   "```",
                                                   "~~~",
                                                   "````md",
                                                   "enc:v1:QQ",
                                                   "\t spaced \t",
                                                   "\u00A0nbsp\u00A0",
                                                   "\u3000",
                                                   "# Head",
                                                   "- item",
                                                   "\r",
                                                   "x\r",
                                                   std::string(150, 'x'),
                                                   std::string(90, 'y') + "é" + std::string(90, 'z'),
                                                   "password: enc:v1:QUJD",
                                                   "\u2028",
                                                   ":::secret[]",
                                                   " :::secret[A] "};
    std::mt19937 rng(600);
    for (int n = 0; n < 20000; ++n) {
        std::string b;
        // One body in four uses CRLF throughout. Fragments that end in their own carriage return
        // then give two in a row.
        const char* eol = rng() % 4 == 0 ? "\r\n" : "\n";
        for (std::size_t k = rng() % 30; k > 0; --k) {
            b += lines[rng() % lines.size()];
            b += eol;
        }
        if (rng() % 2) b += lines[rng() % lines.size()];  // no final line end
        bodies.push_back(std::move(b));
    }
    for (const std::string& b : bodies) ASSERT_EQ(page_preview(b), page_preview_reference(b)) << b;
}

TEST(ListingFastPaths, ListingEqualsTheReference) {
    TempDir tmp;
    const fs::path v = tmp / "vault";
    std::size_t n = 0;
    const auto inputs = all_inputs();
    // A step of 7 still takes edited copies of each base, because each has 150 in a row. Input 0
    // goes to personal/deep, 7 and 14 to general, 21 to personal/deep again, and the counter keeps
    // the names apart.
    for (std::size_t i = 0; i < inputs.size(); i += 7)
        spit(v / (i % 3 ? "general" : "personal/deep") / ("p" + std::to_string(n++) + ".md"), inputs[i]);
    // Many pages with equal times, so the stable order shows, in one folder and across folders
    // nested at several depths (read by several threads in any order, placed in the walk's).
    for (int k = 0; k < 600; ++k)
        spit(v /
                 (k < 300 ? fs::path("shared")
                          : fs::path("tree") / ("a" + std::to_string(k % 5)) / ("b" + std::to_string(k % 7)) /
                                (k % 2 ? "c" : "")) /
                 ("s" + std::to_string(k) + ".md"),
             "---\nid: s" + std::to_string(k) + "\ntitle: same\ncreated_at: 2024-01-01T00:00:00Z\n" +
                 "updated_at: 2024-01-0" + std::to_string(1 + k % 3) +
                 "T00:00:00Z\npinned: " + (k % 17 ? "false" : "true") + "\n---\nline " + std::to_string(k) + "\n");
    const auto fast = list_vault_pages(v);
    const auto reference = list_vault_pages_reference(v);
    // The 600 pages above account for at most 600 entries, so a larger number shows that pages
    // from the other inputs were listed too.
    EXPECT_GT(fast.size(), 600u);
    // The loop below indexes both lists with one count, so a difference in size must end the test
    // here.
    ASSERT_EQ(fast.size(), reference.size());
    for (std::size_t i = 0; i < fast.size(); ++i) EXPECT_EQ(fast[i], reference[i]) << reference[i].path;
    // The reply written entry by entry on the reading threads, against the listing written whole.
    EXPECT_EQ(list_vault_pages_json(v), page_list_json(reference));
    EXPECT_EQ(list_vault_pages_unkept(v), reference);
    EXPECT_EQ(list_vault_pages_json_unkept(v), page_list_json(reference));
}
