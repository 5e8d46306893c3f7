/*
 * Runs password exports through page building, sealing and writing into a temporary vault, then
 * compares counts, progress events, returned pages and files on disk. The building tests need no
 * folder; the others go through the Vault fixture or call the import task directly. Hooks on the
 * flush calls make chosen flushes fail or record which descriptors were flushed. They and their
 * counters are global, so a test resets the counters before a run and removes the hooks right
 * after it, before its first assertion.
 */
#include "transfer/vault_import.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <set>
#include <variant>

#include "base/files.hpp"
#include "pages/listing.hpp"
#include "pages/page_ops.hpp"
#include "pages/secret.hpp"
#include "pages/vault_files.hpp"
#include "platform/file_flush.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::transfer {
// GoogleTest finds this by argument-dependent lookup, which doesn't look into unnamed namespaces,
// so it must stay outside the one below. Failed comparisons then show the counts as JSON.
void PrintTo(const ImportCounts& n, std::ostream* os) {
    *os << import_counts_json(n);
}

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// One fixed key for the whole file, so that a test can open what a run has sealed.
const std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// A stopped run's text, as the import commands send it.
std::string error_text(const std::optional<ImportRunError>& e) {
    // No error gives an empty text, which lets callers stream the result into a failure message
    // without a check of their own.
    if (!e) return {};
    if (const auto* file = std::get_if<ImportError>(&*e)) return file->command_text();
    return std::get<pages::PageError>(*e).to_string();
}

