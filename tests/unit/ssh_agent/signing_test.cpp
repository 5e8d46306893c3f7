// The steps of one signature against a vault on disk, with a host whose policy the test sets.
#include "ssh_agent/signing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "ssh_agent/protocol.hpp"
#include "ssh_keys/sign.hpp"
#include "ssh_keys/wire.hpp"
#include "support/fake_api_host.hpp"
#include "support/files.hpp"
#include "support/temp_vault.hpp"
#include "vault/access_log.hpp"
#include "vault/lock.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::ssh_agent {
namespace {

// Built from the source folder, so the key files are found whatever the working directory is.
const std::filesystem::path kDir = std::filesystem::path(NUVREL_SOURCE_DIR) / "tests/vectors/ssh";

// A block field takes one line, so the line breaks of the key file become spaces. The last break
// turns into a trailing space as well.
std::string one_line(std::string_view name) {
    std::string s = testing::slurp(kDir / name);
    for (char& c : s)
        if (c == '\n') c = ' ';
    return s;
}
// The blob is how an agent client names the key it wants, so requests are built from it and not
// from the text line.
std::vector<std::uint8_t> blob_of(std::string_view pub) {
    return ssh_keys::parse_public_key_line(testing::slurp(kDir / pub))->blob;
}

// Each test gets its own vault and limiter. SetUp opens the vault and writes one page with three
// keys; the tests then rewrite that page, change the host's policy or lock the vault, and look at
// what a signature attempt does.
class Signing : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh limiter starts the count at zero. The refusal test depends on this, as it
        // expects exact counts.
        host.limiter = std::make_shared<api::SecretReadLimiter>();
        key = tv.open(*host.vault);
        // "ed" and "twin" each hold one private key, while "liar" adds a public key that belongs
        // to another. The .pub text brings its own line break, so `:::` follows it directly; a key
        // passed through one_line has none left and needs `\n` first.
        write_keys("k.md", ":::secret[ed]\nprivate_key: " + one_line("ed25519.key") +
                               "\n:::\n:::secret[twin]\nprivate_key: " + one_line("rsa2048.key") +
                               "\n:::\n:::secret[liar]\nprivate_key: " + one_line("ed25519.key") +
                               "\npublic_key: " + testing::slurp(kDir / "ecdsa256.pub") + ":::\n");
    }
    // The front matter stays plain and carries the ssh-key tag; only the secret blocks are
    // encrypted, with the current `key`. After another tv.open, `key` must be set again before
    // this is called. Writing to the same page name replaces its blocks.
    void write_keys(const std::string& page, const std::string& body) {
        const std::string text =
            "---\nid: x\ntitle: Keys\ncreated_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-01T00:00:00Z\npinned: "
            "false\narchived: false\ntags:\n- ssh-key\nfolder: ''\nencrypted: false\n---\n" +
            *pages::encrypt_secret_blocks(body, key);
        ASSERT_TRUE(testing::spit(tv / page, text));
    }
    // The signature of the key file itself, opened afresh.
    std::vector<std::uint8_t> signed_by(std::string_view key_file, std::uint32_t flags) {
        // Gives the expected bytes without going through the vault. Comparing them works for the
        // Ed25519 and RSA keys used here, whose signatures come out the same each time; ECDSA
        // signatures usually differ from run to run. The data must be the same "hi" that request()
        // sends.
        auto opened = ssh_keys::parse_openssh_private_key(testing::slurp(kDir / key_file));
        return *ssh_keys::sign_ssh_data(*opened->key, std::vector<std::uint8_t>{'h', 'i'}, flags);
    }
    // Runs a whole attempt, decision first and then signature. Any decision other than Sign, Ask
    // included, comes back as an error with its reason, so a test can compare either outcome in
    // one line.
    std::expected<std::vector<std::uint8_t>, std::string> sign_now(std::string_view pub, std::uint32_t flags = 0) {
        SignAttempt a(host, request(pub, flags));
        auto d = a.decide();
        if (d.next != SignAttempt::Next::Sign) return std::unexpected(d.reason);
        return a.sign();
    }
    // Asks only whether the vault holds anything bound to its key, not what it is. The lock checks
    // below need no more than that.
    bool keys_kept() {
        return *host.vault->key_bound->with(
            [](std::vector<std::shared_ptr<vault::KeyBound>>& k) { return !k.empty(); });
    }
    AgentSignRequest request(std::string_view pub, std::uint32_t flags = 0) {
        return AgentSignRequest{blob_of(pub), {'h', 'i'}, flags};
    }
    // The access log's lines, oldest first.
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        // A vault without a log gives an empty list instead of a failure, so a test can count
        // lines before anything was logged.
        auto months = vault::list_access_log_files(tv.path());
        if (!months || months->empty()) return out;
        std::istringstream in(testing::slurp(vault::access_log_file_path(tv.path(), months->front())));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // A signature blob begins with the algorithm's name as a length-prefixed string, so reading
    // the first string is enough.
    std::string algorithm(const std::vector<std::uint8_t>& blob) {
        ssh_keys::WireReader r(blob);
        return std::string(*r.text());
    }

    testing::TempVault tv;
    testing::FakeApiHost host{base::system_clock()};
    // The key from the latest tv.open. Blocks encrypted with another key could not be read by the
    // opened vault.
    base::SecretBytes key;
};

