#include "transfer/import.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "base/json_text.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::transfer {

void PrintTo(const ImportItem& i, std::ostream* os) {
    *os << "{" << i.title << " | " << i.folder << " |";
    for (const auto& f : i.fields) *os << " " << f.key << "=" << f.value;
    *os << " | " << i.notes << "}";
}

namespace {

using Mappings = std::optional<std::vector<CsvColumnMapping>>;

ImportItem item(std::string title, std::string folder, std::vector<ImportField> fields, std::string notes = "") {
    return {std::move(title), std::move(folder), std::move(fields), std::move(notes)};
}

struct Case {
    const char* name;
    ImportFormat format;
    std::string text;
    Mappings maps;
    Items want;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> c = {
        {"lastpass_row",
         ImportFormat::LastPass,
         "url,username,password,totp,extra,name,grouping,fav\n"
         "u1,me,pw1,,,Bank,Finance\\Cards,0\n",
         {},
         {item("Bank", "finance-cards", {{"URL", "u1"}, {"Username", "me"}, {"Password", "pw1"}})}},
        {"lastpass_secure_note_and_empty_row",
         ImportFormat::LastPass,
         "url,username,password,totp,extra,name,grouping\n"
         "http://sn,,,,\"line one\nline \"\"two\"\"\",Note,\n"
         "http://sn,,,,,Empty,\n",
         {},
         {item("Note", "imported", {}, "line one\nline \"two\"")}},
        {"lastpass_capital_name_header",
         ImportFormat::LastPass,
         "Name,password\nBank,pw\n",
         {},
         {item("Untitled", "imported", {{"Password", "pw"}})}},
        {"lastpass_short_row_and_later_header_wins",
         ImportFormat::LastPass,
         "name,password,password\r\nA,first,second\r\nB,only\r\n",
         {},
         {item("A", "imported", {{"Password", "second"}})}},
        {"onepassword_empty_title_and_no_folder",
         ImportFormat::OnePassword,
         "Title,Website,URL,Username,Password,Notes\n,x,u1,me,pw,\nMail,,,,,hi\n",
         {},
         {item("", "imported", {{"URL", "u1"}, {"Username", "me"}, {"Password", "pw"}}),
          item("Mail", "imported", {}, "hi")}},
        {"onepassword_without_title_column",
         ImportFormat::OnePassword,
         "Password\npw\n",
         {},
         {item("Untitled", "imported", {{"Password", "pw"}})}},
        {"roboform_login_and_folders",
         ImportFormat::RoboForm,
         "Name,Url,MatchUrl,Login,Pwd,Note,Folder\nA,u1,,me,pw,,\nB,,,you,,,Personal/Email\n",
         {},
         {item("A", "imported", {{"URL", "u1"}, {"Login", "me"}, {"Password", "pw"}}),
          item("B", "personal-email", {{"Login", "you"}})}},
        {"generic_detected_roles",
         ImportFormat::GenericCsv,
         "Site,User,Pass,Extra,Category\nu1,me,pw,hi,Work/Mail\n",
         {},
         {item("Untitled", "work-mail", {{"URL", "u1"}, {"Username", "me"}, {"Password", "pw"}}, "hi")}},
        {"generic_first_title_wins_and_extra_cells",
         ImportFormat::GenericCsv,
         "name,title,PIN\n,Second,1234,extra\nOnly title,,\n",
         {},
         {item("Second", "imported", {{"PIN", "1234"}})}},
        {"generic_notes_only_and_two_passwords",
         ImportFormat::GenericCsv,
         "notes,pwd,pass\nn,,\n,a,b\n",
         {},
         {item("Untitled", "imported", {}, "n"), item("Untitled", "imported", {{"Password", "a"}, {"Password", "b"}})}},
        {"generic_mappings",
         ImportFormat::GenericCsv,
         "a,b,c,d\nT,x,y,z\n",
         std::vector<CsvColumnMapping>{{"A", "title"}, {"Code", "Title"}, {"gone", "skip"}},
         {item("T", "imported", {{"Code", "x"}, {"d", "z"}})}},
        {"generic_mapping_then_detection",
         ImportFormat::GenericCsv,
         "a,url,Grouping\nT,u1,Home\n",
         std::vector<CsvColumnMapping>{{"A", "title"}},
         {item("T", "home", {{"URL", "u1"}})}},
        {"empty_file", ImportFormat::LastPass, "", {}, {}},
        {"header_only_and_empty", ImportFormat::GenericCsv, "\xEF\xBB\xBFname,password\n", {}, {}},
        {"own_json",
         ImportFormat::NuvrelJson,
         R"([{"page":"Mail","folder":"Work","label":"a","fields":{"user":"me"}},
             {"page":"Mail","folder":"work","fields":{"pass":"pw","pin":7}},
             {"page":"Bank","value":"site: u1\r\n\nnote\n :x"}])",
         {},
         {item("Bank", "imported", {{"site", "u1"}, {"Value", "note"}, {"Value", ":x"}}),
          item("Mail", "work", {{"user", "me"}, {"pass", "pw"}, {"pin", ""}})}},
        {"own_json_odd_elements",
         ImportFormat::NuvrelJson,
         R"([3, {"page":"", "fields":{"k":"1","k":"2","j":"3"}}])",
         {},
         {item("", "imported", {{"k", "2"}, {"j", "3"}}), item("Untitled", "imported", {})}},
        {"keepass",
         ImportFormat::KeePass,
         "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
         "<KeePassFile><Meta><Name>ignored</Name></Meta><Root><Group><Name> Database </Name>"
         "<Entry><String><Key>Title</Key><Value>Mail</Value></String>"
         "<String><Key>UserName</Key><Value>me</Value></String>"
         "<String><Key>Password</Key><Value Protected=\"True\">&lt;b&gt; &amp; &#x41;&#66;&nbsp;</Value></String>"
         "<String><Key>URL</Key><Value>u1</Value></String><String><Key>Notes</Key><Value/></String>"
         "<History><Entry><String><Key>Title</Key><Value>Old</Value></String>"
         "<String><Key>Password</Key><Value>old</Value></String></Entry></History></Entry>"
         "<Entry><String><Key>Title</Key><Value>Only title</Value></String></Entry>"
         "<Group><Name>Recycle Bin</Name><Group><Entry><String><Key>Password</Key><Value>x</Value></String></Entry>"
         "</Group></Group>"
         "<Group><Name>recycle bin</Name><Entry><String><Key>PIN</Key><Value>1</Value></String>"
         "<String><Key>Empty</Key><Value></Value></String></Entry></Group>"
         "<Group><Entry><String><Key>Notes</Key><Value><![CDATA[a &amp; b]]>\r\nc</Value></String></Entry></Group>"
         "</Group></Root></KeePassFile>\n",
         {},
         {item("Mail", "database", {{"Username", "me"}, {"Password", "<b> & AB&nbsp;"}, {"URL", "u1"}}),
          item("Untitled", "recycle-bin", {{"PIN", "1"}}), item("Untitled", "database", {}, "a &amp; b\nc")}},
        {"keepass_bom_and_line_ends",
         ImportFormat::KeePass,
         "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<K><Root><Group><Name>A</Name><Entry><String><Key>Notes</Key>"
         "<Value>l1\r\nl2\rl3</Value></String></Entry></Group></Root></K>",
         {},
         {item("Untitled", "a", {}, "l1\nl2\nl3")}},
        {"keepass_folders_follow_the_groups",
         ImportFormat::KeePass,
         "<KeePassFile><Root><Group><Name>Outer</Name>"
         "<Entry><String><Key>Password</Key><Value>1</Value></String></Entry>"
         "<Group><Name>Inner</Name><Entry><String><Key>Password</Key><Value>2</Value></String></Entry></Group>"
         "<Entry><String><Key>Password</Key><Value>3</Value></String></Entry>"
         "<Group><Entry><String><Key>Password</Key><Value>4</Value></String></Entry><Name>Late</Name>"
         "<Entry><String><Key>Password</Key><Value>5</Value></String></Entry></Group>"
         "<Entry><String><Key>Password</Key><Value>6</Value></String></Entry>"
         "</Group></Root></KeePassFile>",
         {},
         {item("Untitled", "outer", {{"Password", "1"}}), item("Untitled", "inner", {{"Password", "2"}}),
          item("Untitled", "outer", {{"Password", "3"}}), item("Untitled", "outer", {{"Password", "4"}}),
          item("Untitled", "late", {{"Password", "5"}}), item("Untitled", "outer", {{"Password", "6"}})}},
        {"keepass_root_group",
         ImportFormat::KeePass,
         "<KeePassFile><Root><Group><Name>Root</Name>"
         "<Entry><String><Key>Password</Key><Value>a</Value></String></Entry>"
         "<Group><Name>Email</Name><Entry><String><Key>Password</Key><Value>b</Value></String></Entry></Group>"
         "</Group></Root></KeePassFile>",
         {},
         {item("Untitled", "imported", {{"Password", "a"}}), item("Untitled", "email", {{"Password", "b"}})}},
    };
    return c;
}

