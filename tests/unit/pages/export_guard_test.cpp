/*
 * Covers two checks made on exports: an apostrophe is put before CSV cells that a spreadsheet
 * would read as a formula, and export targets that end up inside the vault are refused. The cell
 * test is a plain table, while the path test builds real folders and a symbolic link, because the
 * answer depends on what the file system resolves.
 */
#include "pages/export_guard.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace nuvrel::pages;
namespace fs = std::filesystem;
using nuvrel::testing::TempDir;

TEST(GuardCsvCell, OnlyTheFirstCharacterCounts) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"=1+1", "'=1+1"}, {"+1", "'+1"},   {"-1", "'-1"},  {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},   {"\rx", "'\rx"}, {"", ""},       {"a=1", "a=1"},
        {" =1", " =1"},    {"'=1", "'=1"},  {"\nx", "\nx"},
    };
    for (const auto& c : cases) EXPECT_EQ(guard_csv_cell(c.in), c.out) << c.in;
}

TEST(EnsureExportOutsideVault, ResolvesBeforeComparing) {
    TempDir root;
    const auto vault = root / "vault";
    fs::create_directories(vault / "general");
    fs::create_directories(root / "elsewhere");
    // A second way into the vault that the text of the path does not show.
    fs::create_symlink(vault, root / "elsewhere" / "to-vault");
    // The target need not exist yet. "vault2" begins with the same letters as "vault" but is
    // outside, so whole path components must be compared.
    struct Case {
        fs::path target;
        bool inside;
    } cases[] = {
        {vault, true},
        {vault / "general" / "x.csv", true},
        {vault / "not" / "yet" / "x.csv", true},
        {root / "elsewhere" / "to-vault" / "x.csv", true},
        {root / "elsewhere" / "x" / ".." / ".." / "vault" / "x.csv", true},
        // Once "missing" existed, its ".." would lead back through the link.
        {root / "elsewhere" / "missing" / ".." / "to-vault" / "x.csv", true},
        {root / "elsewhere" / ".." / "x.csv", false},
        {root / "vault2" / "x.csv", false},
        {root / "elsewhere" / "x.csv", false},
        {root / "x.csv", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        auto r = ensure_export_outside_vault(vault, c.target);
        // A result without a value is the refusal.
        EXPECT_EQ(!r.has_value(), c.inside);
        if (!r) {
            EXPECT_EQ(r.error().to_string(), "crypto error: " + std::string(kExportIntoVaultRefusal));
        }
    }
}
