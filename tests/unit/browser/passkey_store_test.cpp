// The passkey pages of a vault: which pages and blocks count, add-only saves, the use stamp and
// deletion by credential id, whole-body encrypted pages, and no key lost to concurrent writers.
#include "browser/passkey_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "browser/encodings.hpp"
#include "browser/es256.hpp"
#include "browser/passkeys.hpp"
#include "pages/secret.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace nuvrel::browser {
namespace {

namespace fs = std::filesystem;
// Parentheses matter here: they build 32 bytes of value 7, while braces would build a vector of
// the two bytes 32 and 7.
const std::vector<std::uint8_t> kStoreKey(32, 7);
// 43 base64url characters carry 258 bits, so the last one holds four key bits and two spare bits.
// "E" is 000100, which puts 0001 in the key and leaves the spare bits zero. A run of 43 "A" would
// be the key zero, which is no valid P-256 private key.
const std::string kPrivate = std::string(43, 'A').replace(42, 1, "E");  // 32 bytes, value 1

// Writes a page's front matter by hand, so a test can give a page a folder field that disagrees
// with its place on disk. The id mixes the hashes of title and body to keep ids apart between
// pages. The body follows the closing `---` line unchanged, so its final line breaks are just what
// the caller passed, and an encrypted body must already be ciphertext when `encrypted` is true.
std::string page_text(std::string_view title, std::string_view folder, std::string_view body, bool encrypted = false) {
    return fmt::format(
        "---\nid: {}\ntitle: {}\ncreated_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-01T00:00:00Z\n"
        "pinned: false\narchived: false\nfolder: {}\nencrypted: {}\n---\n{}",
        std::hash<std::string_view>{}(title) ^ std::hash<std::string_view>{}(body), title, folder,
        encrypted ? "true" : "false", body);
}

// `extra` lands directly before the closing `:::`, so it must be whole field lines that end in a
// line break. The user id decodes to the four bytes "user". Label and credential id are separate
// arguments because some tests need two blocks with one label.
std::string block(std::string_view label, std::string_view credential, std::string_view extra = "") {
    return fmt::format(":::secret[{}]\ntype: passkey\nuser_id: dXNlcg\ncredential_id: {}\nprivate_key: {}\n{}:::\n",
                       label, credential, kPrivate, extra);
}

// GoogleTest builds a new fixture for each test, so each starts with its own vault folder and a
// clock that has not been advanced. The expected stamps show that this clock starts at 2027-01-15
// 08:00:00 UTC.
class PasskeyStore : public ::testing::Test {
protected:
    // The ASSERT leaves only this helper when the write fails. The calling test goes on with the
    // page missing, and its own expectations then fail as well.
    void put(const fs::path& rel, std::string_view text) {
        fs::create_directories((dir.path() / rel).parent_path());
        ASSERT_TRUE(testing::spit(dir.path() / rel, text));
    }
    // Keeps the order in which load_passkeys returns the passkeys, so comparing the result with a
    // vector checks order as well as content.
    std::vector<std::string> ids(std::string_view rp) {
        std::vector<std::string> out;
        for (const auto& p : load_passkeys(dir.path(), kStoreKey, rp)) out.push_back(p.credential_id);
        return out;
    }
    // Gives the readable body however the page is stored. A whole-body page has its outer layer
    // removed first, because the secret blocks can only be found in the text below it. A page that
    // fails to parse yields a marker word, which then shows up in the failed comparison.
    std::string opened(const fs::path& rel) {
        auto parsed = pages::parse_page_text(testing::slurp(dir.path() / rel));
        if (!parsed) return "unparsable";
        if (parsed->meta.encrypted)
            return pages::decrypt_secret_blocks(*pages::decrypt_full_body(parsed->body, kStoreKey), kStoreKey);
        return pages::decrypt_secret_blocks(parsed->body, kStoreKey);
    }
    testing::TempDir dir{"nuvrel-passkeys"};
    testing::TestClock clock;
};

// A page counts by the folder field in its front matter and by its title, not by the directory it
// lies in: other/b.md is read although it is outside passkeys/. Titles match in any letter case,
// but the folder must be exactly "passkeys", so "Passkeys" and "passkeys/old" are passed over. So
// are the .MD extension, the dot directory and _media.
TEST_F(PasskeyStore, WhichPagesAndBlocksCount) {
    put("passkeys/a.md", page_text("Login.Example.TEST", "passkeys", block("one", "id1")));
    put("other/b.md", page_text("login.example.test", "passkeys", block("two", "id2") + block("two b", "id3")));
    put("passkeys/c.md", page_text("login.example.test", "Passkeys", block("three", "id4")));
    put("passkeys/d.md", page_text("login.example.test", "passkeys/old", block("four", "id5")));
    put("passkeys/e.MD", page_text("login.example.test", "passkeys", block("five", "id6")));
    put(".hidden/f.md", page_text("login.example.test", "passkeys", block("six", "id7")));
    put("_media/g.md", page_text("login.example.test", "passkeys", block("seven", "id8")));
    // Not a passkey, no user id, a key with "+", a padded key: only the last of these loads.
    put("passkeys/h.md",
        page_text("login.example.test", "passkeys",
                  ":::secret[x]\ntype: login\ntype: passkey\nuser_id: dXNlcg\ncredential_id: n1\nprivate_key: " +
                      kPrivate + "\n:::\n" + ":::secret[y]\ntype: passkey\ncredential_id: n2\nprivate_key: " +
                      kPrivate + "\n:::\n" + block("z", "n3").replace(block("z", "n3").find(kPrivate), 1, "+") +
                      block("w", "n4").replace(block("w", "n4").find(kPrivate) + 43, 0, "=")));
    // The link leads back to the passkeys directory. A walk that followed it would reach a.md and
    // h.md a second time and return id1 and n4 twice.
    fs::create_directories(dir.path() / "linked");
    fs::create_symlink(dir.path() / "passkeys", dir.path() / "linked/through");
    // Pages come in path order, so other/b.md precedes passkeys/a.md and passkeys/h.md. Within a
    // page the blocks keep their order in the text, which puts id2 before id3.
    EXPECT_EQ(ids("login.example.test"), (std::vector<std::string>{"id2", "id3", "id1", "n4"}));
    const auto loaded = load_passkeys(dir.path(), kStoreKey, "LOGIN.example.test");
    // ASSERT, not EXPECT, because the lines below index into the vector.
    ASSERT_EQ(loaded.size(), 4u);
    EXPECT_EQ(loaded[0].page_path, "other/b.md");
    EXPECT_EQ(loaded[0].rp_id, "LOGIN.example.test");  // no rp_id field: the one asked for
    EXPECT_EQ(loaded[0].rp_name, "");
    EXPECT_FALSE(loaded[0].last_used);
    // The 43 stored characters decode to 32 whole bytes, and the two spare bits are dropped.
    EXPECT_EQ(loaded[0].private_key.size(), 32u);
    EXPECT_EQ(loaded[0].user_id, (std::vector<std::uint8_t>{'u', 's', 'e', 'r'}));
}

// Takes one sealed page through load, list, use stamp and deletion. Stamping has to decrypt the
// body, change one block and encrypt the whole again. A writer that put back the opened text would
// leave the private key readable on disk.
TEST_F(PasskeyStore, WholeBodyEncryptedPagesOpenForEveryReader) {
    const std::string body = block("sealed (r.test)", "s1", "created: 2026-01-02T00:00:00+00:00\n");
    // The last argument sets `encrypted: true` in the front matter. It has to agree with the
    // ciphertext body, since opened() chooses its way of reading by that flag alone.
    put("passkeys/r.md", page_text("r.test", "passkeys", *pages::encrypt_full_body(body, kStoreKey), true));
    EXPECT_EQ(ids("r.test"), std::vector<std::string>{"s1"});
    ASSERT_EQ(list_passkeys(dir.path(), kStoreKey).size(), 1u);
    ASSERT_TRUE(record_passkey_use(dir.path(), kStoreKey, "passkeys/r.md", "s1", clock));
    const auto page = pages::parse_page_text(testing::slurp(dir.path() / "passkeys/r.md"));
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->meta.encrypted);
    // The flag alone would not prove that the page is still sealed, so the stored body is checked
    // for its ciphertext prefix too.
    EXPECT_TRUE(page->body.starts_with("enc:v1:"));
    EXPECT_NE(opened("passkeys/r.md").find("last_used: 2027-01-15T08:00:00+00:00"), std::string::npos)
        << opened("passkeys/r.md");
    ASSERT_TRUE(delete_passkey(dir.path(), kStoreKey, "passkeys/r.md", "s1", clock));
    EXPECT_TRUE(ids("r.test").empty());
}