class ImportFiles : public ::testing::TestWithParam<Case> {};

TEST_P(ImportFiles, GivesTheItems) {
    const Case& c = GetParam();
    testing::TempDir dir;
    const char* ext = c.format == ImportFormat::KeePass      ? "f.xml"
                      : c.format == ImportFormat::NuvrelJson ? "f.json"
                                                             : "f.csv";
    const auto path = (dir / ext).string();
    ASSERT_TRUE(testing::spit(path, c.text));
    EXPECT_EQ(check_import_extension(path, c.format), std::nullopt);
    auto got = parse_import_file(path, c.format, c.maps);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, ImportFiles, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The preview's reply, written piece by piece, is byte for byte the compact dump of the same
// values: quotes, controls, line separators, bytes that are not UTF-8, no fields, no items.
TEST(PreviewReply, AsTheCompactDumpOfTheItems) {
    const auto dumped = [](const Items& items) {
        nlohmann::ordered_json arr = nlohmann::ordered_json::array();
        for (const auto& it : items) {
            nlohmann::ordered_json fields = nlohmann::ordered_json::array();
            for (const auto& f : it.fields) fields.push_back({{"key", f.key}, {"value", f.value}});
            arr.push_back({{"title", it.title}, {"folder", it.folder}, {"fields", fields}, {"notes", it.notes}});
        }
        return base::json::compact(arr);
    };
    const std::vector<Items> cases = {
        {},
        {item("Plain", "web", {{"Username", "me"}, {"Password", "pw"}}, "notes")},
        {item("", "", {}), item("No fields", "a/b", {}, "")},
        {item("Quote \" and \\ back", "f", {{"k\ty", "line\nnext\r\u0001\u001f\u007f"}},
              "\u2028\u2029 \u00e9 \U0001F600"),
         item("Bad \xff\xfe bytes", "f", {{"\xc3", "\xed\xa0\x80"}}, "tail \xe2\x82")},
    };
    for (const auto& items : cases) EXPECT_EQ(items_json_text(items), dumped(items));
}

TEST(ImportFolder, OneSlugOfTheWholePath) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Work\\Mail", "work-mail"},
        {"/Work/Mail/", "work-mail"},
        {"", "imported"},
        {"\\//\\", "imported"},
        {"\xC3\x89toile", "etoile"},
        {"Banking", "banking"},
        {"!!!", ""},
        {"a--b  c", "a-b-c"},
        {std::string(70, 'x') + "-y", std::string(70, 'x') + "-y"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalize_import_folder(in), want) << in;
}

