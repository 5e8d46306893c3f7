// The identities of a vault: which pages and blocks count, their order, and what is skipped.
#include "ssh_keys/agent_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "pages/secret.hpp"
#include "ssh_vectors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::ssh_keys {
namespace {

using test::kDir;
// Pages are encrypted and listed with this same key, so a skipped block is never down to a wrong
// key.
const std::vector<std::uint8_t> kKey(32, 7);

// Drops each line break at the end, so the text can stand in the middle of a line with more after
// it.
std::string trimmed_vec(std::string_view name) {
    std::string s = testing::slurp(kDir / name);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}
// The armoured key on one line, as a block field holds it.
std::string one_line(std::string_view name) {
    // Trimming comes first, so the last line break does not turn into a trailing space.
    std::string s = trimmed_vec(name);
    for (char& c : s)
        if (c == '\n') c = ' ';
    return s;
}

// Global because the log capture is a plain function and cannot carry a test's state. SetUp
// empties it.
std::vector<std::string> warnings;
void capture(base::log::Level level, std::string_view, std::string_view message) {
    // Other levels are left out, so a check for no warnings is not upset by ordinary log lines.
    if (level == base::log::Level::Warn) warnings.emplace_back(message);
}

// Each test writes pages into an empty vault folder and lists it. No vault is opened:
// load_agent_keys needs only the folder and the key.
class AgentKeys : public ::testing::Test {
protected:
    void SetUp() override {
        warnings.clear();
        base::log::set_capture(capture);
    }
    void TearDown() override { base::log::set_capture(nullptr); }

    // A page with the given tags; its blocks are stored encrypted unless `plain`.
    void page(const std::string& rel, std::string_view title, std::string_view tags, const std::string& body,
              bool plain = false) {
        // `plain` stores the blocks unencrypted, to show that such a block is listed as well.
        std::string stored = body;
        if (!plain) stored = *pages::encrypt_secret_blocks(body, kKey);
        // `tags` goes in as raw YAML and has to end with a line break. That lets a test choose the
        // exact spelling, an empty list or an escape included.
        std::string text = "---\nid: x\ntitle: '" + std::string(title) +
                           "'\ncreated_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-01T00:00:00Z\npinned: "
                           "false\narchived: false\n" +
                           std::string(tags) + "folder: ''\nencrypted: false\n---\n" + stored;
        ASSERT_TRUE(testing::spit(vault / rel, text));
    }
    // `fields` must end with a line break, as the closing `:::` needs a line of its own.
    static std::string block(std::string_view label, std::string_view fields) {
        return ":::secret[" + std::string(label) + "]\n" + std::string(fields) + ":::\n";
    }

