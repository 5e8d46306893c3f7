/*
 * Tests writing generated values to a file as JSON, CSV or plain text. The format name and the
 * target are checked first, and a target that resolves into the open vault is refused, so a
 * refusal creates nothing and changes nothing. A successful export replaces the whole file and
 * leaves it with mode 0600, while a failed write keeps the earlier content.
 */
#include "generator/export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/write_faults.hpp"

using nuvrel::testing::slurp;
using nuvrel::testing::spit;

using namespace nuvrel::generator;
namespace fs = std::filesystem;
using nuvrel::testing::TempDir;

namespace {

// The mask drops the file type and keeps the permission bits. The struct starts zeroed, so a path
// that cannot be read gives mode 0 and fails the comparison.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(ExportGenerated, Formats) {
    const std::vector<std::string> three = {"one", "t\"wo", "=1+1"};
    // CSV doubles quotes and puts an apostrophe before values starting with =, +, -, @, tab or
    // carriage return, which a spreadsheet could run as a formula; JSON and text leave those as
    // they are. With no values, CSV still has its header line.
    struct Case {
        std::vector<std::string> values;
        const char* format;
        std::string content;
    } cases[] = {
        {three, "json", "[\n  \"one\",\n  \"t\\\"wo\",\n  \"=1+1\"\n]"},
        {three, "csv", "value\n\"one\"\n\"t\"\"wo\"\n\"'=1+1\"\n"},
        {three, "txt", "one\nt\"wo\n=1+1"},
        {{}, "json", "[]"},
        {{}, "csv", "value\n"},
        {{}, "txt", ""},
        {{"a\nb", "-x", "@y", "\tz", "\rw", "+v", "é\x01"},
         "csv",
         "value\n\"a\nb\"\n\"'-x\"\n\"'@y\"\n\"'\tz\"\n\"'\rw\"\n\"'+v\"\n\"é\x01\"\n"},
        {{"é\x01\\"}, "json", "[\n  \"é\\u0001\\\\\"\n]"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const auto target = dir / "out.file";
        spit(target, std::string(4096, 'x'));  // a longer earlier file leaves nothing behind
        ASSERT_TRUE(export_generated(c.values, target, c.format, std::nullopt));
        EXPECT_EQ(slurp(target), c.content);
        EXPECT_EQ(mode_of(target), 0600u);
    }
}

TEST(ExportGenerated, RefusalsLeaveFilesAlone) {
    TempDir outside, vault;
    const auto kept = outside / "kept.csv";
    spit(kept, "earlier");
    EXPECT_EQ(export_generated({"a"}, kept, "CSV", std::nullopt).error(), "Unknown export format: CSV");
    EXPECT_EQ(export_generated({"a"}, kept, "xlsx", std::nullopt).error(), "Unknown export format: xlsx");
    EXPECT_EQ(slurp(kept), "earlier");

    const std::string refusal =
        "crypto error: refusing to export secrets into the vault directory — the file would be committed and "
        "synced in cleartext. Choose a location outside the vault.";
    fs::create_directories(vault / "general");
    // The link lies outside the vault but leads to its general directory, so comparing path text
    // alone would miss it.
    fs::create_symlink(vault.path() / "general", outside / "link");
    // The targets are an existing vault directory, directories that do not exist yet, the link,
    // and a path through `..` that reaches the vault when both temporary directories share a
    // parent.
    for (const auto& target : {vault / "general" / "out.txt", vault / "new" / "deeper" / "out.txt",
                               outside / "link" / "out.txt", outside / ".." / vault.path().filename() / "x.json"}) {
        SCOPED_TRACE(target.string());
        EXPECT_EQ(export_generated({"a"}, target, "txt", vault.path()).error(), refusal);
        EXPECT_FALSE(fs::exists(target));
    }
    // Outside the vault the open vault changes nothing.
    ASSERT_TRUE(export_generated({"a"}, outside / "fine.txt", "txt", vault.path()));
    EXPECT_EQ(slurp(outside / "fine.txt"), "a");

    // A failed write leaves the earlier file as it was.
    {
        // The block limits the fault to this one export, so the read and the export after it work
        // normally.
        nuvrel::testing::ScopedWriteFault fault(nuvrel::testing::WriteFault::Fail, EIO);
        EXPECT_EQ(export_generated({"new"}, kept, "txt", std::nullopt).error(), "Input/output error (os error 5)");
    }
    EXPECT_EQ(slurp(kept), "earlier");
    // Outside the vault a missing parent directory is an error; it is not created.
    EXPECT_EQ(export_generated({"a"}, outside / "missing" / "x.txt", "txt", std::nullopt).error(),
              "No such file or directory (os error 2)");
}
