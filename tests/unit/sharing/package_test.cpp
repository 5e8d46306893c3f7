/*
 * Tests share packages in both directions against a Python peer: packages sealed there are opened
 * here, and one sealed here is opened by a script. A payload is turned into JSON, sealed under a
 * key derived from password and salt, and wrapped in an outer package whose title, type and times
 * stay readable. Opening takes the current time as an argument, so expiry is tested without
 * waiting. The remaining tests cover the password rule, random failures, access codes, share
 * references and the JSON forms of previews and errors.
 */
#include "sharing/package.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "crypto/random_source.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::sharing {
namespace {

using K = ShareError::Kind;

// Sealed by python3-argon2 and python3-cryptography under "correct horse", salt 00..0f, nonce 64..6f.
constexpr std::string_view kSalt = "AAECAwQFBgcICQoLDA0ODw==";
constexpr std::string_view kPagePayload =
    "ZGVmZ2hpamtsbW5vp9Z+e0giYLSFjyYj55Mw1EQCgvkO0Wt9L/oLZ82/"
    "zYwXxtDtRzQ52qCkE2r3cDV7C7j13fMROi3WdwMmmXiB30d9DuONFLOIOhRa"
    "6S5DMOmf5UNWClIPB0qAgQIAy9pKovlRkffwy2TCvZ8vKqG5aFpXpaPuMHbIWR3sJrjTKtCRxUl0dTEj7hWCAek38zXpRZiN/A==";
constexpr std::string_view kSecretPayload =
    "ZGVmZ2hpamtsbW5vp9Zmc14rabSFjzmBJ4p8kQkKybBAwXk4ZoNKHoS7loIPhofDDmR9me62F3SgLzUvRq38x78MOnzYb04jiGTNkUdlAK2SG7rdbm"
    "oOl2"
    "JdMePJ/Xp3CrVcypcZN0YjzCtu1QdWdg==";

// Fields not set here keep the defaults of SharePackage. The title "outer" differs from the sealed
// one, so a test can tell which of the two it got.
SharePackage fixed(std::string type, std::string_view payload) {
    SharePackage p;
    p.type = std::move(type);
    p.title = "outer";
    p.salt = std::string(kSalt);
    p.payload = std::string(payload);
    return p;
}

// Whole seconds since 1970 and nanoseconds, so 250'000'000 means a quarter of a second.
UtcDateTime at(std::int64_t s, std::uint32_t n = 0) {
    return UtcDateTime::from_unix(s, n);
}

TEST(SharePackageTest, OpensPackagesSealedByThePeer) {
    auto page = open_package(fixed("page", kPagePayload), "correct horse", at(1'700'000'000));
    ASSERT_TRUE(page) << page.error().to_json();
    // The result is the sealed text itself, with the inner title and expiry and not those of the
    // outer package.
    EXPECT_EQ(
        page->view(),
        R"({"type":"page","title":"Réunion","tags":["a","b"],"folder":"notes/x","content":"line 1\n\"quoted\" ü\n",)"
        R"("expires_at":"2099-01-02T03:04:05.250Z"})");
    auto secret = open_package(fixed("secret", kSecretPayload), "correct horse", at(1'700'000'000));
    ASSERT_TRUE(secret) << secret.error().to_json();
    EXPECT_EQ(
        secret->view(),
        R"({"type":"secret","label":"Mail","fields":[{"key":"user","value":"alice"},{"key":"","value":"note"}]})");
}

// The rows start from a package that opens and mostly change one thing, so the expected error can
// be traced to that change.
TEST(SharePackageTest, RefusesWhatCannotBeOpened) {
    auto with = [](auto change) {
        SharePackage p = fixed("page", kPagePayload);
        change(p);
        return p;
    };
    struct Case {
        const char* name;
        SharePackage package;
        std::string password;
        UtcDateTime now;
        ShareError want;
    };
    // One byte less than the 12-byte nonce and 16-byte tag need together, though it is valid
    // base64, so the refusal comes from the length and not from decoding.
    std::string short_payload = base::base64_encode(std::string(27, 'x'));
    // Base64 messages are built from the decoder's own error, so its wording is not repeated here.
    // The expired row is one nanosecond past the sealed expiry. In the last row the password is
    // right and the text decrypts; it fails only when read as a secret, which needs a label.
    const Case cases[] = {
        {"wrong password", fixed("page", kPagePayload), "correct horsf", at(0), ShareError::of(K::Decryption)},
        {"format 2", with([](SharePackage& p) { p.nuvrel_share = 2; }), "correct horse", at(0),
         ShareError::invalid("unsupported format version")},
        {"salt not base64", with([](SharePackage& p) { p.salt = "AAEC*"; }), "correct horse", at(0),
         ShareError::invalid("invalid salt: " + base::base64_decode("AAEC*").error().to_string())},
        {"payload not base64", with([](SharePackage& p) { p.payload = "abc"; }), "correct horse", at(0),
         ShareError::invalid("invalid payload: " + base::base64_decode("abc").error().to_string())},
        {"salt of 4 bytes", with([](SharePackage& p) { p.salt = "AAECAw=="; }), "correct horse", at(0),
         ShareError::encryption("key derivation failed: salt is too short")},
        {"payload of 27 bytes", with([&](SharePackage& p) { p.payload = short_payload; }), "correct horse", at(0),
         ShareError::of(K::Decryption)},
        {"type Page", with([](SharePackage& p) { p.type = "Page"; }), "correct horse", at(0),
         ShareError::invalid("unknown type: Page")},
        {"payload expired", fixed("page", kPagePayload), "correct horse", at(4'071'006'245, 250'000'001),
         ShareError::of(K::Expired)},
        {"page read as a secret", fixed("secret", kPagePayload), "correct horse", at(0),
         ShareError::invalid("missing field `label` at line 1 column 132")},
    };
    for (const auto& c : cases) {
        auto r = open_package(c.package, c.password, c.now);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().to_json();
    }
}

// The expiry instant itself still counts as valid; the table above refuses the nanosecond after
// it.
TEST(SharePackageTest, ExpiryEqualToNowStillOpens) {
    // 2099-01-02T03:04:05.250Z
    EXPECT_TRUE(open_package(fixed("page", kPagePayload), "correct horse", at(4'071'006'245, 250'000'000)));
}

TEST(SharePackageTest, SealedPackageHasItsKeysInOrderAndThePeerOpensIt) {
    PagePayload p{"Plan", {}, "work", "body ü \"q\"\n", at(1'800'000'000, 250'000'000)};
    auto sealed = seal_page_payload("pässwörd", p);
    ASSERT_TRUE(sealed) << sealed.error().to_json();
    const std::string text = package_json(*sealed);
    // ordered_json keeps the keys in the order of the text, while the plain json type would sort
    // them and hide a wrong order.
    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"nuvrel_share", "type", "created_at", "expires_at", "title", "salt",
                                              "payload"}));
    EXPECT_EQ(j["nuvrel_share"], 1);
    EXPECT_EQ(j["expires_at"], "2027-01-15T08:00:00.250Z");
    // 16 salt bytes make 24 base64 characters: 15 bytes fill 20, and the last byte gives two more
    // and "==".
    EXPECT_EQ(sealed->salt.size(), 24u);
    EXPECT_TRUE(sealed->salt.ends_with("=="));
    const std::string plain = std::string(page_payload_json(p).view());
    EXPECT_EQ(plain, R"({"title":"Plan","tags":[],"folder":"work","content":"body ü \"q\"\n",)"
                     R"("expires_at":"2027-01-15T08:00:00.250Z"})");
    // The payload is the 12-byte nonce, a ciphertext as long as the plain text, and the 16-byte
    // tag.
    EXPECT_EQ(base::base64_decode(sealed->payload)->size(), 12 + plain.size() + 16);

    testing::TempDir dir;
    const auto script = dir / "open.py";
    {
        // The file is closed before the command runs, so the interpreter reads the complete
        // script.
        std::FILE* f = std::fopen(script.c_str(), "w");
        // The Argon2id settings must equal those used for sealing: 3 passes, 65536 KiB of memory,
        // 4 lanes and a 32-byte key. With any other value the tag check fails and the script exits
        // with an error.
        std::fputs(R"(import base64, json, sys
from argon2.low_level import hash_secret_raw, Type
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
pkg = json.loads(sys.stdin.read())
key = hash_secret_raw("pässwörd".encode(), base64.b64decode(pkg["salt"]), time_cost=3, memory_cost=65536,
                      parallelism=4, hash_len=32, type=Type.ID, version=0x13)
raw = base64.b64decode(pkg["payload"])
sys.stdout.write(AESGCM(key).decrypt(raw[:12], raw[12:], None).decode())
)",
                   f);
        std::fclose(f);
    }
    // printf with '%s' passes backslashes and percent signs through unchanged and adds no newline.
    // The interpreter at this path needs the argon2 and cryptography modules.
    auto out = testing::run_command("printf '%s' " + testing::shell_quote(text) + " | /usr/bin/python3 " +
                                    testing::shell_quote(script.string()));
    ASSERT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.out, plain);
    EXPECT_TRUE(open_package(*sealed, "pässwörd", at(0)));
}

// Salt and nonce are drawn anew for each seal, so equal input and password still give different
// packages.
TEST(SharePackageTest, TwoSealsOfTheSameTextDiffer) {
    SecretPayload p{"L", {{"k", "v"}}, std::nullopt};
    auto a = seal_secret_payload("12345678", p);
    auto b = seal_secret_payload("12345678", p);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->salt, b->salt);
    // Sixteen base64 characters hold exactly 12 bytes, so this compares the nonces alone.
    EXPECT_NE(a->payload.substr(0, 16), b->payload.substr(0, 16));
    EXPECT_NE(a->payload, b->payload);
    // Without an expiry the key is left out rather than written as null.
    EXPECT_EQ(package_json(*a).find("expires_at"), std::string::npos);
    EXPECT_EQ(std::string(secret_payload_json(p).view()), R"({"label":"L","fields":[{"key":"k","value":"v"}]})");
}

TEST(SharePackageTest, PasswordRuleCountsBytes) {
    struct Case {
        std::string password;
        bool accepted;
    };
    // The limit is 8 bytes in UTF-8: "ééé" has 6 and is refused, "éééé" has 8 with only four
    // characters.
    const Case cases[] = {{"1234567", false}, {"12345678", true}, {"ééé", false}, {"éééé", true}};
    for (const auto& c : cases) {
        auto r = seal_secret_payload(c.password, SecretPayload{"L", {}, std::nullopt});
        EXPECT_EQ(r.has_value(), c.accepted) << c.password;
        if (!r) {
            EXPECT_EQ(r.error(), ShareError::of(K::PasswordTooShort));
        }
    }
}

TEST(SharePackageTest, RandomFailuresAreEncryptionErrors) {
    // Random draws fail while this guard lives, so it must come before the calls. The password is
    // long enough, which rules out the length error.
    crypto::testing::ScopedRandomFailure fail;
    auto sealed = seal_secret_payload("12345678", SecretPayload{"L", {}, std::nullopt});
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), ShareError::encryption("salt generation failed"));
    auto code = draw_access_code();
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error(), ShareError::encryption("random generation failed"));
}

