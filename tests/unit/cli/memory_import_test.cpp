// Other tools' exports read into memories: the five sources over small fixture files, judged by
// the exact bulk-write array they give, and the rules of each reader case by case.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "cli/memory_commands.hpp"
#include "memory/import.hpp"

namespace nuvrel::cli {
namespace {

namespace fs = std::filesystem;
using memory::ImportedMemory;
using memory::ImportSource;

// These tests feed exported texts to the import readers and compare the resulting records and
// bulk-write inputs with exact values. Text goes through import_memories to become ImportedMemory
// records, build_memory_inputs turns those into inputs, and memory_inputs_to_json gives the JSON
// compared with the fixture. Reader rules are checked on the records themselves, while duplicate
// dropping and title numbering show only after the build step. The fixture folder is found through
// NUVREL_SOURCE_DIR, so the working directory of the run does not matter.
const fs::path kDir = fs::path(NUVREL_SOURCE_DIR) / "tests/fixtures/memory_import";

// A refused read is reported without ending the test, and the caller gets an empty vector. Callers
// that index the result therefore assert its size first, or rely on the text being readable.
std::vector<ImportedMemory> read_all(ImportSource source, std::string_view text, std::string_view name = "f") {
    auto got = memory::import_memories(source, text, name);
    EXPECT_TRUE(got) << (got ? "" : got.error());
    return got ? *got : std::vector<ImportedMemory>{};
}

TEST(MemoryImport, FiveSourcesGiveTheGoldenBulkArray) {
    const std::pair<ImportSource, const char*> files[] = {{ImportSource::Mem0, "mem0.json"},
                                                          {ImportSource::Letta, "letta.json"},
                                                          {ImportSource::Zep, "zep.json"},
                                                          {ImportSource::ClaudeMd, "CLAUDE.md"},
                                                          {ImportSource::CursorRules, "errors.mdc"}};
    // The sources share one vector because build_memory_inputs drops duplicates and numbers titles
    // over the whole list it is given. Changing the order of the files changes the array that
    // expected.json must hold.
    std::vector<ImportedMemory> records;
    for (const auto& [source, name] : files) {
        auto text = base::read_file(kDir / name);
        ASSERT_TRUE(text) << name;
        for (auto& r : read_all(source, *text, name)) records.push_back(std::move(r));
    }
    auto golden = base::read_file(kDir / "expected.json");
    ASSERT_TRUE(golden);
    // The comparison is on text, so the two-space indent, the member order and the final newline
    // of expected.json count as much as its values.
    EXPECT_EQ(memory_inputs_to_json(memory::build_memory_inputs(records)).dump(2) + "\n", *golden);
}

TEST(MemoryImport, JsonShapesAndRefusals) {
    struct Case {
        std::string text;
        std::string error;  // empty: read, giving `count` records
        std::size_t count = 0;
    };
    // In the first row "results" holds a string, so the search goes on to the array under
    // "memories". In the long array only the first element survives: its numeric "text" is passed
    // over for "content", while the blank content, the unknown key and the elements that are
    // neither objects nor strings give nothing. An empty array is a successful read of zero
    // records.
    const Case cases[] = {
        {R"({"results": "x", "memories": [{"memory": "a"}]})", "", 1},
        {R"({"records": [{"memory": "a"}]})", "JSON object has no array of records under a known key"},
        {"42", "JSON is neither an array nor an object"},
        {R"("text")", "JSON is neither an array nor an object"},
        {R"([{"text": 1, "content": "c"}, {"content": " \n"}, {"other": "x"}, null, [], true])", "", 1},
        {R"(["", "  "])", "", 2},  // string elements are not tested for blankness
        {R"({"items": []})", "", 0},
    };
    for (const auto& c : cases) {
        auto got = memory::import_memories(ImportSource::Zep, c.text, "f");
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(got->size(), c.count) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), c.error);
        }
    }
    auto broken = memory::import_memories(ImportSource::Mem0, "{\"a\": ", "f");
    ASSERT_FALSE(broken);
    // Only the prefix and the line number are checked, which leaves the rest of the wording to the
    // JSON parser.
    EXPECT_TRUE(broken.error().starts_with("not JSON: ")) << broken.error();
    EXPECT_NE(broken.error().find("line 1"), std::string::npos) << broken.error();

    // A blank string element still makes a record, so its title has to come from the fallback word
    // while its content stays empty.
    auto blank = read_all(ImportSource::Letta, R"([""])");
    ASSERT_EQ(blank.size(), 1u);
    EXPECT_EQ(blank[0].title, "memory");
    EXPECT_EQ(blank[0].content, "");
    EXPECT_EQ(blank[0].tags, (std::vector<std::string>{"imported", "letta"}));
    EXPECT_EQ(blank[0].created, std::nullopt);
}