TEST_F(PasskeyStore, SaveAddsOnlyAndCreatesThePage) {
    // save_passkey_block takes the lock as an argument instead of acquiring one, so the caller can
    // hold a single lock over several steps. Both saves below run under this one.
    auto lock = PasskeyLock::acquire(dir.path());
    ASSERT_TRUE(lock);
    const std::vector<pages::SecretField> fields{{"type", base::SecretString("passkey")},
                                                 {"rp_name", base::SecretString("")},
                                                 {"user_id", base::SecretString("dXNlcg")},
                                                 {"credential_id", base::SecretString("c1")},
                                                 {"private_key", base::SecretString(kPrivate)}};
    // No page exists yet, so this save has to create one. The title keeps the spelling "New.Test"
    // as given, and the tag "passkey" is added without being passed in.
    auto saved = save_passkey_block(dir.path(), kStoreKey, "New.Test", "alice (New.Test)", fields, *lock, clock);
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_TRUE(saved->path.starts_with("passkeys/"));
    EXPECT_EQ(saved->meta.title, "New.Test");
    EXPECT_EQ(saved->meta.tags, std::vector<std::string>{"passkey"});
    const std::string stored = testing::slurp(dir.path() / saved->path);
    // Even the field name is absent from the stored text, which shows that the block's content is
    // encrypted as a whole and not value by value.
    EXPECT_EQ(stored.find("private_key"), std::string::npos);
    EXPECT_NE(stored.find("enc:v1:"), std::string::npos);
    EXPECT_EQ(opened(saved->path).find("rp_name"), std::string::npos);  // empty values are not written
    // The same label again is refused, never merged into the block that holds a key.
    auto again = save_passkey_block(dir.path(), kStoreKey, "new.test", "alice (New.Test)", fields, *lock, clock);
    // The relying party is spelled "new.test" this time. The conflict shows that the page titled
    // "New.Test" was found again regardless of letter case, and no second page was started.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "secret block error: LabelConflict");
    // The refused save changed nothing: the one credential id is still there, once.
    EXPECT_EQ(ids("new.test"), std::vector<std::string>{"c1"});
}

