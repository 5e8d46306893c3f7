// The sync state file: its reading rules, its exact written form, and the bound of the
// merge-notice list.
#include "sync/sync_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace nuvrel::sync;
namespace fs = std::filesystem;
using nuvrel::testing::TempDir;

// Puts the text in place without going through write_sync_state, so a test can store input the
// writer would not produce. Binary mode keeps each byte as given, and the temporary stream closes
// at the end of the statement, so the file is complete before the next read.
void put(const fs::path& vault, std::string_view text) {
    fs::create_directories(vault / ".securenotes");
    std::ofstream(vault / ".securenotes" / "sync.json", std::ios::binary | std::ios::trunc) << text;
}

// The read result is dereferenced unchecked, so call this only once the file is known to be there.
std::string file_text(const fs::path& vault) {
    return *nuvrel::base::read_file(vault / ".securenotes" / "sync.json");
}

constexpr const char* kMinimal =
    R"({"sync_version":2,"backend":"hosted","group_id":"g","device_id":"d","last_synced_version":4,"server_url":"https://s"})";

TEST(SyncState, MissingFileIsNoSync) {
    TempDir dir;
    auto r = read_sync_state(dir.path());
    // Two layers are told apart here: the outer result says the read did not fail, the inner
    // optional says there was no state.
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(fs::exists(dir / ".securenotes"));  // reading creates nothing
}

TEST(SyncState, ReadingErrors) {
    struct Case {
        const char* text;
        // Columns count characters up to where reading stopped. In {"sync_version":2} the closing
        // brace is character 18, where backend is found missing; a repeated key is refused at its
        // closing quote, 17 + 1 + 14 = 32. The first problem met wins: the string "2" is reported
        // although group_id is absent too.
        const char* error;
    } cases[] = {
        {"", "JSON error: EOF while parsing a value at line 1 column 0"},
        {"not json", "JSON error: expected ident at line 1 column 2"},
        {R"({"sync_version":2})", "JSON error: missing field `backend` at line 1 column 18"},
        {R"({"sync_version":"2","backend":"hosted"})",
         "JSON error: invalid type: string \"2\", expected u32 at line 1 column 19"},
        {R"({"sync_version":2,"sync_version":2,"backend":"h"})",
         "JSON error: duplicate field `sync_version` at line 1 column 32"},
        {R"({"sync_version":2,"backend":"hosted","group_id":"g","device_id":"d","last_synced_version":4,"server_url":"s"} x)",
         "JSON error: trailing characters at line 1 column 111"},
        // A notice needs all nine members.
        {R"({"sync_version":2,"backend":"h","group_id":"g","device_id":"d","last_synced_version":0,"server_url":"s",
"merge_notices":[{"id":1,"at":"t","version":1,"path":"p","title":"t","mine_lost":true,"kept_updated_at":"","lost_updated_at":""}]})",
         "JSON error: missing field `dismissed` at line 2 column 128"},
        {R"({"sync_version":2,"backend":"h","group_id":"g","device_id":"d","last_synced_version":0,"server_url":"s","merge_notices":null})",
         "JSON error: invalid type: null, expected a sequence at line 1 column 124"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        put(dir.path(), c.text);
        auto r = read_sync_state(dir.path());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, SyncError::Kind::Json);
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

TEST(SyncState, UnreadableFileIsAnIoError) {
    TempDir dir;
    // Byte 0xff cannot occur in UTF-8, so the read is refused as an io error and not as a JSON
    // one.
    put(dir.path(), "{\"backend\":\"\xff\"}");
    auto bad = read_sync_state(dir.path());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "io error: stream did not contain valid UTF-8");
    fs::remove(dir / ".securenotes" / "sync.json");
    // A folder now stands under the file's name, which is why the file had to be removed first; 21
    // is the Linux error number for it.
    fs::create_directory(dir / ".securenotes" / "sync.json");
    auto folder = read_sync_state(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().to_string(), "io error: Is a directory (os error 21)");
}