TEST(CsvHeaders, Classified) {
    EXPECT_EQ(classify_csv_header(" E-Mail ").kind, ColumnRoleKind::Email);
    EXPECT_EQ(classify_csv_header("E-mail address"), (ColumnRole{ColumnRoleKind::Custom, "E-mail address"}));
    EXPECT_EQ(classify_csv_header("Password").kind, ColumnRoleKind::Password);
    EXPECT_EQ(classify_csv_header("\xC2\xA0SITE\t").kind, ColumnRoleKind::Url);
    EXPECT_EQ(classify_csv_header("2FA").kind, ColumnRoleKind::Totp);
    EXPECT_EQ(classify_csv_header("skip").kind, ColumnRoleKind::Custom);
    auto cols = detect_columns_text(" E-Mail ,E-mail address,Password,Site\n1,2,3,4\n");
    ASSERT_TRUE(cols);
    ASSERT_EQ(cols->size(), 4u);
    EXPECT_EQ((*cols)[0].header, "E-Mail");
    EXPECT_EQ(role_name((*cols)[1].role.kind), "field");
    EXPECT_EQ(detect_columns_text("")->size(), 0u);
}

TEST(CsvReader, RecordsOneAtATime) {
    CsvReader r("a,\"b\nc\",\"d\"\"e\"x\r\n\r\nf\rg,\n");
    std::vector<std::string> row;
    std::vector<std::vector<std::string>> rows;
    while (*r.next(row)) rows.push_back(row);
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"a", "b\nc", "d\"ex"}, {}, {"f"}, {"g", ""}}));
    CsvReader bad("a\n\"open");
    ASSERT_TRUE(*bad.next(row));
    EXPECT_FALSE(bad.next(row));
}