TEST_F(PasskeyStore, UseStampAndDeleteFindTheirOwnBlock) {
    // Two pages for one rp, and a page holding two blocks of one label.
    put("passkeys/a.md",
        page_text("r.test", "passkeys", "# keep\n\n" + block("same", "k1") + "\n" + block("same", "k2") + "\ntail\n"));
    put("passkeys/b.md", page_text("r.test", "passkeys", block("other", "k3")));
    // Stamped twice on purpose. The second stamp must replace the line written by the first and
    // not add another one.
    ASSERT_TRUE(record_passkey_use(dir.path(), kStoreKey, "passkeys/b.md", "k3", clock));
    clock.advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(record_passkey_use(dir.path(), kStoreKey, "passkeys/b.md", "k3", clock));
    // a.md belongs to the same relying party, so a stamp that went by title alone could have
    // touched it.
    EXPECT_EQ(opened("passkeys/a.md").find("last_used"), std::string::npos);
    const auto b = opened("passkeys/b.md");
    // After 1500 ms the seconds carry a fraction, ".500", while the unadvanced clock gives plain
    // "08:00:00". The `:::` right behind the stamp shows that the field is the last one in its
    // block.
    EXPECT_NE(b.find("last_used: 2027-01-15T08:00:01.500+00:00\n:::"), std::string::npos) << b;
    // Searches again from one character past the first hit, so a leftover stamp would be found.
    EXPECT_EQ(b.find("last_used", b.find("last_used") + 1), std::string::npos) << b;

    // Credential ids are case-sensitive base64url text, so "K2" must not match the block that
    // holds "k2".
    auto missing = delete_passkey(dir.path(), kStoreKey, "passkeys/a.md", "K2", clock);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "secret block error: no passkey with credential id K2");
    // Both blocks in a.md are labelled "same". Deleting by label could remove k1, so only the
    // credential id may decide.
    ASSERT_TRUE(delete_passkey(dir.path(), kStoreKey, "passkeys/a.md", "k2", clock));
    EXPECT_EQ(ids("r.test"), (std::vector<std::string>{"k1", "k3"}));
    const auto a = opened("passkeys/a.md");
    EXPECT_NE(a.find("# keep\n\n:::secret[same]"), std::string::npos) << a;
    // The page had a blank line on each side of the deleted block. Removing just the block would
    // leave two blank lines before "tail", but the expected text has one, so one of them goes with
    // the block.
    EXPECT_NE(a.find(":::\n\ntail"), std::string::npos) << a;
    // A path that climbs out of the vault gets the same answer as a page that does not exist.
    auto bad_path = delete_passkey(dir.path(), kStoreKey, "../x.md", "k1", clock);
    ASSERT_FALSE(bad_path);
    EXPECT_EQ(bad_path.error().to_string(), "page not found: ../x.md");
}