TEST(SyncState, WrittenForm) {
    TempDir dir;
    SyncStateV2 s;
    s.backend = "hosted";
    s.group_id = "grp";
    s.device_id = "0123456789abcdef0123456789abcdef";
    s.last_synced_version = 0;
    s.server_url = "https://sync.example";
    // The text is compared whole, so member order, the two-space indentation and the space after
    // each colon are fixed as well.
    ASSERT_TRUE(write_sync_state(dir.path(), s));
    // No notices: no key; no commit: null; absent optionals left out; no final line feed.
    EXPECT_EQ(file_text(dir.path()), R"({
  "sync_version": 2,
  "backend": "hosted",
  "group_id": "grp",
  "device_id": "0123456789abcdef0123456789abcdef",
  "last_synced_commit": null,
  "last_synced_version": 0,
  "server_url": "https://sync.example"
})");

    s.last_synced_commit = std::string(40, 'a');
    // The largest unsigned 64-bit value, 2^64 - 1; a detour through a signed integer or a double
    // would change its digits.
    s.last_synced_version = 18446744073709551615u;
    // Covers a negative number and the empty list and object, which stay on one line as [] and {}.
    s.extra =
        nuvrel::base::json::parse(R"({"gdrive_tokens":{"access_token":"a","expires_at":-5},"list":[],"o":{}})")->root();
    // The accented letter comes out as plain UTF-8 and not as an escape, and the empty
    // lost_updated_at still gets its key.
    s.merge_notices.push_back(MergeNotice{3, "2025-01-02T03:04:05.120+00:00", 9, "g/p.md", "T\u00e9", true,
                                          "2025-01-02T00:00:00+00:00", "", false});
    s.restore_key_published = std::string(64, 'f');
    s.vault_id = "v";
    ASSERT_TRUE(write_sync_state(dir.path(), s));
    EXPECT_EQ(file_text(dir.path()), R"({
  "sync_version": 2,
  "backend": "hosted",
  "group_id": "grp",
  "device_id": "0123456789abcdef0123456789abcdef",
  "last_synced_commit": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "last_synced_version": 18446744073709551615,
  "server_url": "https://sync.example",
  "extra": {
    "gdrive_tokens": {
      "access_token": "a",
      "expires_at": -5
    },
    "list": [],
    "o": {}
  },
  "merge_notices": [
    {
      "id": 3,
      "at": "2025-01-02T03:04:05.120+00:00",
      "version": 9,
      "path": "g/p.md",
      "title": "Té",
      "mine_lost": true,
      "kept_updated_at": "2025-01-02T00:00:00+00:00",
      "lost_updated_at": "",
      "dismissed": false
    }
  ],
  "restore_key_published": "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  "vault_id": "v"
})");
    // What was written reads back as it was.
    auto back = read_sync_state(dir.path());
    ASSERT_TRUE(back && *back);
    // Rendering the reread state must give the same bytes, which covers extra and the optionals
    // without comparing them one by one.
    EXPECT_EQ(sync_state_text(**back), file_text(dir.path()));
    EXPECT_EQ((*back)->merge_notices, s.merge_notices);
}

TEST(SyncState, NullAndUnknownMembersAreGoneAfterTheNextWrite) {
    TempDir dir;
    put(dir.path(),
        R"({"sync_version":2,"backend":"gdrive","group_id":"g","device_id":"d","last_synced_version":4,
            "server_url":"s","extra":null,"restore_key_published":null,"future_member":{"x":1}})");
    auto r = read_sync_state(dir.path());
    ASSERT_TRUE(r && *r);
    // A null extra reads as absent and a missing merge_notices as an empty list, whereas a null
    // merge_notices is an error in ReadingErrors.
    EXPECT_FALSE((*r)->extra);
    EXPECT_FALSE((*r)->last_synced_commit);
    EXPECT_TRUE((*r)->merge_notices.empty());
    ASSERT_TRUE(write_sync_state(dir.path(), **r));
    const std::string text = file_text(dir.path());
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("future_member"), std::string::npos);
    EXPECT_EQ(text.find("restore_key_published"), std::string::npos);
    // The commit is the exception: it was missing from the input, yet the writer puts its key with
    // null.
    EXPECT_NE(text.find("\"last_synced_commit\": null"), std::string::npos);
}