TEST(MemoryImport, CreatedTimes) {
    const auto noon = base::UtcDateTime::from_unix(1'714'564'800);  // 2024-05-01T12:00:00Z
    struct Case {
        std::string record;
        std::optional<base::UtcDateTime> want;
    };
    // Whole numbers are taken as seconds or milliseconds by size: 1714564800000 is divided by 1000
    // and gives 1714564800, as number or as string. With an offset, 05:00 at -07:00 is 12:00 UTC.
    // A blank string in created_at stops timestamp from being used, but the number 5 there does
    // not. Fractions, unparsable words and values out of range leave the time unset and keep the
    // record.
    const Case cases[] = {
        {R"({"memory": "m", "created_at": "1714564800"})", noon},
        {R"({"memory": "m", "created_at": "1714564800000"})", noon},
        {R"({"memory": "m", "created_at": 1714564800000})", noon},
        {R"({"memory": "m", "created_at": "2024-05-01T05:00:00-07:00"})", noon},
        {R"({"memory": "m", "created_at": "2024-05-01 12:00:00z"})", noon},
        {R"({"memory": "m", "created_at": 1714564800.5})", std::nullopt},
        {R"({"memory": "m", "createdAt": "yesterday"})", std::nullopt},
        {R"({"memory": "m", "createdAt": "yesterday", "created_at": 1714564800})", noon},
        {R"({"memory": "m", "created_at": "  ", "timestamp": "1714564800"})", std::nullopt},
        {R"({"memory": "m", "created_at": 5, "timestamp": "+1714564800"})", noon},
        {R"({"memory": "m", "created_at": "99999999999999999999"})", std::nullopt},
        {R"({"memory": "m", "created_at": "-99999999999"})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read_all(ImportSource::Mem0, "[" + c.record + "]");
        ASSERT_EQ(got.size(), 1u) << c.record;
        EXPECT_EQ(got[0].created, c.want) << c.record;
    }
    // The created time reaches the input twice: as text in custom_meta, written with +00:00 and
    // not Z, and as the start of validity.
    auto in =
        memory::build_memory_inputs(read_all(ImportSource::Mem0, R"([{"memory": "m", "created_at": 1714564800}])"));
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].custom_meta->at("imported_created"), "2024-05-01T12:00:00+00:00");
    EXPECT_EQ(in[0].valid_from, noon);
}

TEST(MemoryImport, TitlesOfJsonMemories) {
    struct Case {
        std::string text, title;
    };
    // Seventy characters are cut to 60 plus an ellipsis, while exactly 60 stay whole. The accented
    // row has 62 characters in 63 bytes and keeps the accented letter and 59 more; a cut by bytes
    // would keep one fewer. A line of bare heading marks is still the first line that is not
    // blank, so "###" leads to the fallback title and not to "after".
    const std::string seventy(70, 'x');
    const Case cases[] = {
        {"## Setup steps\nbody", "Setup steps"},
        {"\n  \n  first line  \nsecond", "first line"},
        {"###\nafter", "memory"},
        {seventy + "\nmore", std::string(60, 'x') + "\u2026"},
        {std::string(60, 'y'), std::string(60, 'y')},
        {"\u00e9" + std::string(61, 'e'), "\u00e9" + std::string(59, 'e') + "\u2026"},  // characters, not bytes
        {"\r\n#title\r\n", "title"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(memory::imported_memory_from_text(c.text, ImportSource::Mem0, std::nullopt, {}).title, c.title)
            << c.text;
}

TEST(MemoryImport, ClaudeMdSections) {
    // A heading needs its marks at the start of the line, so the indented one stays in the body of
    // the first section. That section is kept for its body although its title is empty, whereas
    // "Empty" has a title but no body and gives no record.
    auto got = read_all(ImportSource::ClaudeMd, "## \nbody\n  ## indented\n## Empty\n\n## Last\nx", "rules.v2.md");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].title, "");
    EXPECT_EQ(got[0].content, "body\n  ## indented");
    EXPECT_EQ(got[1].title, "Last");
    EXPECT_EQ(got[1].custom_meta,
              (std::vector<std::pair<std::string, std::string>>{{"source", "claude-md"}, {"file", "rules.v2.md"}}));
    // Text before any heading takes its title from the file name, or from "notes" when there is no
    // name. The leading dot of ".claude" does not start an extension, so that name stays whole.
    auto unnamed = read_all(ImportSource::ClaudeMd, "preamble", "");
    ASSERT_EQ(unnamed.size(), 1u);
    EXPECT_EQ(unnamed[0].title, "notes \u2014 overview");
    EXPECT_EQ(read_all(ImportSource::ClaudeMd, ".hidden\n", ".claude")[0].title, ".claude \u2014 overview");
}