// Runs six cases, each ending both in a page with single blocks and in a page encrypted as a
// whole. A parser that trims or adds a final line break would change the user's text a little with
// each save.
TEST_F(PasskeyStore, DeleteAndUseStampKeepTheBodysEnding) {
    const std::string head = "# Keys\n\n";
    for (const bool whole : {false, true}) {
        for (const std::string ending : {"", "\n", "\n\n"}) {
            SCOPED_TRACE(fmt::format("{} page, {} final breaks", whole ? "whole-body" : "block", ending.size()));
            const std::string body = head + block("gone", "g1") + block("kept", "k1") + "tail text" + ending;
            // Each round overwrites the same file, so nothing from the previous case carries over.
            put("passkeys/e.md",
                page_text("e.test", "passkeys", whole ? *pages::encrypt_full_body(body, kStoreKey) : body, whole));
            ASSERT_TRUE(delete_passkey(dir.path(), kStoreKey, "passkeys/e.md", "g1", clock));
            // "gone" is followed directly by "kept", with no blank line between them. Here the
            // deletion must remove the block's own lines and nothing else, and the blank line
            // under the heading stays.
            const std::string want = head + block("kept", "k1") + "tail text" + ending;
            const auto after = pages::parse_page_text(testing::slurp(dir.path() / "passkeys/e.md"));
            ASSERT_TRUE(after);
            // For a whole-body page, one decryption must already give the full expected text, so
            // the blocks inside are not encrypted a second time. For the other kind only the text
            // from the last `:::` on is compared raw, and opened() checks the rest below.
            if (whole)
                EXPECT_EQ(*pages::decrypt_full_body(after->body, kStoreKey), want);
            else
                EXPECT_TRUE(after->body.ends_with(":::\ntail text" + ending)) << after->body;
            EXPECT_EQ(opened("passkeys/e.md"), want);

            ASSERT_TRUE(record_passkey_use(dir.path(), kStoreKey, "passkeys/e.md", "k1", clock));
            const std::string stamped = opened("passkeys/e.md");
            EXPECT_TRUE(stamped.ends_with("last_used: 2027-01-15T08:00:00+00:00\n:::\ntail text" + ending)) << stamped;
            // The body may grow by just the one stamp line, which is 37 characters. Together with
            // the check of the ending, this rules out line breaks added elsewhere.
            EXPECT_EQ(stamped.size(), want.size() + std::string_view("last_used: 2027-01-15T08:00:00+00:00\n").size());
        }
    }
}

