// Registration and assertion against a vault folder: request checks, key rules, the choice of
// passkey and what a reply holds.
#include "browser/passkeys.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "browser/encodings.hpp"
#include "browser/passkey_store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace nuvrel::browser {
namespace {

// Differs from the relying party keys on purpose of role: this one opens the vault's pages, while
// passkey private keys are stored inside them.
const std::vector<std::uint8_t> kCeremonyKey(32, 9);

// Only scheme and host decide: port, path and user info are dropped, and letter case is ignored.
// The host must equal the rp id or end in a dot followed by it, so "evillogin.example.test" fails
// although its text ends in "login.example.test". Plain http passes for localhost and names below
// it, but not for 127.0.0.1.
TEST(OriginMatchesRpId, Table) {
    struct Case {
        std::string_view origin, rp;
        bool ok;
    };
    // The literal with "b\xc3\xbc" is split because a hex escape takes in all hex digits that
    // follow, and the "c" of "cher" would be read as one. That host is converted to its ASCII form
    // before the comparison, so it matches the "xn--" rp id.
    const Case cases[] = {
        {"https://login.example.test", "login.example.test", true},
        {"https://LOGIN.Example.test:8443/path?q", "login.example.test", true},
        {"https://a.b.login.example.test", "Login.Example.Test", true},
        {"https://user:pw@login.example.test", "login.example.test", true},
        {"https://login.example.test.evil.example", "login.example.test", false},
        {"https://evillogin.example.test", "login.example.test", false},
        {"http://login.example.test", "login.example.test", false},
        {"http://localhost:3000", "localhost", true},
        {"http://app.localhost", "app.localhost", true},
        {"http://127.0.0.1", "127.0.0.1", false},
        {"https://127.0.0.1", "127.0.0.1", true},
        {"https://example.test", "example.test/x", false},
        {"https://example.test", "", false},
        {"ftp://example.test", "example.test", false},
        {"example.test", "example.test", false},
        {"https://", "example.test", false},
        {"https://b\xc3\xbc"
         "cher.example",
         "xn--bcher-kva.example", true},
        {"https://ex ample.test", "ex ample.test", false},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_matches_rp_id(c.origin, c.rp), c.ok) << c.origin << " " << c.rp;
}

// An address is no domain with parents, and one label is a whole top-level domain: neither is a
// suffix an rp id may claim. Only the loopback name stands alone.
TEST(OriginMatchesRpId, AddressesAndSingleLabels) {
    struct Case {
        std::string_view origin, rp;
        bool ok;
    };
    const Case cases[] = {
        {"https://127.0.0.1", "127.0.0.1", true},
        {"https://10.0.0.1:8443/x", "10.0.0.1", true},
        {"https://0x7f.1", "127.0.0.1", true},
        {"https://[::1]", "[::1]", true},
        {"https://[2001:DB8:0:0:0:0:0:1]", "[2001:db8::1]", true},
        {"https://[2001:db8::1]", "[2001:DB8::1]", true},
        {"http://localhost", "localhost", true},
        {"https://localhost:8443", "localhost", true},
        {"http://app.localhost:3000", "localhost", true},
        {"https://bank.test", "bank.test", true},
        {"https://login.bank.test", "bank.test", true},
        {"https://127.0.0.1", "0.0.1", false},
        {"https://127.0.0.1", "0.1", false},
        {"https://127.0.0.1", "1", false},
        {"https://10.0.0.1", "1", false},
        {"https://10.0.0.1", "0.0.1", false},
        {"https://0x7f.1", "0.0.1", false},
        {"https://[::1]", "::1", false},
        {"https://[::1]", "1]", false},
        {"https://[2001:db8::1]", "[2001:db8::2]", false},
        {"https://bank.test", "test", false},
        {"https://bank.test", "TEST", false},
        {"https://bank.test", "test.", false},
        {"https://bank.test.", "test.", false},
        {"https://intranet", "intranet", false},
        {"https://login.bank.test", "localhost", false},
        {"https://localhost.bank.test", "localhost", false},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_matches_rp_id(c.origin, c.rp), c.ok) << c.origin << " " << c.rp;
}

// The request builders return valid requests, and each test then spoils one field. A refusal can
// so be traced to that field alone.
class Ceremonies : public ::testing::Test {
protected:
    // The user id decodes to "user-1". The display name is left empty, so an empty `name` leaves
    // the label with no user text to use.
    RegisterRequest reg(std::string name = "alice") {
        RegisterRequest r;
        r.rp = {"login.example.test", "Login"};
        r.user = {"dXNlci0x", std::move(name), ""};
        r.challenge = "Y2hhbGxlbmdl";
        r.origin = "https://login.example.test";
        return r;
    }
    // An empty `allow` list accepts whichever passkey the relying party has, provided there is
    // just one.
    AuthenticateRequest auth(std::vector<std::string> allow = {}) {
        return {"login.example.test", "abc", "https://login.example.test", false, std::move(allow)};
    }
    // A passkeys page for `rp` holding one block with the given stored key.
    void fs_put(const std::string& rp, const std::string& key) {
        // Writes the page directly and not through create_passkey, because a registration would
        // not produce the malformed keys these tests need. The relying party serves as id, title
        // and file name, so each one gets its own page.
        const auto file = dir.path() / "passkeys" / (rp + ".md");
        std::filesystem::create_directories(file.parent_path());
        ASSERT_TRUE(
            testing::spit(file, fmt::format("---\nid: {0}\ntitle: {0}\ncreated_at: 2026-01-01T00:00:00Z\n"
                                            "updated_at: 2026-01-01T00:00:00Z\npinned: false\narchived: false\n"
                                            "folder: passkeys\nencrypted: false\n---\n:::secret[k]\ntype: passkey\n"
                                            "user_id: dQ\ncredential_id: AAAA\nprivate_key: {1}\n:::\n",
                                            rp, key)));
    }
    // The refusal's text, marked when it is the request's own fault.
    std::string error_of(const std::expected<CreatedPasskey, RegistrationFailure>& r) {
        // Success becomes the word "ok", so accepted and refused calls can be checked with the
        // same kind of comparison.
        if (r) return "ok";
        return (r.error().request_fault ? "request: " : "") + r.error().to_string();
    }
    testing::TempDir dir{"nuvrel-ceremony"};
    testing::TestClock clock;
};

TEST_F(Ceremonies, RegistrationRefusals) {
    auto r = reg();
    // -257 is the COSE number for RS256 and -7 the one for ES256. The list is an offer: it is
    // enough that -7 appears somewhere in it, and a list without it is refused.
    r.pub_key_cred_params = {-257};
    EXPECT_EQ(error_of(create_passkey(dir.path(), kCeremonyKey, r, clock)),
              "request: secret block error: relying party does not accept ES256 (P-256) credentials");
    // The first registration in this test that succeeds. It leaves the one passkey that the checks
    // further down count on.
    r.pub_key_cred_params = {-257, -7};
    EXPECT_EQ(error_of(create_passkey(dir.path(), kCeremonyKey, r, clock)), "ok");
    r = reg();
    // "+" belongs to plain base64 but not to base64url. This refusal comes without the "request: "
    // mark, unlike the ones for algorithm, origin and excluded credential.
    r.user.id = "a+b";
    EXPECT_EQ(error_of(create_passkey(dir.path(), kCeremonyKey, r, clock)),
              "secret block error: user id: not base64url");
    r = reg();
    r.origin = "http://login.example.test";
    EXPECT_EQ(error_of(create_passkey(dir.path(), kCeremonyKey, r, clock)),
              "request: secret block error: origin http://login.example.test is not within relying party "
              "login.example.test");
    const auto stored = load_passkeys(dir.path(), kCeremonyKey, "login.example.test");
    // Four attempts so far and one stored passkey, so the refused ones wrote nothing.
    ASSERT_EQ(stored.size(), 1u);
    r = reg();
    // Excluded ids are compared as text. With a "=" added, the id no longer equals the stored one,
    // so the registration goes through and adds a second passkey. The exact id below is refused.
    r.exclude_credentials = {stored[0].credential_id + "="};
    EXPECT_EQ(error_of(create_passkey(dir.path(), kCeremonyKey, r, clock)), "ok");
    r.exclude_credentials = {stored[0].credential_id};
    EXPECT_EQ(error_of(create_passkey(dir.path(), kCeremonyKey, r, clock)),
              "request: secret block error: a passkey for this account is already in the vault");
    EXPECT_EQ(load_passkeys(dir.path(), kCeremonyKey, "login.example.test").size(), 2u);
}

TEST_F(Ceremonies, RegistrationReplyAndBlock) {
    // With user name and display name both empty, the label has to fall back to "passkey".
    auto r = reg("");
    r.user.id = "";
    EXPECT_EQ(error_of(create_passkey(dir.path(), kCeremonyKey, r, clock)), "secret block error: user id: empty");
    r.user.id = "dQ";
    auto made = create_passkey(dir.path(), kCeremonyKey, r, clock);
    ASSERT_TRUE(made) << made.error().to_string();
    const auto& x = made->reply;
    // 22 unpadded base64url characters are 16 bytes, since 128 bits divided by 6 rounds up to 22.
    EXPECT_EQ(x.credential_id.size(), 22u);
    // 198 characters are 148 bytes: a 32-byte hash, 1 flag byte, a 4-byte counter, a 16-byte
    // authenticator id, a 2-byte length, the 16-byte credential id and a 77-byte COSE key.
    EXPECT_EQ(x.authenticator_data.size(), 198u);
    // 178 bytes, which is 30 more than the authenticator data wrapped inside.
    EXPECT_EQ(x.attestation_object.size(), 238u);
    // 91 bytes, the size of an uncompressed P-256 key in its DER public key structure.
    EXPECT_EQ(x.public_key.size(), 122u);
    const auto ad = *decode_base64url(x.authenticator_data);
    // The flag byte comes right after the 32-byte SHA-256 hash of the rp id.
    EXPECT_EQ(ad[32], kRegistrationFlags);
    // Compared byte by byte and not as parsed JSON, because the signature in a sign-in covers a
    // hash of these bytes. Member order and the absence of spaces are therefore part of the
    // result. The challenge appears in the encoded form in which it was sent.
    EXPECT_EQ(
        *decode_base64url(x.client_data_json),
        std::vector<std::uint8_t>(
            base::as_bytes(
                R"({"type":"webauthn.create","challenge":"Y2hhbGxlbmdl","origin":"https://login.example.test","crossOrigin":false})")
                .begin(),
            base::as_bytes(
                R"({"type":"webauthn.create","challenge":"Y2hhbGxlbmdl","origin":"https://login.example.test","crossOrigin":false})")
                .end()));
    const auto loaded = load_passkeys(dir.path(), kCeremonyKey, "login.example.test");
    ASSERT_EQ(loaded.size(), 1u);
    // The brackets hold the rp id. The relying party's name, "Login", is not used here.
    EXPECT_EQ(loaded[0].label, "passkey (login.example.test)");
    EXPECT_EQ(loaded[0].created, "2027-01-15T08:00:00+00:00");
    EXPECT_EQ(loaded[0].user_id, std::vector<std::uint8_t>{'u'});
    EXPECT_EQ(made->page.meta.title, "login.example.test");
}

TEST_F(Ceremonies, AssertionChoiceAndKeyRules) {
    // With an empty vault the refusal names the relying party. detail() gives the text without the
    // prefix that to_string() puts in front.
    EXPECT_EQ(sign_passkey_assertion(dir.path(), kCeremonyKey, auth(), clock).error().detail(),
              "no passkey for login.example.test in the vault");
    auto one = create_passkey(dir.path(), kCeremonyKey, reg(), clock);
    ASSERT_TRUE(one);
    // No credential is named, and the only passkey of the relying party is taken.
    auto signed_in = sign_passkey_assertion(dir.path(), kCeremonyKey, auth(), clock);
    ASSERT_TRUE(signed_in) << signed_in.error().to_string();
    EXPECT_EQ(signed_in->credential_id, one->reply.credential_id);
    // The user id goes back in the same encoding in which the registration received it, so the
    // site can find its account by it.
    EXPECT_EQ(signed_in->user_handle, "dXNlci0x");
    const auto ad = *decode_base64url(signed_in->authenticator_data);
    // 32 hash bytes, 1 flag byte and 4 counter bytes. The credential data of a registration is
    // left out.
    ASSERT_EQ(ad.size(), 37u);
    EXPECT_EQ(ad[32], kAssertionFlags);
    // The same message signs to the same bytes.
    EXPECT_EQ(sign_passkey_assertion(dir.path(), kCeremonyKey, auth(), clock)->signature, signed_in->signature);

    auto two = create_passkey(dir.path(), kCeremonyKey, reg(), clock);
    ASSERT_TRUE(two);
    // Two passkeys now fit and none is named. The call must refuse and state the number, not pick
    // one for the user.
    auto both = sign_passkey_assertion(dir.path(), kCeremonyKey, auth(), clock);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().detail(), "2 passkeys for login.example.test; choose one and pass its credential id");
    EXPECT_TRUE(sign_passkey_assertion(dir.path(), kCeremonyKey, auth({two->reply.credential_id}), clock));
    // Allowed ids are matched as exact text as well. The extra "=" means that no passkey fits,
    // which is reported as not found.
    auto padded = sign_passkey_assertion(dir.path(), kCeremonyKey, auth({two->reply.credential_id + "="}), clock);
    ASSERT_FALSE(padded);
    EXPECT_EQ(padded.error().kind(), pages::PageErrorKind::PageNotFound);
}

// A 31-byte key is accepted although a P-256 key has 32 bytes. 33 bytes are too many, and 32 zero
// bytes are the value 0, which lies outside the valid range that starts at 1.
TEST_F(Ceremonies, StoredKeyLengths) {
    struct Case {
        std::string key;  // base64url
        bool ok;
    };
    const std::string k31 = encode_base64url(std::vector<std::uint8_t>(31, 5));
    const Case cases[] = {{k31, true},
                          {encode_base64url(std::vector<std::uint8_t>(33, 5)), false},
                          {encode_base64url(std::vector<std::uint8_t>(32, 0)), false}};
    int n = 0;
    for (const auto& c : cases) {
        // A new relying party for each case, k0.test to k2.test. With a shared one, the second
        // case would find two passkeys and fail for being ambiguous and not for its key.
        const std::string rp = fmt::format("k{}.test", n++);
        fs_put(rp, c.key);
        AuthenticateRequest a{rp, "abc", "https://" + rp, false, {}};
        auto r = sign_passkey_assertion(dir.path(), kCeremonyKey, a, clock);
        // The key is judged when it is used to sign, so a bad one comes back as an error from this
        // call.
        EXPECT_EQ(r.has_value(), c.ok) << c.key;
        if (!r) {
            EXPECT_EQ(r.error().to_string(), "secret block error: stored passkey is not a valid P-256 key");
        }
    }
}

}  // namespace
}  // namespace nuvrel::browser