TEST(CsvReader, CapsCellsPerRowAndPerFile) {
    std::vector<std::string> row;
    const std::string widest = std::string(kMaxCsvRowCells - 1, ',') + "\n";
    const std::string text = "a\n" + widest + std::string(kMaxCsvRowCells, ',');
    CsvReader wide(text);
    ASSERT_TRUE(*wide.next(row));
    ASSERT_TRUE(*wide.next(row));
    EXPECT_EQ(row.size(), kMaxCsvRowCells);
    auto over = wide.next(row);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), fmt::format("CSV row at line 3 has more than {} cells", kMaxCsvRowCells));
    EXPECT_LE(row.size(), kMaxCsvRowCells);

    // Rows of the widest kind up to the cap of the file, then one cell more.
    ASSERT_EQ(kMaxCsvCells % kMaxCsvRowCells, 0u);
    std::string full;
    for (std::size_t i = 0; i < kMaxCsvCells / kMaxCsvRowCells; ++i) full += widest;
    for (const std::string& tail : {std::string(), std::string("x\n")}) {
        const std::string file = full + tail;
        CsvReader r(file);
        std::size_t rows = 0;
        std::expected<bool, std::string> got;
        while ((got = r.next(row)) && *got) ++rows;
        if (tail.empty()) {
            EXPECT_TRUE(got);
            EXPECT_EQ(rows, kMaxCsvCells / kMaxCsvRowCells);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), fmt::format("CSV file has more than {} cells", kMaxCsvCells));
        }
    }

    // Every CSV command reads through the same caps.
    const std::string bare_commas(kMaxCsvRowCells, ',');
    const std::string want = fmt::format("Parse error: CSV row at line 1 has more than {} cells", kMaxCsvRowCells);
    const auto text_of = [](const auto& r) { return r ? std::string("accepted") : r.error().command_text(); };
    EXPECT_EQ(text_of(detect_columns_text(bare_commas)), want);
    EXPECT_EQ(text_of(parse_generic_csv(bare_commas, {})), want);
    EXPECT_EQ(text_of(parse_named_csv(ImportFormat::LastPass, bare_commas)), want);

    // A custom field copies its column's name: the copies may add up to the file limit, no more.
    const std::string name(65'536, 'x');
    std::string rows;
    for (std::size_t i = 0; i < kMaxImportFileBytes / name.size(); ++i) rows += "a\n";
    auto at_limit = parse_generic_csv(name + "\n" + rows, {});
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    EXPECT_EQ(at_limit->size(), kMaxImportFileBytes / name.size());
    auto over_limit = parse_generic_csv(name + "\n" + rows + "a\n", {});
    ASSERT_FALSE(over_limit);
    EXPECT_EQ(over_limit.error().message, "CSV column names repeated over the rows come to more than 50 MB");
}