    testing::TempDir dir{"nuvrel-vault"};
    // Set from `dir`, so it has to be declared after it.
    std::filesystem::path vault = dir.path();
};

// What a list says of each identity, to hold a kept list against a fresh one.
std::vector<std::string> described(const std::vector<AgentKey>& keys) {
    // The fingerprint stands for the key, so a swapped key shows even when page and label stay the
    // same. The list keeps its order, so a changed order counts as a difference too.
    std::vector<std::string> out;
    for (const auto& k : keys)
        out.push_back(k.page + " " + k.label + " " + k.comment + " " + fingerprint_sha256(k.key_blob));
    return out;
}

// After each edit the list made with `kept` is held against one made without it, which reads
// everything anew. The steps build on each other, so moving one changes what the later ones start
// from.
TEST_F(AgentKeys, AKeptListAnswersAsAFreshOneThroughEveryEdit) {
    const std::string tag = "tags:\n- ssh-key\n";
    KeptKeys kept;
    // A page written a moment ago could change again without its time stamp showing it. The pause
    // makes the stamp old enough to be relied on, so the steps after it really use what was kept.
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
    const auto same = [&](const char* step) {
        // Twice: the second list finds what the first one kept.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(described(load_agent_keys(vault, kKey, &kept)), described(load_agent_keys(vault, kKey))) << step;
    };
    page("a.md", "A", tag, block("one", "private_key: " + one_line("ed25519.key") + "\n"));
    page("b.md", "B", tag, block("two", "private_key: " + one_line("rsa2048.key") + "\n"));
    page("note.md", "N", "tags: []\n", "just words\n");
    settle();
    same("settled");
    // Three, though only two pages hold keys: note.md is remembered as well, so a page without the
    // tag need not be read each time.
    ASSERT_EQ(kept.take_seen().size(), 3u);
    // take_seen emptied the record, so this step builds it up again from nothing.
    same("taken");
    const auto was = std::filesystem::last_write_time(vault / "a.md");
    page("a.md", "A", tag, block("one", "private_key: " + one_line("ecdsa256.key") + "\n"));
    // With the old time put back, a record that goes by modification time alone would still answer
    // with the Ed25519 key.
    std::filesystem::last_write_time(vault / "a.md", was);
    same("edited in place with the old mtime");
    settle();
    same("edited, settled");
    // Until now this page was remembered as offering nothing; the new tag has to undo that.
    page("note.md", "N", tag, block("three", "private_key: " + one_line("ecdsa384.key") + "\n"));
    same("tagged");
    settle();
    // The file keeps its modification time under the new name, so the page path in the answer must
    // come from the folder and not from the record.
    std::filesystem::rename(vault / "b.md", vault / "c.md");
    same("renamed");
    std::filesystem::remove(vault / "a.md");
    same("deleted");
    // The key block is still there and only the tag is gone, which alone must take the identity
    // off the list.
    page("c.md", "C", "tags: []\n", block("two", "private_key: " + one_line("rsa2048.key") + "\n"));
    same("untagged");
    settle();
    std::filesystem::create_directories(vault / "d");
    std::filesystem::rename(vault / "note.md", vault / "d" / "note.md");
    same("moved into a folder");
    // a.md is deleted and c.md has lost its tag, so only "three" in the moved note remains. The
    // count also rules out that both lists matched merely by being empty.
    EXPECT_EQ(described(load_agent_keys(vault, kKey, &kept)).size(), 1u);
}

TEST_F(AgentKeys, PagesBlocksAndOrder) {
    const std::string tag = "tags:\n- ssh-key\n";
    // Written before a/y.md but expected after it, so the order comes from the paths and not from
    // the time of writing.
    page("b/x.md", "Bee", tag, block("one", "private_key: " + one_line("ed25519.key") + "\n"));
    // Tag and field name both match in any letter case. "privatekey" without the underscore is
    // another field, so that block offers nothing.
    page("a/y.md", "Ay", "tags:\n- SSH-Key\n",
         block("rsa", "Private_Key: " + one_line("rsa2048.key") + "\n") +
             block("ignored", "privatekey: " + one_line("ecdsa256.key") + "\n") +
             block("again", "private_key: " + one_line("rsa2048.key") + "\n"));
    page("c.md", "", tag, block("plain", "private_key: " + one_line("nocomment.key") + "\n"), true);
    // Not read: wrong tag, wrong extension case, dot and media folders, a dot file.
    const std::string key = block("k", "private_key: " + one_line("ecdsa384.key") + "\n");
    // Each of these pages holds a good key, so its absence can only come from the tag, the file
    // name or the folder.
    page("d.md", "D", "tags:\n- ssh-keys\n", key);
    page("keys.MD", "E", tag, key);
    page(".git/f.md", "F", tag, key);
    page("x/_media/g.md", "G", tag, key);
    page("x/.h.md", "H", tag, key);

    auto keys = load_agent_keys(vault, kKey);
    // Two from a/y.md and one each from b/x.md and c.md.
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].page, "a/y.md");
    EXPECT_EQ(keys[0].label, "rsa");
    // `comment` is built from label and page title, so an empty title leaves "plain ()". The
    // comment inside the key file is kept apart, in public_key.comment.
    EXPECT_EQ(keys[0].comment, "rsa (Ay)");
    EXPECT_EQ(keys[1].label, "again");
    EXPECT_EQ(keys[1].key_blob, keys[0].key_blob);  // the same key twice: two identities
    EXPECT_EQ(keys[2].page, "b/x.md");
    EXPECT_EQ(keys[2].public_key.comment, "ed25519 comment");
    EXPECT_EQ(keys[3].page, "c.md");
    EXPECT_EQ(keys[3].comment, "plain ()");
    EXPECT_EQ(keys[3].key_blob, parse_public_key_line(trimmed_vec("nocomment.pub"))->blob);
    // Pages and blocks that do not count are passed over silently; a warning is for a key that was
    // meant to be used but cannot be.
    EXPECT_TRUE(warnings.empty());

    // The tag spelt through a YAML escape still counts.
    page("e.md", "Esc", "tags:\n- \"SSH\\x2Dkey\"\n", key);
    // YAML reads `\x2D` as "-", so the tag becomes "SSH-key". A plain text search of the file for
    // "ssh-key" would miss this page.
    keys = load_agent_keys(vault, kKey);
    ASSERT_EQ(keys.size(), 5u);
    EXPECT_EQ(keys[4].page, "e.md");

    // A vault folder whose own name begins with "." offers nothing.
    testing::TempDir outer;
    std::filesystem::create_directories(outer / ".vault");
    // The copy holds the same five working identities, so the empty list is due to the folder's
    // name alone.
    std::filesystem::copy(vault, outer / ".vault", std::filesystem::copy_options::recursive);
    EXPECT_TRUE(load_agent_keys(outer / ".vault", kKey).empty());
}