// Drops a CR only when an LF follows directly: "a\r\r\nb" becomes "a\r\nb", and a CR at the very
// end stays.
std::string crlf_as_lf(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

struct BuildCase {
    const char* name;
    ImportItem item;
    std::string want;
};

TEST(ImportedCredentialsPage, BuildsOneBlock) {
    const ImportItem bank{"Bank", "b", {{"URL", "u1"}, {"Username", "me"}, {"Password", "s3cret"}}, ""};
    // Copies of the first item that differ only in their notes: CR LF must become LF with the
    // trailing line end gone, and notes of nothing but white space must add no blank line.
    ImportItem bank_notes = bank;
    bank_notes.notes = "line 1\r\nline 2\r\n";
    ImportItem blank_notes = bank;
    blank_notes.notes = "  \n \r\n ";
    // In a title, runs of control characters and spaces shrink to one space and the ends are
    // trimmed; if nothing remains, a default label is used. Three colons in a key, value or note
    // are escaped because they could close the block: ":::::" becomes three escaped colons and two
    // plain ones. A field with an empty value is dropped, but one with an empty key is kept. Notes
    // follow the fields after a blank line.
    const std::vector<BuildCase> cases = {
        {"fields", bank, ":::secret[Bank]\nURL: u1\nUsername: me\nPassword: s3cret\n:::\n"},
        {"crlf_notes", bank_notes, ":::secret[Bank]\nURL: u1\nUsername: me\nPassword: s3cret\n\nline 1\nline 2\n:::\n"},
        {"blank_notes", blank_notes, ":::secret[Bank]\nURL: u1\nUsername: me\nPassword: s3cret\n:::\n"},
        {"empty_title", {"", "f", {{"k", "v"}}, ""}, ":::secret[Imported Credentials]\nk: v\n:::\n"},
        {"white_title", {" \t\u3000 ", "f", {{"k", "v"}}, ""}, ":::secret[Imported Credentials]\nk: v\n:::\n"},
        {"escaped_title", {"A]B\\C", "f", {{"k", "v"}}, ""}, ":::secret[A\\]B\\\\C]\nk: v\n:::\n"},
        {"control_title", {"a\tb\n", "f", {{"k", "v"}}, ""}, ":::secret[a b]\nk: v\n:::\n"},
        {"c1_control_title", {"a\u0085\u0085b  c", "f", {{"k", "v"}}, ""}, ":::secret[a b c]\nk: v\n:::\n"},
        {"fence_value", {"T", "f", {{"k", ":::"}}, ""}, ":::secret[T]\nk: \\:\\:\\:\n:::\n"},
        {"five_colons", {"T", "f", {{":::", ":::::"}}, ""}, ":::secret[T]\n\\:\\:\\:: \\:\\:\\:::\n:::\n"},
        {"empty_value_and_key", {"T", "f", {{"gone", ""}, {"", "v"}}, ""}, ":::secret[T]\n: v\n:::\n"},
        {"notes_only", {"T", "f", {}, "\nhi\n\n:::\nthere"}, ":::secret[T]\n\n\nhi\n\n\\:\\:\\:\nthere\n:::\n"},
        {"multi_line_value", {"T", "f", {{"k", "a\nb"}}, ""}, ":::secret[T]\nk: a\nb\n:::\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_imported_credentials_page(c.item), c.want) << c.name;
}

// Values made of every pairing of the pieces an attacker would try to end the block with: each
// stored body must hold one sealed block only, and open to exactly the text that was built.
TEST(ImportedCredentialsPage, HostileValuesStayInsideOneSealedBlock) {
    // Fifteen pieces paired with each other over three separators give 675 values, and each is
    // tried in four places, so 2700 pages are built. The empty piece lets a single piece stand at
    // the start or end of a value.
    const std::vector<std::string> pieces = {
        "```",   "~~~", ":::", ":::secret[x]", "key: value", "\r", "\n", "\r\n", "````",
        " ::: ", "\\",  "]",   "enc:v1:AAAA",  "# h",        ""};
    std::vector<std::string> values;
    for (const auto& a : pieces)
        for (const auto& b : pieces)
            for (const auto& sep : {"\n", "x", "\r\n"}) values.push_back(a + sep + b);
    for (const auto& v : values) {
        // The four places are a field's value, a field's key, the notes and the title. The two
        // ordinary fields are there in each case, so the block always has something to seal.
        for (int where = 0; where < 4; ++where) {
            ImportItem item{"T", "f", {{"User", "me"}, {"Password", "pw"}}, ""};
            if (where == 0) item.fields.push_back({"Code", v});
            if (where == 1) item.fields.push_back({v, "x"});
            if (where == 2) item.notes = v + "\nlast";
            if (where == 3) item.title = v;
            const std::string built = build_imported_credentials_page(item);
            auto stored = pages::encrypt_secret_blocks(built, kKey);
            ASSERT_TRUE(stored) << stored.error().to_string();
            std::size_t sealed = 0;
            std::size_t lines = 0;
            // The bound is inclusive and a missing LF counts as the end of the text, so a last
            // line without a line end is still looked at; the next start then lies past the end
            // and stops the loop.
            for (std::size_t i = 0; i <= stored->size();) {
                const auto lf = std::min(stored->find('\n', i), stored->size());
                const std::string_view line = std::string_view(*stored).substr(i, lf - i);
                if (!line.empty()) ++lines;
                if (line.starts_with("enc:v1:")) ++sealed;
                i = lf + 1;
            }
            EXPECT_EQ(sealed, 1u) << "value " << ::testing::PrintToString(v) << " at " << where << "\n" << *stored;
            // Three lines are the opener, the sealed text and the closer. Any part of a value that
            // slipped out of the block would show up as a further line.
            EXPECT_EQ(lines, 3u) << "value " << ::testing::PrintToString(v) << " at " << where << "\n" << *stored;
            EXPECT_EQ(pages::list_secret_labels(*stored).size(), 1u) << ::testing::PrintToString(v);
            std::string opened = pages::decrypt_secret_blocks(*stored, kKey);
            // Opening may leave off the final line end that the built page has, so it is put back
            // before the two are compared.
            if (!opened.ends_with('\n')) opened += '\n';
            // A body's lines end at LF or CR LF, as everywhere in a page; a lone CR stays.
            EXPECT_EQ(opened, crlf_as_lf(built)) << "value " << ::testing::PrintToString(v) << " at " << where;
        }
    }
}

// --- The import run against a vault folder -------------------------------------------------

struct Vault {
    // Input files are written to the vault's own root, next to the page folders, and must not be
    // counted as pages by all(). The events are those of the latest run only.
    testing::TempDir dir{"nuvrel-import"};
    std::vector<ImportCounts> events;

    std::string file(std::string_view name, std::string_view text) const {
        const fs::path p = dir / name;
        EXPECT_TRUE(testing::spit(p, text));
        return p.string();
    }
    ImportTaskOutcome run(const std::string& path, ImportFormat f, std::string strategy) {
        // Without this, a second run on the same vault would add its events to those of the first.
        events.clear();
        return run_import_task({path, f, std::move(strategy), std::nullopt, dir.path()}, kKey,
                               [this](const ImportCounts& n) { events.push_back(n); });
    }
    std::vector<pages::Page> all() const { return pages::load_all_pages(dir.path()); }
};

// The header is 51 bytes long with its line end; tests that join two of these texts cut it from
// the second with substr(51), or it would be read as a row.
std::string lastpass_rows(int n, std::string_view title = "Site ", std::string_view group = "Web") {
    std::string csv = "url,username,password,totp,extra,name,grouping,fav\n";
    for (int i = 1; i <= n; ++i)
        csv += fmt::format("https://s{0}.example,user{0},pw-{0},,,{1}{0},{2},0\n", i, title, group);
    return csv;
}

TEST(ImportRun, ProgressEveryTenItemsAndAtTheEnd) {
    Vault v;
    const auto csv = v.file("lp.csv", lastpass_rows(25));
    auto out = v.run(csv, ImportFormat::LastPass, "skip");
    ASSERT_FALSE(out.error) << error_text(out.error);
    EXPECT_EQ(out.counts, (ImportCounts{25, 0, 25}));
    // An event comes after each tenth item and after the last: 25 items give 10, 20 and 25.
    EXPECT_THAT(v.events, ElementsAre(ImportCounts{10, 0, 25}, ImportCounts{20, 0, 25}, ImportCounts{25, 0, 25}));
    ASSERT_EQ(out.written.size(), 25u);
    EXPECT_EQ(out.written[0].content,
              ":::secret[Site 1]\nURL: https://s1.example\nUsername: user1\nPassword: pw-1\n:::\n");
    // The returned page holds plain text for the caller, while the file on disk must hold the
    // password only in sealed form.
    EXPECT_THAT(testing::slurp(v.dir / out.written[0].path), ::testing::Not(::testing::HasSubstr("pw-1")));

    // The same file again: every item is a duplicate, skipped unless the strategy says otherwise
    // (compared exactly, so "Overwrite" skips too).
    for (const char* strategy : {"skip", "Overwrite", ""}) {
        out = v.run(csv, ImportFormat::LastPass, strategy);
        EXPECT_EQ(out.counts, (ImportCounts{0, 25, 25})) << strategy;
        EXPECT_TRUE(out.written.empty());
        // Skipped items move the progress on as well, so a run that writes nothing still reports
        // three times.
        EXPECT_EQ(v.events.size(), 3u);
    }
    EXPECT_EQ(v.all().size(), 25u);

    // The tenth item is also the last one here, and the two reasons to report must give one event,
    // not two. An import without rows gives none.
    const auto ten = v.file("ten.csv", lastpass_rows(10, "Ten "));
    v.run(ten, ImportFormat::LastPass, "skip");
    EXPECT_THAT(v.events, ElementsAre(ImportCounts{10, 0, 10}));
    const auto none = v.file("none.csv", "url,username,password,totp,extra,name,grouping,fav\n");
    out = v.run(none, ImportFormat::LastPass, "skip");
    EXPECT_EQ(out.counts, (ImportCounts{0, 0, 0}));
    EXPECT_TRUE(v.events.empty());
}

TEST(ImportRun, DuplicatesMatchTitleAndFolderInAnyCase) {
    Vault v;
    // The first page matches the "mail" row in folder "Web" although both names differ in case.
    // The second has the right title but lies in another folder, so it must not count as a match.
    ASSERT_TRUE(pages::create_new_page(v.dir.path(), "MAIL", "web", "old", false));
    ASSERT_TRUE(pages::create_new_page(v.dir.path(), "Mail", "other", "old", false));
    const auto csv = v.file("m.csv",
                            "url,username,password,totp,extra,name,grouping,fav\n"
                            "u,me,pw,,,mail,Web,0\nu,me,pw,,,Fresh,Web,0\nu,me,pw,,,Fresh,web,0\n");
    auto out = v.run(csv, ImportFormat::LastPass, "skip");
    // The two "Fresh" rows match no page present before the import: both are written.
    EXPECT_EQ(out.counts, (ImportCounts{2, 1, 3}));
    // Two pages from before and two "Fresh" ones, which share title and folder and still get a
    // file each.
    EXPECT_EQ(v.all().size(), 4u);
}

TEST(ImportRun, OverwriteKeepsThePageAndImportAsNewCounts) {
    Vault v;
    auto mail = pages::create_new_page(v.dir.path(), "Mail", "web", "old body", false);
    ASSERT_TRUE(mail);
    ASSERT_TRUE(pages::replace_page_tags(v.dir.path(), mail->path, {"keep"}));
    // Takes the first free number, so the search for a new title has to go on to 3.
    ASSERT_TRUE(pages::create_new_page(v.dir.path(), "Mail (2)", "web", "b", false));
    const auto csv = v.file("m.csv",
                            "url,username,password,totp,extra,name,grouping,fav\n"
                            "u,me,new-pw,,,Mail,web,0\nu,you,pw2,,,Mail,web,0\n");

    // The second row gets (4), which shows that titles given out earlier in the same run count as
    // taken.
    auto out = v.run(csv, ImportFormat::LastPass, "import_as_new");
    ASSERT_FALSE(out.error);
    ASSERT_EQ(out.written.size(), 2u);
    EXPECT_EQ(out.written[0].meta.title, "Mail (3)");
    EXPECT_EQ(out.written[1].meta.title, "Mail (4)");

    // Both rows are titled "Mail" and so match the original page rather than the numbered copies
    // made by the run before.
    out = v.run(csv, ImportFormat::LastPass, "overwrite");
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.counts, (ImportCounts{2, 0, 2}));
    auto now = pages::load_page(v.dir.path(), mail->path);
    ASSERT_TRUE(now);
    // Overwriting replaces the body but keeps the page's identity: id, creation time and tags stay
    // as they were.
    EXPECT_EQ(now->meta.id, mail->meta.id);
    EXPECT_EQ(now->meta.created_at, mail->meta.created_at);
    EXPECT_THAT(now->meta.tags, ElementsAre("keep"));
    auto opened = pages::open_page_for_reply(*now, base::SecretBytes(kKey.begin(), kKey.end()));
    ASSERT_TRUE(opened);
    // Both rows matched the same page; the last one wins.
    EXPECT_EQ(opened->content, ":::secret[Mail]\nURL: u\nUsername: you\nPassword: pw2\n:::\n");
    // Two pages from the setup plus the two numbered ones; the overwriting run added none.
    EXPECT_EQ(v.all().size(), 4u);
}

TEST(ImportRun, OverwriteOfAWholeEncryptedPageStaysWhole) {
    Vault v;
    auto sealed = pages::encrypt_full_body("old secret body\n", kKey);
    ASSERT_TRUE(sealed);
    // Sealed as a whole and flagged as encrypted, unlike a page where only the secret blocks are
    // sealed.
    auto page = pages::create_new_page(v.dir.path(), "Vaulted", "imported", *sealed, true);
    ASSERT_TRUE(page);
    // The table has no folder column, so the row goes to "imported", the folder in which the page
    // was made.
    const auto csv = v.file("w.csv", "name,password\nVaulted,fresh-pw\n");
    auto out = v.run(csv, ImportFormat::GenericCsv, "overwrite");
    ASSERT_FALSE(out.error) << error_text(out.error);
    auto now = pages::load_page(v.dir.path(), page->path);
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->meta.encrypted);
    // The sealed text starts at the first byte of the body, so even the block's opening line and
    // its label are not readable in the file.
    EXPECT_TRUE(now->content.starts_with("enc:v1:"));
    auto opened = pages::open_page_for_reply(*now, base::SecretBytes(kKey.begin(), kKey.end()));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(opened->content, ":::secret[Vaulted]\nPassword: fresh-pw\n:::\n");
}

// A folder that no write could take stops the run before the first write; a write that fails
// later keeps what was written before it, for the caller to index and record.
TEST(ImportRun, FolderRefusedBeforeAnyWriteAndLaterFailureKeepsWritten) {
    struct Case {
        const char* name;
        std::string group;
        std::string error;
    };
    // The first name has no character left once it is turned into a folder name. The second is one
    // byte over the 255 that Linux file systems commonly allow for a name, hence the system's own
    // error 36.
    const std::vector<Case> cases = {
        {"separators_only", "!!!", "invalid folder name: path cannot be empty"},
        {"too_long", std::string(256, 'a'), "I/O error: File name too long (os error 36)"},
    };
    for (const auto& c : cases) {
        Vault v;
        // The bad folder comes in the sixth row, after five good ones. Nothing may be written all
        // the same, so the folders have to be looked at before the first page.
        const auto csv = v.file("f.csv", lastpass_rows(5) + fmt::format("u,me,pw,,,Odd,{},0\n", c.group));
        auto out = v.run(csv, ImportFormat::LastPass, "skip");
        ASSERT_TRUE(out.error) << c.name;
        EXPECT_TRUE(std::holds_alternative<pages::PageError>(*out.error)) << c.name;
        EXPECT_EQ(error_text(out.error), c.error) << c.name;
        EXPECT_TRUE(out.written.empty()) << c.name;
        EXPECT_TRUE(v.all().empty()) << c.name;
        EXPECT_TRUE(v.events.empty()) << c.name;
    }
    // 255 bytes is a folder name the system takes.
    Vault ok;
    auto out = ok.run(ok.file("ok.csv", fmt::format("name,password,folder\nA,pw,{}\n", std::string(255, 'b'))),
                      ImportFormat::GenericCsv, "skip");
    EXPECT_FALSE(out.error) << error_text(out.error);

    Vault v;
    // The name itself is valid, so the check ahead of the run lets it pass; only making the folder
    // fails, because a file already has that name.
    ASSERT_TRUE(testing::spit(v.dir / "blocked", "a file where a folder should go"));
    const auto csv =
        v.file("b.csv", lastpass_rows(12) + "u,me,pw,,,Late,Blocked,0\n" + lastpass_rows(3, "After ").substr(51));
    out = v.run(csv, ImportFormat::LastPass, "skip");
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(std::holds_alternative<pages::PageError>(*out.error));
    EXPECT_THAT(error_text(out.error), ::testing::StartsWith("I/O error: "));
    EXPECT_EQ(out.written.size(), 12u);
    // Twelve good rows, the failing one and three after it make 16. The run ends at item 13, so
    // the last three are not tried and no closing event follows the one at item 10.
    EXPECT_EQ(out.counts, (ImportCounts{12, 0, 16}));
    EXPECT_THAT(v.events, ElementsAre(ImportCounts{10, 0, 16}));
    EXPECT_EQ(v.all().size(), 12u);
}

// Every flush of the run, in order: 'f' for a file, 'd' for a folder.
std::string g_import_flushes;
// Still does the real flush and returns its result, so the run goes on as it would without the
// hook.
int note_import_flush(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    g_import_flushes += S_ISDIR(st.st_mode) ? 'd' : 'f';
    return ::fsync(fd);
}

// The two folders made, and the vault's folder that took their names.
TEST(ImportRun, EachPageIsFlushedOnceAndEachFolderOnceAtTheEnd) {
    Vault v;
    // Twenty pages go to "web" and five to "mail", so with the vault's root three folders gain a
    // name.
    const auto csv = v.file("two.csv", lastpass_rows(20) + lastpass_rows(5, "Mail ", "Mail").substr(51));
    g_import_flushes.clear();
    base::set_fsync_hook(&note_import_flush);
    auto out = v.run(csv, ImportFormat::LastPass, "skip");
    // Removed before the assertions, since a failing ASSERT leaves the test at once and would keep
    // the hook in place for the tests that follow.
    base::set_fsync_hook(nullptr);
    ASSERT_FALSE(out.error) << error_text(out.error);
    EXPECT_EQ(out.counts, (ImportCounts{25, 0, 25}));
    // The order matters as much as the numbers: all 25 files come first, and the folders only
    // after the pages have their names.
    EXPECT_EQ(g_import_flushes, std::string(25, 'f') + "ddd");
}

// Pages wait unplaced and are flushed many at once before they take their names: a flush that
// fails stops the run at that page exactly as one page after another would, the pages before it
// named, written and counted (skipped duplicates among them in their place), none after it.
int g_file_flushes = 0;
// Fails the flush of the `N`th file (folders not counted) since g_file_flushes was cleared.
template <int N>
int fail_file_flush(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    // The folder test stands first, so that a folder doesn't raise the count.
    if (!S_ISDIR(st.st_mode) && ++g_file_flushes == N) {
        // The run's error text is expected to name this code, so it must be set before returning
        // -1.
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

TEST(ImportRun, AFailedFlushInABatchStopsAtThatPage) {
    Vault v;
    // One skipped item falls within the first ten and the other within the second, so item numbers
    // and page numbers drift apart: the 17th page written is item 19.
    ASSERT_TRUE(pages::create_new_page(v.dir.path(), "Site 3", "web", "old", false));
    ASSERT_TRUE(pages::create_new_page(v.dir.path(), "Site 12", "web", "old", false));
    const auto csv = v.file("many.csv", lastpass_rows(100));
    g_file_flushes = 0;
    base::set_fsync_hook(&fail_file_flush<17>);
    auto out = v.run(csv, ImportFormat::LastPass, "skip");
    base::set_fsync_hook(nullptr);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(error_text(out.error), "I/O error: Input/output error (os error 5)");
    // Items 1 to 18: two skipped, sixteen written; item 19 (the seventeenth page) failed.
    EXPECT_EQ(out.counts, (ImportCounts{16, 2, 100}));
    // Item 10 is the ninth page, since "Site 3" was skipped. The run stops before item 20, so
    // there is no second event.
    EXPECT_THAT(v.events, ElementsAre(ImportCounts{9, 1, 100}));
    ASSERT_EQ(out.written.size(), 16u);
    EXPECT_EQ(out.written.back().meta.title, "Site 18");
    EXPECT_EQ(v.all().size(), 18u);
    std::size_t files = 0;
    // The folder holds the two old pages and the sixteen new ones. Pages still waiting for their
    // name when the flush failed must not leave temporary files behind.
    for (const auto& e : fs::recursive_directory_iterator(v.dir / "web")) {
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
        ++files;
    }
    EXPECT_EQ(files, 18u);

    // Without a fault, the same file gives every page, in item order.
    Vault fresh;
    out = fresh.run(fresh.file("many.csv", lastpass_rows(100)), ImportFormat::LastPass, "skip");
    ASSERT_FALSE(out.error) << error_text(out.error);
    ASSERT_EQ(out.written.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(out.written[i].meta.title, fmt::format("Site {}", i + 1));
    EXPECT_EQ(fresh.all().size(), 100u);
}

// A full batch flushes while the next is written: a flush failing in a later batch stops the
// run at that page as well, the batch written after it dropped unnamed; through the system's
// queue, every page of several batches in item order.

TEST(ImportRun, BatchesFlushWhileTheNextIsWrittenAndStayInOrder) {
    // Two full batches and a partial one, so the run both hands over full batches and has a
    // remainder to finish at the end.
    const int rows = static_cast<int>(2 * platform::FileFlushBatch::kBatch) + 100;
    Vault v;
    ASSERT_TRUE(pages::create_new_page(v.dir.path(), "Site 700", "web", "old", false));
    g_file_flushes = 0;
    base::set_fsync_hook(&fail_file_flush<800>);
    auto out = v.run(v.file("many.csv", lastpass_rows(rows)), ImportFormat::LastPass, "skip");
    base::set_fsync_hook(nullptr);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(error_text(out.error), "I/O error: Input/output error (os error 5)");
    // Items 1 to 800: one skipped, 799 written; item 801 (the 800th page) failed.
    EXPECT_EQ(out.counts, (ImportCounts{799, 1, static_cast<std::uint64_t>(rows)}));
    ASSERT_FALSE(v.events.empty());
    // Item 800 is a multiple of ten and was completed, so its event is the last; the failure at
    // item 801 adds none.
    EXPECT_EQ(v.events.back(), (ImportCounts{799, 1, static_cast<std::uint64_t>(rows)}));
    ASSERT_EQ(out.written.size(), 799u);
    EXPECT_EQ(out.written.back().meta.title, "Site 800");
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(v.dir / "web")) {
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
        ++files;
    }
    // The 799 new pages and the old "Site 700".
    EXPECT_EQ(files, 800u);

    Vault fresh;
    // No hook is set here, so this run takes the path through the system's queue.
    out = fresh.run(fresh.file("many.csv", lastpass_rows(rows)), ImportFormat::LastPass, "skip");
    ASSERT_FALSE(out.error) << error_text(out.error);
    ASSERT_EQ(out.written.size(), static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        EXPECT_EQ(out.written[i].meta.title, fmt::format("Site {}", i + 1));
        EXPECT_EQ(fs::file_size(fresh.dir / out.written[i].path) > 0, true) << out.written[i].path;
    }
    EXPECT_EQ(fresh.all().size(), static_cast<std::size_t>(rows));
}

// The file system is never flushed whole: each page is flushed itself, and each folder that took
// a new name (the pages' folders, those made on their way and the vault's own) once, through the
// system's queue or (seen by the hook) one at a time. Every page is written and named in item
// order, in its folder, and handed on batch by batch as the run goes.
int g_file_system_flushes = 0;
// Counts the call and still carries it out; the test expects it not to be reached at all.
int counted_file_system_flush(int fd) {
    ++g_file_system_flushes;
    return ::syncfs(fd);
}
int g_page_flushes = 0;
// A multiset, so that a folder flushed twice appears twice and fails the comparison.
std::multiset<std::string> g_folder_flushes;
int seen_flush(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        ++g_page_flushes;
    } else {
        std::error_code ec;
        // A hook sees only a descriptor; on Linux its link under /proc/self/fd gives the folder's
        // path. If the link can't be read, an empty path is recorded, which matches no expected
        // folder.
        g_folder_flushes.insert(fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec).string());
    }
    return ::fsync(fd);
}

TEST(ImportRun, BatchesFlushTheirOwnFilesAndFoldersNeverTheFileSystem) {
    const int rows = static_cast<int>(2 * platform::FileFlushBatch::kBatch) + 100;
    // Rows alternate between two folders, odd numbers in "Web" and even ones in "Mail", so each
    // full batch holds pages of both.
    std::string csv = "Title,Login,Password,Website,Folder\n";
    for (int i = 1; i <= rows; ++i)
        csv += fmt::format("Site {0},user{0},pw-{0},https://s{0}.example,{1}\n", i, i % 2 ? "Web" : "Mail");
    struct Case {
        const char* name;
        // Null leaves the flushes to the queue; a hook makes them run one at a time, where they
        // can be counted. The results must be the same either way.
        base::FsyncHook each;
    };
    for (const Case& c : {Case{"through the queue", nullptr}, Case{"each flush seen", &seen_flush}}) {
        SCOPED_TRACE(c.name);
        Vault v;
        const auto file = v.file("many.csv", csv);
        std::vector<std::size_t> handed;
        g_file_system_flushes = 0;
        g_page_flushes = 0;
        g_folder_flushes.clear();
        base::set_file_system_flush_hook(&counted_file_system_flush);
        base::set_fsync_hook(c.each);
        // Called directly rather than through the fixture, because the callback that receives each
        // finished batch has to be passed along.
        auto out = run_import_task({file, ImportFormat::GenericCsv, "skip", std::nullopt, v.dir.path(),
                                    [&handed](std::span<const pages::Page> w) { handed.push_back(w.size()); }},
                                   kKey, {});
        base::set_fsync_hook(nullptr);
        base::set_file_system_flush_hook(nullptr);
        ASSERT_FALSE(out.error) << error_text(out.error);
        EXPECT_EQ(g_file_system_flushes, 0);
        if (c.each) {
            EXPECT_EQ(g_page_flushes, rows);
            // The paths read from /proc have their symbolic links resolved, so the vault's path
            // must be resolved too before they are compared.
            const std::string root = fs::canonical(v.dir.path()).string();
            EXPECT_THAT(g_folder_flushes, ::testing::UnorderedElementsAre(root, root + "/web", root + "/mail"));
        }
        const std::size_t batch = platform::FileFlushBatch::kBatch;
        EXPECT_THAT(handed, ElementsAre(batch, batch, 100u));
        ASSERT_EQ(out.written.size(), static_cast<std::size_t>(rows));
        for (int i = 0; i < rows; ++i) {
            const auto& page = out.written[i];
            EXPECT_EQ(page.meta.title, fmt::format("Site {}", i + 1));
            // The index starts at 0 and the titles at 1: index 0 is "Site 1" in "web", index 1 is
            // "Site 2" in "mail".
            EXPECT_TRUE(page.path.starts_with(i % 2 ? "mail/" : "web/")) << page.path;
            auto stored = pages::load_page(v.dir.path(), page.path);
            ASSERT_TRUE(stored) << page.path;
            EXPECT_EQ(stored->meta.id, page.meta.id);
        }
        EXPECT_EQ(v.all().size(), static_cast<std::size_t>(rows));
    }
}

TEST(ImportRun, FileProblemsAreImportErrors) {
    Vault v;
    // A file that can't be read or parsed gives an ImportError, whereas a refused folder or failed
    // write gives a PageError; the caller can tell the two apart by the variant's type.
    auto out = v.run((v.dir / "missing.csv").string(), ImportFormat::LastPass, "skip");
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(std::holds_alternative<ImportError>(*out.error));
    EXPECT_THAT(error_text(out.error), ::testing::StartsWith("Failed to read file: "));
    out = v.run(v.file("bad.json", "{"), ImportFormat::NuvrelJson, "skip");
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(std::holds_alternative<ImportError>(*out.error));
    EXPECT_THAT(error_text(out.error), ::testing::StartsWith("Parse error: "));
    EXPECT_EQ(import_counts_json({1, 2, 3}), R"({"imported":1,"skipped":2,"total":3})");
}

}  // namespace
}  // namespace nuvrel::transfer