TEST_F(Signing, SignsWithTheNamedKeyAndLogsEachAttempt) {
    SignAttempt ed(host, request("ed25519.pub"));
    auto d = ed.decide();
    ASSERT_EQ(d.next, SignAttempt::Next::Sign) << d.reason;
    ASSERT_FALSE(host.asked().empty());
    EXPECT_EQ(host.asked().back().client_id, "ssh-agent");
    EXPECT_EQ(host.asked().back().action, "ssh.sign");
    auto blob = ed.sign();
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_EQ(algorithm(*blob), "ssh-ed25519");
    auto lines = log_lines();
    // Decision and signature together make one line, not one each.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find(
            R"("client_id":"ssh-agent","client_name":"SSH agent","scope":"Secrets","action":"ssh.sign","method":"AGENT","target":"k.md","status":200)"),
        std::string::npos)
        << lines[0];

    // The "liar" block claims the P-256 key but holds the Ed25519 one: it lists as P-256, and
    // asking for the P-256 key finds no block of that label holding it.
    SignAttempt liar(host, request("ecdsa256.pub"));
    // The listing goes by the public_key field, so the decision still says Sign. The mismatch
    // shows only in sign(), where the private key is compared with the one asked for.
    auto ld = liar.decide();
    ASSERT_EQ(ld.next, SignAttempt::Next::Sign) << ld.reason;
    EXPECT_EQ(liar.sign().error(), "private key of 'liar' on k.md does not match the requested key");
    // The "twin" block holds RSA; asking for RSA signs with it, SHA-256 for flags 2.
    SignAttempt rsa(host, request("rsa2048.pub", 2));
    ASSERT_EQ(rsa.decide().next, SignAttempt::Next::Sign);
    EXPECT_EQ(algorithm(*rsa.sign()), "rsa-sha2-256");
    lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    // An attempt that was allowed but failed while signing is logged as 500, which keeps it apart
    // from the refusals with 403 and 429.
    EXPECT_NE(lines[1].find(R"("status":500)"), std::string::npos);
    EXPECT_NE(lines[2].find(R"("status":200)"), std::string::npos);
}

TEST_F(Signing, RefusalsBeforeAndAtTheDecision) {
    SignAttempt unknown(host, request("ecdsa384.pub"));
    // A key the vault does not have is turned away before counting and logging: the statuses
    // further down begin with the denied attempt.
    EXPECT_EQ(unknown.decide().reason, "no such key in the vault");
    host.policy = api::PolicyDeny{"policy does not allow ssh.sign on k.md for client 'ssh-agent'"};
    SignAttempt denied(host, request("ed25519.pub"));
    EXPECT_EQ(denied.decide().reason, "policy does not allow ssh.sign on k.md for client 'ssh-agent'");
    // With no rule from the policy, the vault's own setting decides. That setting is "approve"
    // here, so the answer is Ask.
    host.policy = api::PolicyDefault{};
    SignAttempt asks(host, request("ed25519.pub"));
    auto cfg = vault::read_config(tv.path());
    cfg.secret_access_mode = "approve";
    // Room for three attempts: the denied one, `asks` and `spent`. The fourth, `limited`, goes
    // over. A denied attempt uses up a place just as an allowed one does.
    cfg.secret_read_rate_limit_per_minute = 3;
    ASSERT_TRUE(vault::write_config(tv.path(), cfg));
    ASSERT_EQ(asks.decide().next, SignAttempt::Next::Ask);
    EXPECT_EQ(asks.tool_name(), "ssh signature with 'ed'");
    EXPECT_EQ(asks.page(), "k.md");
    EXPECT_EQ(asks.recent_reads(), 2u);  // the denied attempt and this one
    // This call also writes the second 403 to the log.
    EXPECT_EQ(asks.refused_by_user(), "signature denied or not approved in time");
    SignAttempt spent(host, request("ed25519.pub"));
    // Counts as the third attempt but is left unanswered, so it adds no log line.
    EXPECT_EQ(spent.decide().next, SignAttempt::Next::Ask);
    SignAttempt limited(host, request("ed25519.pub"));
    auto r = limited.decide();
    // Only the beginning is compared, because the waiting time at the end depends on the clock.
    EXPECT_TRUE(r.reason.starts_with("rate limit of 3 signatures a minute reached; retry in ")) << r.reason;
    std::vector<std::string> statuses;
    // `"status":` is nine characters long, so the three after it are the code.
    for (const auto& l : log_lines()) statuses.push_back(l.substr(l.find("\"status\":") + 9, 3));
    EXPECT_EQ(statuses, (std::vector<std::string>{"403", "403", "429"}));
    // Locked: refused before anything is counted or logged.
    ASSERT_TRUE(host.vault->clear_keys());
    SignAttempt locked(host, request("ed25519.pub"));
    EXPECT_EQ(locked.decide().reason, "vault is locked");
    EXPECT_EQ(log_lines().size(), 3u);
    // A locked vault lists no identities, and does so without an error.
    EXPECT_TRUE(load_agent_identities(host).empty());
}