TEST(ImportRefusals, MessagesAndKinds) {
    testing::TempDir dir;
    const auto csv = (dir / "a.CSV").string();
    ASSERT_TRUE(testing::spit(csv, "name\n\"open"));
    EXPECT_EQ(check_import_extension(csv, ImportFormat::GenericCsv), std::nullopt);
    auto bad = parse_import_file(csv, ImportFormat::GenericCsv, {});
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().command_text(), ::testing::StartsWith("Parse error: "));

    EXPECT_EQ(check_import_extension((dir / "x.txt").string(), ImportFormat::LastPass),
              "unexpected file extension '.txt' for LastPass import");
    EXPECT_EQ(check_import_extension((dir / "noext").string(), ImportFormat::OnePassword),
              "unexpected file extension '.' for OnePassword import");
    EXPECT_EQ(check_import_extension((dir / ".csv").string(), ImportFormat::GenericCsv),
              "unexpected file extension '.' for GenericCsv import");
    std::filesystem::create_directory(dir / "d.csv");
    EXPECT_EQ(check_import_extension((dir / "d.csv").string(), ImportFormat::GenericCsv), "file not found");
    EXPECT_EQ(check_import_extension((dir / "gone.xml").string(), ImportFormat::KeePass), "file not found");
    EXPECT_TRUE(parse_import_file((dir / "gone.md").string(), ImportFormat::Markdown, {})->empty());

    const auto latin = (dir / "l.csv").string();
    ASSERT_TRUE(testing::spit(latin, "name,password\n\xE9t\xE9,x\n"));
    auto io = parse_import_file(latin, ImportFormat::LastPass, {});
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().kind, ImportError::Kind::Io);
    const auto latin_json = (dir / "l.json").string();
    ASSERT_TRUE(testing::spit(latin_json, "[\"\xE9\"]"));
    auto json = parse_import_file(latin_json, ImportFormat::NuvrelJson, {});
    ASSERT_FALSE(json);
    EXPECT_THAT(json.error().message, ::testing::StartsWith("failed to read JSON: "));

    EXPECT_EQ(too_large_text("CSV", 62'914'560), "CSV file too large (60.0 MB). Maximum is 50 MB.");
    EXPECT_THAT(parse_nuvrel_json_text("{}").error().message, ::testing::StartsWith("invalid JSON: "));
    EXPECT_THAT(parse_nuvrel_json_text("[1,").error().message, ::testing::StartsWith("invalid JSON: "));
    EXPECT_FALSE(parse_nuvrel_json_text(std::string(65, '[') + std::string(65, ']')));
    EXPECT_TRUE(parse_nuvrel_json_text(std::string(64, '[') + std::string(64, ']')));
}

TEST(ImportSize, LimitIncludedOneMoreRefused) {
    testing::TempDir dir;
    const auto path = (dir / "big.csv").string();
    std::string text = "name,password\n";
    text.resize(kMaxImportFileBytes, 'a');
    ASSERT_TRUE(testing::spit(path, text));
    EXPECT_TRUE(check_import_file_size(path, "CSV"));
    EXPECT_TRUE(read_import_text(path, "CSV"));
    text.push_back('a');
    ASSERT_TRUE(testing::spit(path, text));
    auto r = read_import_text(path, "CSV");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "CSV file too large (50.0 MB). Maximum is 50 MB.");
    EXPECT_EQ(check_import_file_size((dir / "none").string(), "XML").error().kind, ImportError::Kind::Io);
    // A source whose size says nothing is still read no further than the limit and one byte.
    auto endless = read_import_text("/dev/zero", "XML");
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().message, "XML file too large (50.0 MB). Maximum is 50 MB.");
}