// Listing takes no relying party and covers all passkey pages in the vault. The order is by
// `created`, newest first, so x2 from March precedes the two from January.
TEST_F(PasskeyStore, ListNewestFirstWithoutSecrets) {
    put("passkeys/a.md", page_text("a.test", "passkeys",
                                   block("a1", "x1", "created: 2026-01-01T00:00:00+00:00\n") +
                                       block("a2", "x2", "created: 2026-03-01T00:00:00+00:00\nlast_used: t\n")));
    // The second block has no credential id and must not be listed, which is why three entries are
    // expected from four blocks.
    put("z/b.md", page_text("b.test", "passkeys",
                            block("b1", "x3", "created: 2026-01-01T00:00:00+00:00\n") +
                                ":::secret[no id]\ntype: passkey\n:::\n"));
    const auto all = list_passkeys(dir.path(), kStoreKey);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].credential_id, "x2");
    // The stored text is handed on as it is: "t" is no timestamp and still comes through.
    EXPECT_EQ(all[0].last_used, "t");
    EXPECT_EQ(all[1].credential_id, "x1");  // equal "created": page path order
    EXPECT_EQ(all[2].credential_id, "x3");
    EXPECT_FALSE(all[2].last_used);
}

// The label takes the user name, then the display name, then the word "passkey", whichever is the
// first not empty, with the relying party in brackets.
TEST_F(PasskeyStore, NewLabels) {
    const std::vector<std::uint8_t> id{0xfb, 0xff, 0x00, 0x01, 9, 9};
    const std::vector<std::string> none, taken{"alice (R)"};
    EXPECT_EQ(new_passkey_label("alice", "Alice A", "R", id, none), "alice (R)");
    EXPECT_EQ(new_passkey_label("", "Alice A", "R", id, none), "Alice A (R)");
    EXPECT_EQ(new_passkey_label("", "", "R", id, none), "passkey (R)");
    // A label already taken gets a suffix from the credential id's first four bytes. fb ff 00
    // becomes "-_8A" and 01 becomes "AQ", and the two trailing 9s have no part in it. These bytes
    // also reach the two characters in which base64url differs from plain base64.
    EXPECT_EQ(new_passkey_label("alice", "", "R", id, taken), "alice (R) -_8AAQ");
}

// Registrations racing each other and the use stamps of sign-ins: every key stays.
TEST_F(PasskeyStore, ConcurrentWritersLoseNothing) {
    // One request serves all registrations, so each of them starts from the same label for the
    // same account. Choosing a free label and writing the block must therefore happen as one step,
    // or two threads would pick the same one.
    RegisterRequest req;
    req.rp = {"race.test", "Race"};
    req.user = {"dXNlcg", "carol", ""};
    req.challenge = "c";
    req.origin = "https://race.test";
    // Made before the threads start, so that the sign-ins have a credential that surely exists.
    auto first = create_passkey(dir.path(), kStoreKey, req, clock);
    ASSERT_TRUE(first) << first.error().to_string();
    std::vector<std::thread> threads;
    // Threads only count failures, and the test thread checks the number after the joins. The
    // counter is atomic because twelve threads may raise it.
    std::atomic<int> failures{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            if (!create_passkey(dir.path(), kStoreKey, req, clock)) ++failures;
        });
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            // Naming the credential is needed here. Once a second registration has finished, an
            // empty list would be ambiguous and the sign-in would be refused.
            AuthenticateRequest a{"race.test", "c", "https://race.test", false, {first->reply.credential_id}};
            if (!sign_passkey_assertion(dir.path(), kStoreKey, a, clock)) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    const auto all = load_passkeys(dir.path(), kStoreKey, "race.test");
    // One passkey from before the race and six from the threads. A writer that saved from an
    // outdated copy of the page would drop some of them.
    ASSERT_EQ(all.size(), 7u);
    std::set<std::string> labels;
    for (const auto& p : all) labels.insert(p.label);
    EXPECT_EQ(labels.size(), 7u);
    // New blocks go behind the existing ones, so index 0 is still the first passkey. Its stamp has
    // to survive the registrations that rewrote the page afterwards.
    EXPECT_TRUE(all[0].last_used);
}

}  // namespace
}  // namespace nuvrel::browser