TEST_F(Signing, AKeptKeyNeverOutlivesItsBlockOrTheLock) {
    // Written long enough ago for its stamp to stand for what was read: kept from the first list on.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(sign_now("rsa2048.pub", 4), signed_by("rsa2048.key", 4));
    ASSERT_TRUE(keys_kept());
    const auto kept = kept_agent_keys(*host.vault);
    // The size after the first signature is the mark to compare with: a later signature that had
    // to open a key again would raise it.
    const std::size_t opened = kept->size();
    EXPECT_GE(opened, 1u);
    // Other flags than the first time, so a stored signature could not pass here; the kept key has
    // to sign anew.
    EXPECT_EQ(sign_now("rsa2048.pub", 2), signed_by("rsa2048.key", 2));
    EXPECT_EQ(kept->size(), opened) << "the second signature opens nothing";
    auto seen = kept->take_seen();
    EXPECT_EQ(seen.size(), 1u);
    // take_seen hands the record out and leaves none behind. It is put back so that the steps
    // below run against a filled record, which is where a stale answer could come from.
    kept->keep_seen(std::move(seen));

    // The block now holds another key but still names the old one: the kept key must not sign.
    const std::string ed = ":::secret[ed]\nprivate_key: " + one_line("ed25519.key") + "\n:::\n";
    write_keys("k.md", ed + ":::secret[twin]\nprivate_key: " + one_line("rsa3072.key") +
                           "\npublic_key: " + testing::slurp(kDir / "rsa2048.pub") + ":::\n");
    // Label, page and named public key are all as before; only the private key's text has changed.
    // A lookup by those three alone would still sign with the old key.
    EXPECT_EQ(sign_now("rsa2048.pub", 4).error(), "private key of 'twin' on k.md does not match the requested key");
    // Without the stale name the new key signs, and the old one is gone from the vault.
    write_keys("k.md", ed + ":::secret[twin]\nprivate_key: " + one_line("rsa3072.key") + "\n:::\n");
    // With no public_key field, the listing takes the public key from the private one, so the new
    // key is found under its own blob.
    EXPECT_EQ(sign_now("rsa3072.pub", 4), signed_by("rsa3072.key", 4));
    EXPECT_EQ(sign_now("rsa2048.pub", 4).error(), "no such key in the vault");

    // Moved to another page: signed there; deleted: not at all.
    ASSERT_EQ(sign_now("ed25519.pub"), signed_by("ed25519.key", 0));
    // A rename leaves content and modification time alone, so only the path tells that the record
    // is out of date.
    std::filesystem::rename(tv / "k.md", tv / "moved.md");
    SignAttempt moved(host, request("ed25519.pub"));
    ASSERT_EQ(moved.decide().next, SignAttempt::Next::Sign);
    EXPECT_EQ(moved.page(), "moved.md");
    EXPECT_EQ(moved.sign(), signed_by("ed25519.key", 0));
    std::filesystem::remove(tv / "moved.md");
    EXPECT_EQ(sign_now("ed25519.pub").error(), "no such key in the vault");

    // Each lock lets go of the kept keys.
    write_keys("k.md", ed);
    // Signing first fills the kept keys; otherwise the check after the lock would pass without
    // proving anything.
    ASSERT_TRUE(sign_now("ed25519.pub"));
    ASSERT_TRUE(keys_kept());
    ASSERT_TRUE(host.vault->clear_keys());
    EXPECT_FALSE(keys_kept());
    key = tv.open(*host.vault);
    write_keys("k.md", ed);
    ASSERT_TRUE(sign_now("ed25519.pub"));
    ASSERT_TRUE(keys_kept());
    // No lock services are supplied, so letting go of the kept keys cannot depend on one of them.
    vault::KeyLockServices none;
    ASSERT_TRUE(vault::key_lock_vault(*host.vault, none));
    EXPECT_FALSE(keys_kept());
    EXPECT_EQ(sign_now("ed25519.pub").error(), "vault is locked");
    key = tv.open(*host.vault);
    write_keys("k.md", ed);
    ASSERT_TRUE(sign_now("ed25519.pub"));
    vault::lock_vault(*host.vault);
    // lock_vault drops the kept keys, yet the next signature succeeds without another tv.open.
    // That signature fills them again for the last check.
    EXPECT_FALSE(keys_kept());
    // A new master key (another unlock) does too.
    ASSERT_TRUE(sign_now("ed25519.pub"));
    key = tv.open(*host.vault);
    EXPECT_FALSE(keys_kept());
}

