/*
 * Tests the storage of internal records: encrypt_value seals a text, write_internal_file puts it
 * in the vault's internal folder, and read_internal_file gives back the plain text. The folder has
 * to exist before a write, so the fixture creates it for every test. Reading accepts sealed and
 * plain files alike, and gives no value for a file it cannot make sense of.
 */
#include "pages/internal_records.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>

#include "support/files.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

using nuvrel::testing::spit;

namespace nuvrel::pages {
namespace {

namespace fs = std::filesystem;

using testing::key_of;
const auto kRecordKey = key_of(0x42);

// The mask drops the file type bits, leaving just the permissions to compare. The struct starts
// zeroed, so a failed stat reports 0 and not leftover memory.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

class InternalRecords : public ::testing::Test {
protected:
    // Must stay declared before dir, whose initialiser calls vault.path(); members are initialised
    // in declaration order.
    testing::TempDir vault{"internal-records"};
    fs::path dir = internal_dir(vault.path());
    void SetUp() override { ASSERT_TRUE(ensure_internal_dir(vault.path()).has_value()); }
};

TEST_F(InternalRecords, FolderIsCreatedOwnerOnly) {
    EXPECT_EQ(dir, vault.path() / ".securenotes" / "internal");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    // Opens the folder to everyone, to show that a second call tightens a folder that already
    // exists and does not only set the mode on creation.
    fs::permissions(dir, fs::perms::all);
    ASSERT_TRUE(ensure_internal_dir(vault.path()).has_value());
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(InternalRecords, EncryptedFileWithBlankLinesIsOpenedOnlyWithItsKey) {
    auto enc = encrypt_value(R"([{"id":"a"}])", kRecordKey);
    ASSERT_TRUE(enc.has_value());
    EXPECT_TRUE(enc->starts_with("enc:v1:"));
    // The sealed value is a single line, so line feeds around it can be dropped on reading without
    // touching the value.
    EXPECT_EQ(enc->find('\n'), std::string::npos);
    spit(dir / "security-alerts.json", "\n\n" + *enc + "\n\n");
    auto read = read_internal_file(dir / "security-alerts.json", kRecordKey);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->view(), R"([{"id":"a"}])");
    // A wrong key gives no value at all, never garbled text.
    EXPECT_FALSE(read_internal_file(dir / "security-alerts.json", key_of(1)).has_value());
}

TEST_F(InternalRecords, PlainFileIsReturnedAsRead) {
    spit(dir / "vault-stats.json", "{\n  \"snapshots\": []\n}\n");
    auto read = read_internal_file(dir / "vault-stats.json", kRecordKey);
    ASSERT_TRUE(read.has_value());
    // Without the sealed prefix the text comes back byte for byte, its last line feed included.
    EXPECT_EQ(read->view(), "{\n  \"snapshots\": []\n}\n");
}

TEST_F(InternalRecords, UnreadableFormsGiveNone) {
    auto enc = encrypt_value("x", kRecordKey);
    ASSERT_TRUE(enc.has_value());
    // The prefix "enc:v1:" takes 7 characters, so the space lands 13 characters into the encoded
    // part. Blank lines around a value are tolerated, blanks within it are not.
    spit(dir / "blank.json", enc->substr(0, 20) + " " + enc->substr(20));
    spit(dir / "bad-utf8.json", "{\"a\":\"\xff\"}");
    // Four base64 characters give three bytes, too few to hold even a nonce.
    spit(dir / "short.json", "enc:v1:QUJD");
    for (const char* name : {"blank.json", "bad-utf8.json", "short.json", "missing.json"})
        EXPECT_FALSE(read_internal_file(dir / name, kRecordKey).has_value()) << name;
}

TEST_F(InternalRecords, FreshNonceEachTime) {
    auto a = encrypt_value("same", kRecordKey);
    auto b = encrypt_value("same", kRecordKey);
    ASSERT_TRUE(a && b);
    // Equal texts under one key must differ once sealed, or the files would reveal that their
    // contents match.
    EXPECT_NE(*a, *b);
    // Both go to the same file, so the second round also shows that a write replaces what was
    // there.
    for (const auto& v : {*a, *b}) {
        ASSERT_TRUE(write_internal_file(dir / "templates.json", v).has_value());
        auto read = read_internal_file(dir / "templates.json", kRecordKey);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->view(), "same");
    }
}

TEST_F(InternalRecords, CipherFailureIsGeneralIoError) {
    // Only the length matters here: three bytes are no valid key.
    const std::array<std::uint8_t, 3> bad{};
    auto enc = encrypt_value("x", bad);
    ASSERT_FALSE(enc.has_value());
    EXPECT_FALSE(enc.error().is_os());
    EXPECT_FALSE(enc.error().to_string().empty());
}

TEST_F(InternalRecords, WriteNeedsTheFolderAndLeavesAnOwnerOnlyFile) {
    // A vault whose internal folder was never made; the write must fail and not create it on the
    // way.
    testing::TempDir other{"internal-records-missing"};
    auto failed = write_internal_file(internal_dir(other.path()) / "share-log.json", "[]");
    ASSERT_FALSE(failed.has_value());
    // The system's message is kept in the text, yet the error is a general one, so callers cannot
    // rely on is_os to spot a missing folder.
    EXPECT_FALSE(failed.error().is_os());
    EXPECT_EQ(failed.error().to_string(), "I/O error: No such file or directory (os error 2)");

    ASSERT_TRUE(ensure_internal_dir(other.path()).has_value());
    const auto file = internal_dir(other.path()) / "share-log.json";
    ASSERT_TRUE(write_internal_file(file, "[]").has_value());
    EXPECT_EQ(mode_of(file), 0600u);
    std::ifstream f(file, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(back, "[]");
}

// A record sealed by an outside implementation of the cipher is read back.
TEST_F(InternalRecords, RecordSealedByPythonIsRead) {
    const std::string script = std::string(NUVREL_SOURCE_DIR) + "/tests/peers/pages_secret_peer.py";
    std::string kh;
    // Spells each key byte as two hex digits, high half first: 0x4a becomes "4" then "a".
    for (auto b : kRecordKey) {
        kh += "0123456789abcdef"[b >> 4];
        kh += "0123456789abcdef"[b & 15];
    }
    auto r = testing::run_command("/usr/bin/python3 " + testing::shell_quote(script) + " seal " + kh + " " +
                                  "5b7b226964223a2270227d5d");  // [{"id":"p"}]
    ASSERT_EQ(r.exit_code, 0);
    // The script's output is stored as it came; a line feed at its end would do no harm, since
    // reading drops those around a sealed value.
    spit(dir / "usage-journal.json", r.out);
    auto read = read_internal_file(dir / "usage-journal.json", kRecordKey);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->view(), R"([{"id":"p"}])");
}

}  // namespace
}  // namespace nuvrel::pages