TEST_F(AgentKeys, PublicKeyFieldsAndPassphrases) {
    const std::string tag = "tags:\n- ssh-key\n";
    // One encrypted key serves three blocks: with the right passphrase, with none and with a wrong
    // one. Only the passphrase can make the difference between them.
    const std::string enc = one_line("ed25519-aes256-ctr.key");
    page("p.md", "P", tag,
         // Listed from the public key alone: the private key is not opened.
         block("pub-only", "private_key: garbage\npublic_key:   " + trimmed_vec("ecdsa256.pub") + "  \n") +
             // A public key of another key is listed as written.
             block("lying",
                   "private_key: " + one_line("ed25519.key") + "\npublic_key: " + trimmed_vec("rsa2048.pub") + "\n") +
             // One that does not parse falls back to the key file, with its comment.
             block("fallback", "private_key: " + one_line("ed25519.key") + "\npublic_key: ssh-ed25519 nonsense\n") +
             block("locked", "private_key: " + enc + "\npassphrase: correct horse battery\n") +
             block("no-pass", "private_key: " + enc + "\n") +
             block("bad-pass", "private_key: " + enc + "\npassphrase: wrong\n") +
             block("not-a-key", "private_key: " + one_line("rsa-pkcs1.key") + "\n") + block("none", "user: x\n"));
    auto keys = load_agent_keys(vault, kKey);
    // Of eight blocks, four are listed and three give a warning. "none" has no key field at all
    // and is skipped without one.
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].label, "pub-only");
    EXPECT_EQ(keys[0].key_blob, parse_public_key_line(trimmed_vec("ecdsa256.pub"))->blob);
    EXPECT_EQ(keys[1].label, "lying");
    // Listing does not compare the two keys of a block. The mismatch comes out when a signature is
    // asked for.
    EXPECT_EQ(keys[1].key_blob, parse_public_key_line(trimmed_vec("rsa2048.pub"))->blob);
    EXPECT_EQ(keys[2].label, "fallback");
    // This comment exists only in the key file, which proves that the file was opened and the
    // broken public key ignored.
    EXPECT_EQ(keys[2].public_key.comment, "ed25519 comment");
    EXPECT_EQ(keys[3].label, "locked");
    // The encrypted file holds the same Ed25519 key as the plain one, so equal blobs show that it
    // was really unlocked.
    EXPECT_EQ(keys[3].key_blob, keys[2].key_blob);
    // Warnings come in the order of the blocks, and each names label, page and reason.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0],
              "[ssh-agent] key 'no-pass' on p.md skipped: key is passphrase-protected and the block has no passphrase "
              "field");
    EXPECT_EQ(warnings[1],
              "[ssh-agent] key 'bad-pass' on p.md skipped: the passphrase in the block does not unlock this key");
    EXPECT_EQ(warnings[2],
              "[ssh-agent] key 'not-a-key' on p.md skipped: not an OpenSSH private key: missing openssh-key-v1 header");

    // block_to_agent_key: the first field of each name counts; a needless passphrase is ignored.
    std::vector<pages::SecretField> fields;
    // The upper-case name must still be found as the passphrase, since the key in the next field
    // cannot be opened without it.
    fields.push_back({"PASSPHRASE", base::SecretString("correct horse battery")});
    fields.push_back({"private_key", base::SecretString(enc)});
    // If the last field of a name won, this text would make the call fail.
    fields.push_back({"private_key", base::SecretString("garbage")});
    auto opened = block_to_agent_key(fields);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->public_key.blob, keys[2].key_blob);
    // Called directly, a block without a private key is an error, whereas the listing above leaves
    // such a block out without a word.
    EXPECT_EQ(block_to_agent_key({}).error(), "block has no private_key field");
}

TEST_F(AgentKeys, WholeBodyEncryptedPagesOfferNothing) {
    const std::string body = block("k", "private_key: " + one_line("ed25519.key") + "\n");
    // Encrypted with the right key, so the page is left out because of its form and not because it
    // could not be decrypted.
    std::string stored = *pages::encrypt_full_body(body, kKey);
    std::string text =
        "---\nid: x\ntitle: T\ncreated_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-01T00:00:00Z\npinned: "
        "false\narchived: true\ntags:\n- ssh-key\nfolder: ''\nencrypted: true\n---\n" +
        stored;
    ASSERT_TRUE(testing::spit(vault / "w.md", text));
    EXPECT_TRUE(load_agent_keys(vault, kKey).empty());
    // page() writes `archived: false` and `encrypted: false`, so this is an ordinary page with the
    // same block. The one identity shows that the block itself is good and that w.md still adds
    // nothing.
    page("archived.md", "A", "tags:\n- ssh-key\n", body);
    EXPECT_EQ(load_agent_keys(vault, kKey).size(), 1u);
}

}  // namespace
}  // namespace nuvrel::ssh_keys