TEST(KeePassXml, RefusesBadReferencesAndShapes) {
    const std::vector<std::string> bad = {
        "<a>&</a>",
        "<a>x & y;</a>",
        "<a>&#0;</a>",
        "<a>&#xD800;</a>",
        "<a>&#x110000;</a>",
        "<a>&#12a;</a>",
        "<a><b></a></b>",
        std::string(300, '<'),
        [] {
            std::string s;
            for (int i = 0; i < 257; ++i) s += "<a>";
            for (int i = 0; i < 257; ++i) s += "</a>";
            return s;
        }(),
    };
    for (const auto& x : bad) EXPECT_FALSE(parse_keepass_xml_text(x)) << x.substr(0, 40);
    std::string deep;
    for (int i = 0; i < 256; ++i) deep += "<a>";
    for (int i = 0; i < 256; ++i) deep += "</a>";
    EXPECT_TRUE(parse_keepass_xml_text(deep));
    std::string many = "<r>";
    for (std::size_t i = 0; i < kMaxXmlElements; ++i) many += "<a/>";
    many += "</r>";
    auto r = parse_keepass_xml_text(many);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, ::testing::HasSubstr("4000000"));
}

// Elements the parser builds, as the KeePass reader runs it; a refused parse keeps the tree it
// built up to the fault, and that memory is spent too.
std::size_t built_elements(const std::string& text) {
    struct Count : pugi::xml_tree_walker {
        std::size_t n = 0;
        bool for_each(pugi::xml_node& node) override {
            n += node.type() == pugi::node_element;
            return true;
        }
    };
    pugi::xml_document doc;
    const unsigned opts = (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_ws_pcdata;
    (void)doc.load_buffer(text.data(), text.size(), opts, pugi::encoding_utf8);
    Count c;
    doc.traverse(c);
    return c.n;
}

TEST(KeePassXml, ScanCountsWhatTheParserBuilds) {
    using namespace std::string_literals;
    const struct {
        const char* name;
        std::string text;
        std::size_t elements;
    } cases[] = {
        {"plain", "<?xml version=\"1.0\"?><r><a/><b x='>'/></r>", 3},
        {"comment_with_quote_in_subset", "<!DOCTYPE r [<!-- it's -->]><r><a/><a/></r>", 3},
        {"comment_with_bracket_in_subset", "<!DOCTYPE r [<!-- ]> --><!ENTITY e 'x'>]><r><a/></r>", 2},
        {"pi_with_quote_in_subset", "<!DOCTYPE r [<?pi it's ?>]><r><a/></r>", 2},
        {"pi_with_gt_in_subset", "<!DOCTYPE r [<?pi a>b ?>]><r/>", 1},
        {"declaration_with_quoted_gt", "<!DOCTYPE r [<!ENTITY a \"x>\"><!ELEMENT r ANY>]><r/>", 1},
        {"quote_in_ignored_section", "<!DOCTYPE r [<![IGNORE[ ' ]]>]><r><a/></r>", 2},
        {"nested_ignored_sections", "<!DOCTYPE r [<![ <![ ]]> \" ]]><!ENTITY a 'b'>]><r><a/></r>", 2},
        {"gt_in_subset_ends_the_doctype", "<!DOCTYPE r [ > <r><a/><a/></r> ]>", 3},
        {"external_id_with_quotes", "<!DOCTYPE r SYSTEM \"a'b>\"><r/>", 1},
        {"comment_opened_by_its_own_dashes", "<r><!--><x y=' --><a/><a/></r>", 3},
        {"comment_cdata_pi_in_content", "<r><!-- <a/> --><![CDATA[<a/>]]><?pi <a/> ?><b/></r>", 2},
        {"quotes_in_attributes", "<r a='\"' b=\"'>\"><c/></r>", 2},
        {"refused_after_some_elements", "<r><a/><a/><b></r>", 4},
        {"nul_ends_the_text", "<r><a/>\0<a/><a/></r>"s, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(built_elements(c.text), c.elements) << c.name;
        EXPECT_EQ(scan_xml_shape(c.text, SIZE_MAX, SIZE_MAX).elements, c.elements) << c.name;
    }
}

TEST(KeePassXml, EntitiesOfTheDoctypeStayAsWritten) {
    const std::string text =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">"
        "<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>\n"
        "<r><Root><Group><Name>G</Name><Entry><String><Key>Password</Key><Value>&b;&ext;</Value></String>"
        "</Entry></Group></Root></r>";
    auto r = parse_keepass_xml_text(text);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (Items{item("Untitled", "g", {{"Password", "&b;&ext;"}})}));
}

}  // namespace
}  // namespace nuvrel::transfer