TEST(AgentProtocol, ParsesAndEncodes) {
    EXPECT_EQ(check_frame_length(0).error(), "agent message of 0 bytes refused");
    // Both ends of the range are tested: 1 and 262144 bytes (256 KiB) pass, 0 and 262145 do not.
    EXPECT_EQ(check_frame_length(262145).error(), "agent message of 262145 bytes refused");
    EXPECT_TRUE(check_frame_length(262144));
    EXPECT_TRUE(check_frame_length(1));
    const std::vector<std::uint8_t> ids{11, 1, 2, 3};
    // Type 11 asks for the identities. The three bytes after it are not needed and do no harm.
    EXPECT_EQ(parse_agent_request(ids)->kind, AgentRequest::Kind::RequestIdentities);
    const std::vector<std::uint8_t> other{17, 0};
    EXPECT_EQ(parse_agent_request(other)->kind, AgentRequest::Kind::Other);
    // A type without its own handling is not a parse error; the number is kept so the caller can
    // still see it.
    EXPECT_EQ(parse_agent_request(other)->type, 17);
    ssh_keys::WireWriter w;
    w.u8(13);
    w.string(std::string_view("blob"));
    w.string(std::string_view("data"));
    w.u32(6);
    // Two bytes beyond the flags. The request still parses, so trailing bytes are tolerated.
    w.raw(std::vector<std::uint8_t>{9, 9});
    auto full = w.public_bytes();
    auto sign = parse_agent_request(full);
    ASSERT_TRUE(sign);
    EXPECT_EQ(sign->sign.flags, 6u);
    EXPECT_EQ(std::string(sign->sign.data.begin(), sign->sign.data.end()), "data");
    // The message takes 1 + 8 + 8 + 4 = 21 bytes, plus the two extra ones. Each cut from 1 to 20
    // bytes must be called truncated; a cut at 21 would be complete, so the loop stops before it.
    for (std::size_t cut = 1; cut < full.size() - 2; ++cut)
        EXPECT_EQ(parse_agent_request(std::span(full).first(cut)).error(), "message truncated") << cut;
    EXPECT_EQ(failure_message(), std::vector<std::uint8_t>{5});
    // The length prefix is four bytes, highest first, and does not count itself: a one-byte body
    // gives 0, 0, 0, 1.
    EXPECT_EQ(frame(failure_message()), (std::vector<std::uint8_t>{0, 0, 0, 1, 5}));
    const std::vector<std::uint8_t> blob{1, 2};
    const Identity one{blob, "c"};
    // In order: type 12, a count of 1, the blob's length 2 and its bytes, then the comment's
    // length 1 and "c".
    EXPECT_EQ(encode_identities_answer({&one, 1}),
              (std::vector<std::uint8_t>{12, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 0, 0, 0, 1, 'c'}));
    EXPECT_EQ(encode_sign_response(blob), (std::vector<std::uint8_t>{14, 0, 0, 0, 2, 1, 2}));
}

}  // namespace
}  // namespace nuvrel::ssh_agent