TEST(MemoryImport, CursorRules) {
    const std::string lf = "---\ndescription: 'Rule'\nglobs: \"*.ts\"\nalwaysApply: true\n---\nBody\n";
    std::string crlf;
    // Each line feed becomes a carriage return and line feed, giving the same rule file with
    // Windows line ends.
    for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    struct Case {
        std::string text, name;
        std::optional<std::string> title, content;  // none: no record
    };
    // Front matter is recognised only with plain line feeds, a closing marker and at least one
    // line between the markers; otherwise the markers stay in the content and the title comes from
    // the file name. That is why the CRLF row expects its whole text back, less the final two
    // characters. An empty description also falls back to the file name, and front matter with no
    // body after it gives no record.
    const Case cases[] = {
        {lf, "a.mdc", "Rule", "Body"},
        {crlf, "a.mdc", "a", crlf.substr(0, crlf.size() - 2)},
        {"---\ndescription: x\n---\n", "b.mdc", std::nullopt, std::nullopt},
        {"---\n---\nbody", "c.mdc", "c", "---\n---\nbody"},
        {"---\nno closing\n", "d.mdc", "d", "---\nno closing"},
        {"plain", "", "cursor-rules", "plain"},
        {"---\ndescription:\n---\nx", "e.mdc", "e", "x"},
    };
    for (const auto& c : cases) {
        auto got = read_all(ImportSource::CursorRules, c.text, c.name);
        if (!c.content) {
            EXPECT_TRUE(got.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.text;
        EXPECT_EQ(got[0].title, *c.title) << c.text;
        EXPECT_EQ(got[0].content, *c.content) << c.text;
    }
    // The description is absent here because it became the title. The globs value loses its
    // quotes, and alwaysApply is carried as text.
    EXPECT_EQ(read_all(ImportSource::CursorRules, lf, "a.mdc")[0].custom_meta,
              (std::vector<std::pair<std::string, std::string>>{
                  {"source", "cursor-rules"}, {"file", "a.mdc"}, {"globs", "*.ts"}, {"alwaysApply", "true"}}));
}

TEST(MemoryImport, DuplicatesDroppedTitlesNumbered) {
    std::vector<ImportedMemory> records;
    // The second "one" equals the first in title and content, so it is dropped and uses up no
    // number: "three" becomes "Notes (3)", not "Notes (4)".
    for (const char* content : {"one", "two", "one", "three"})
        records.push_back(
            memory::imported_memory_from_text(std::string("Notes\n") + content, ImportSource::Zep, std::nullopt, {}));
    // This record's own title already looks numbered. It is the first with that exact title, so it
    // is passed on unchanged.
    records.push_back(memory::imported_memory_from_text("Notes (2)", ImportSource::Zep, std::nullopt, {}));
    std::vector<std::string> titles;
    for (const auto& in : memory::build_memory_inputs(records)) titles.push_back(in.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Notes", "Notes (2)", "Notes (3)", "Notes (2)"}));
}

TEST(MemoryImport, SourceNames) {
    // Matching ignores case, and several spellings lead to one source.
    const std::pair<const char*, ImportSource> names[] = {
        {"mem0", ImportSource::Mem0},
        {"MemGPT", ImportSource::Letta},
        {"letta", ImportSource::Letta},
        {"ZEP", ImportSource::Zep},
        {"Claude.MD", ImportSource::ClaudeMd},
        {"claude", ImportSource::ClaudeMd},
        {"claude-md", ImportSource::ClaudeMd},
        {"cursor", ImportSource::CursorRules},
        {"CursorRules", ImportSource::CursorRules},
        {"cursor-rules", ImportSource::CursorRules},
    };
    for (const auto& [name, source] : names) {
        auto got = parse_import_source(name);
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(*got, source) << name;
    }
    // The message shows the name in lower case, as it was compared. A space does not stand in for
    // the hyphen, so "claude md" is refused.
    EXPECT_EQ(parse_import_source("FOO").error(),
              "unknown source 'foo'; one of mem0, letta, zep, claude-md, cursor-rules");
    EXPECT_FALSE(parse_import_source("claude md"));
}

}  // namespace
}  // namespace nuvrel::cli