TEST(SyncState, WriteFailures) {
    TempDir dir;
    SyncStateV2 s;
    // The private folder cannot be made where a file stands.
    std::ofstream(dir / "file") << "x";
    auto folder = write_sync_state(dir / "file", s);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, SyncError::Kind::Io);
    // rfind with start 0 can match only at the very beginning, so this is a prefix test that
    // leaves the system's own wording open.
    EXPECT_EQ(folder.error().to_string().rfind("io error: ", 0), 0u) << folder.error().to_string();
    // The rename over the target fails where a folder stands in its place.
    fs::create_directories(dir / "v" / ".securenotes" / "sync.json" / "inside");
    // Here the private folder exists and the failure comes later, so the kind is Other and the
    // prefix reads "I/O error" instead of "io error".
    auto w = write_sync_state(dir / "v", s);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, SyncError::Kind::Other);
    EXPECT_EQ(w.error().to_string().rfind("I/O error: ", 0), 0u) << w.error().to_string();
}

// Paths run p0.md, p1.md and so on, so the last notice can be matched to the last conflict. The
// closing true differs from the false given to the notices already listed, which lets the
// mine_lost check tell new from old.
std::vector<ResolvedConflict> resolved(int n) {
    std::vector<ResolvedConflict> out;
    for (int i = 0; i < n; ++i)
        out.push_back(ResolvedConflict{"p" + std::to_string(i) + ".md", "t", "2025-01-01T00:00:00+00:00", "", true});
    return out;
}

TEST(SyncState, MergeNoticesAreBoundedDismissedFirst) {
    // 1'735'689'600 seconds is 2025-01-01T00:00:00Z; the half second on top shows as .500 in the
    // notice's time.
    const auto at = nuvrel::base::UtcDateTime::from_unix(1'735'689'600, 500'000'000);
    struct Case {
        int existing;
        // Counted from 0 while ids start at 1, so index 40 is the notice with id 41.
        int dismissed_index;  // -1: none
        int added;
        // 99 old and 3 new notices make 102, two over the bound of 100. With none dismissed, ids 1
        // and 2 go and the list starts at 3; with id 41 dismissed, that one and id 1 go, so it
        // starts at 2.
        std::vector<std::uint64_t> first_ids;  // the first ids left
        std::size_t size;
    } cases[] = {
        {0, -1, 2, {1, 2}, 2},
        {99, -1, 3, {3, 4}, 100},   // the two oldest go
        {99, 40, 3, {2, 3}, 100},   // the dismissed one and the oldest go
        {100, -1, 5, {6, 7}, 100},  // ids continue from the largest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.existing);
        SyncStateV2 s;
        for (int i = 0; i < c.existing; ++i)
            s.merge_notices.push_back(MergeNotice{static_cast<std::uint64_t>(i + 1), "x", 1, "p", "t", false, "", "",
                                                  i == c.dismissed_index});
        const auto add = resolved(c.added);
        record_merge_notices(s, 42, add, at);
        ASSERT_EQ(s.merge_notices.size(), c.size);
        for (std::size_t i = 0; i < c.first_ids.size(); ++i) EXPECT_EQ(s.merge_notices[i].id, c.first_ids[i]);
        const auto& last = s.merge_notices.back();
        // Trimming must not renumber: the last id is 102 for 99 + 3, although 100 notices remain.
        EXPECT_EQ(last.id, static_cast<std::uint64_t>(c.existing + c.added));
        EXPECT_EQ(last.at, "2025-01-01T00:00:00.500+00:00");
        EXPECT_EQ(last.version, 42u);
        EXPECT_EQ(last.path, add.back().path);
        EXPECT_TRUE(last.mine_lost);
        EXPECT_FALSE(last.dismissed);
        for (const auto& n : s.merge_notices) EXPECT_FALSE(n.dismissed);
    }
    // A single notice with id 7 must be followed by 8, where numbering by the length of the list
    // would give 2.
    SyncStateV2 gap;
    gap.merge_notices.push_back(MergeNotice{7, "x", 1, "p", "t", false, "", "", false});
    record_merge_notices(gap, 1, resolved(1), at);
    EXPECT_EQ(gap.merge_notices.back().id, 8u);
}

}  // namespace