TEST(SharePackageTest, ExpiryFromHours) {
    const UtcDateTime now = at(1'700'000'000, 123'456'789);
    // Zero hours is a success that holds no expiry, not an error.
    EXPECT_EQ(*share_expiry_from_hours(0, now), std::nullopt);
    // 24 hours add 86'400 seconds, and the nanoseconds are kept.
    EXPECT_EQ(*share_expiry_from_hours(24, now), at(1'700'086'400, 123'456'789));
    // The largest 32-bit count is about 490'000 years, which is refused instead of wrapping round.
    auto far = share_expiry_from_hours(4'294'967'295u, now);
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().kind, K::InvalidPackage);
}

TEST(SharePackageTest, AccessCodeIs43UrlSafeCharacters) {
    auto code = draw_access_code();
    ASSERT_TRUE(code);
    // Unpadded URL-safe base64 of 32 bytes has this length, since 256 bits at 6 per character
    // round up to 43.
    ASSERT_EQ(code->size(), 43u);
    // The cast matters because isalnum is undefined for negative char values.
    for (char c : code->view()) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
}

TEST(SharePackageTest, ShareReferences) {
    struct Case {
        std::string reference;
        std::string id;  // empty: refused
        std::optional<std::string> code;
    };
    // The access code is everything after the first "#", so it may itself hold "#", "?" and "/";
    // the id is the last path part before any query. Outer white space is trimmed, Unicode spaces
    // included, and an empty fragment means no code. An id has 1 to 16 characters, and "-" and "_"
    // are refused.
    const Case cases[] = {
        {"https://host/s/Ab3?x=1#co#d?e/f", "Ab3", "co#d?e/f"},
        {"  Ab3\t", "Ab3", std::nullopt},
        {"\u00a0Ab3\u2003", "Ab3", std::nullopt},
        {"https://host/s/Ab3#", "Ab3", std::nullopt},
        {"abcdefghijklmnop", "abcdefghijklmnop", std::nullopt},
        {"abcdefghijklmnopq", "", std::nullopt},
        {"ab-c", "", std::nullopt},
        {"ab_c", "", std::nullopt},
        {"https://host/s/", "", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = validate_share_id(c.reference);
        if (c.id.empty()) {
            ASSERT_FALSE(r) << c.reference;
            EXPECT_EQ(r.error(), ShareError::invalid("invalid share ID format"));
            continue;
        }
        ASSERT_TRUE(r) << c.reference;
        EXPECT_EQ(r->id, c.id);
        EXPECT_EQ(r->access_code ? std::optional<std::string>(r->access_code->view()) : std::nullopt, c.code);
    }
}

TEST(SharePackageTest, ReadsPackagesInAnyKeyOrder) {
    auto p = read_package(
        R"({"payload":"p","salt":"s","title":"t","expires_at":null,"created_at":"2024-05-01T11:30:00+02:00",)"
        R"("type":"page","nuvrel_share":1,"other":true})");
    ASSERT_TRUE(p) << p.error();
    // The +02:00 offset is converted, so 11:30 local time equals 09:30 UTC.
    EXPECT_EQ(p->created_at, *UtcDateTime::parse_rfc3339("2024-05-01T09:30:00Z"));
    EXPECT_FALSE(p->expires_at);
    // The preview needs no password, since it uses only the outer fields; it writes times with
    // "+00:00" where packages use "Z".
    EXPECT_EQ(preview_json("Ab3", *p, at(0)),
              R"({"id":"Ab3","title":"t","share_type":"page","created_at":"2024-05-01T09:30:00+00:00",)"
              R"("expires_at":null,"expired":false})");
    p->expires_at = at(10, 500'000'000);
    EXPECT_EQ(preview_json("Ab3", *p, at(11)),
              R"({"id":"Ab3","title":"t","share_type":"page","created_at":"2024-05-01T09:30:00+00:00",)"
              R"("expires_at":"1970-01-01T00:00:10.500+00:00","expired":true})");

    // Refused are missing fields, a repeated key, a version given as a string, and text after the
    // JSON value.
    for (
        std::string_view bad :
        {R"({"nuvrel_share":1,"type":"page"})",
         R"({"nuvrel_share":1,"nuvrel_share":1,"type":"page","created_at":"2024-05-01T09:30:00Z","title":"t","salt":"s","payload":"p"})",
         R"({"nuvrel_share":"1","type":"page","created_at":"2024-05-01T09:30:00Z","title":"t","salt":"s","payload":"p"})",
         "[] x"})
        EXPECT_FALSE(read_package(bad)) << bad;
}

// A kind without text becomes a plain JSON string and one with text an object with a single key.
// Empty text still gives the object, as the Io case shows.
TEST(SharePackageTest, ErrorsAsJson) {
    EXPECT_EQ(ShareError::of(K::VaultLocked).to_json(), R"("VaultLocked")");
    EXPECT_EQ(ShareError::of(K::Expired).to_json(), R"("Expired")");
    EXPECT_EQ(ShareError::server("409 Conflict: \"no\"").to_json(), R"({"Server":"409 Conflict: \"no\""})");
    EXPECT_EQ(ShareError::of(K::Io, "").to_json(), R"({"Io":""})");
}

}  // namespace
}  // namespace nuvrel::sharing
