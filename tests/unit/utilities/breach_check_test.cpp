// The breach lookup against the recording range stand-in: how reply lines match and counts read,
// what a failed request gives, and what each request carries.
#include "utilities/breach_check.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "unit/utilities/vault_pages.hpp"

using namespace nuvrel::utilities;
using nuvrel::testing::PageSpec;

namespace {

// Gives 40 upper-case hex digits. The tests cut them into a 5-digit prefix that selects the reply
// and a 35-digit suffix that is looked for in its lines.
std::string sha1_upper(std::string_view v) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(v.data()), v.size(), md);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : md) out += {kHex[c >> 4], kHex[c & 0xF]};
    return out;
}

class BreachLookup : public ::testing::Test {
protected:
    void SetUp() override {
        // The old base has to be read before it is overwritten, or TearDown would have nothing to
        // restore.
        saved_ = breach_range_base();
        set_breach_range_base(range_.url());
    }
    // The base outlives a single test, so it is put back here. GoogleTest runs this after a failed
    // ASSERT too, and it also undoes a base set inside a test body.
    void TearDown() override { set_breach_range_base(saved_); }

    // Sets the reply for the value's prefix.
    void reply(std::string_view value, int status, const std::string& body) {
        // One object keyed by the hash prefix, so a second reply for the same value addresses the
        // same key.
        nlohmann::json j;
        // Base64 carries bodies that are not text.
        j[sha1_upper(value).substr(0, 5)] = {{"status", status}, {"body64", nuvrel::base::base64_encode(body)}};
        range_.post("/__control/ranges", j.dump());
    }
    nlohmann::json requests() const { return nlohmann::json::parse(range_.get("/__control/requests")); }

    // As a member it is constructed before SetUp asks for its url and destroyed after TearDown has
    // moved the base away from it.
    nuvrel::testing::StandIn range_{std::string(NUVREL_SOURCE_DIR) + "/tests/standins/breach_range.py"};
    std::string saved_;
};

TEST_F(BreachLookup, ReplyLinesAndCounts) {
    // Each body is a captureless lambda that receives the 35-digit suffix and builds the reply
    // around it. In "first match wins" the second line has an unreadable count, so reading on
    // would turn 3 into an error. The "refusal" body holds a valid match, which the status must
    // override. "beyond 64 bits" is one more than the largest unsigned 64-bit value. In "not text"
    // the bad byte follows 35 digits and the three characters ":1\n", hence index 38.
    struct Case {
        const char* name;
        std::string value;
        int status;
        std::string (*body)(const std::string& suffix);
        std::string want;  // the count, or the error text
    } cases[] = {
        {"exact", "v-exact", 200,
         [](const std::string& s) { return "0000000000000000000000000000000000A:1\n" + s + ":42\n"; }, "42"},
        {"lower case, padded, CRLF", "v-lower", 200,
         [](const std::string& s) {
             std::string l = s;
             // The cast to unsigned char is needed because std::tolower is undefined for negative
             // values.
             for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             return "\t " + l + " \t: 9 \r\n";
         },
         "9"},
        {"leading plus", "v-plus", 200, [](const std::string& s) { return s + ":+17"; }, "17"},
        {"first match wins", "v-first", 200, [](const std::string& s) { return s + ":3\n" + s + ":x\n"; }, "3"},
        {"count 0", "v-zero", 200, [](const std::string& s) { return s + ":0"; }, "0"},
        {"no colon skipped, no match", "v-none", 200,
         [](const std::string& s) { return s + "\n" + s.substr(1) + ":5"; }, "0"},
        {"decimal point", "v-dec", 200, [](const std::string& s) { return s + ":1.5"; },
         "crypto error: HIBP count parse error: invalid digit found in string"},
        {"minus", "v-minus", 200, [](const std::string& s) { return s + ":-1"; },
         "crypto error: HIBP count parse error: invalid digit found in string"},
        {"empty count", "v-empty", 200, [](const std::string& s) { return s + ":  "; },
         "crypto error: HIBP count parse error: cannot parse integer from empty string"},
        {"beyond 64 bits", "v-big", 200, [](const std::string& s) { return s + ":18446744073709551616"; },
         "crypto error: HIBP count parse error: number too large to fit in target type"},
        {"refusal", "v-429", 429, [](const std::string& s) { return s + ":5"; },
         "crypto error: HIBP request failed: HTTP status 429"},
        {"server fault", "v-503", 503, [](const std::string&) { return std::string("down"); },
         "crypto error: HIBP request failed: HTTP status 503"},
        {"not text", "v-bytes", 200, [](const std::string& s) { return s + ":1\n\xff"; },
         "crypto error: HIBP response read failed: invalid utf-8 sequence of 1 bytes from index 38"},
    };
    for (const auto& c : cases) {
        reply(c.value, c.status, c.body(sha1_upper(c.value).substr(5)));
        auto got = lookup_breach_count(c.value);
        // Count and error are compared as text, so a single want field serves both outcomes.
        EXPECT_EQ(got ? std::to_string(*got) : got.error().to_string(), c.want) << c.name;
    }
    for (const auto& r : requests()) {
        const std::string path = r["path"];
        // Seven characters of path and five hex digits make 12. A longer path would mean that more
        // of the hash than its prefix had been sent.
        EXPECT_EQ(path.size(), 12u) << path;
        EXPECT_EQ(path.find_first_not_of("0123456789ABCDEF", 7), std::string::npos) << path;
    }
}

TEST_F(BreachLookup, AnUnreachableServiceIsARequestFailure) {
    // Nothing is expected to listen on port 1, so the connection itself fails and no HTTP status
    // exists.
    set_breach_range_base("http://127.0.0.1:1");
    auto got = lookup_breach_count("anything");
    ASSERT_FALSE(got);
    // Only the start is compared, which leaves the transport's own wording after it open.
    EXPECT_TRUE(got.error().to_string().starts_with("crypto error: HIBP request failed: ")) << got.error().to_string();
    // A base with a scheme other than HTTP must end in the same kind of error.
    set_breach_range_base("ftp://example.org");
    EXPECT_TRUE(lookup_breach_count("x").error().to_string().starts_with("crypto error: HIBP request failed: "));
}

TEST_F(BreachLookup, RunStopsAtTheFirstFailureAndSendsNothingWithoutCredentials) {
    nuvrel::testing::TempDir vault;
    const auto key = nuvrel::testing::test_key();
    // The secret block has a username but no password, so nothing in it counts as checked. This
    // run has to come before b.md is added to the same vault.
    write_page(vault.path(), PageSpec{"a.md", "A", "no secrets\n:::secret[U]\nusername: bob\n:::\n"}, key);
    auto empty = run_breach_check(vault.path(), key);
    ASSERT_TRUE(empty);
    EXPECT_EQ(breach_report_json(*empty), R"({"entries":[],"total_checked":0,"total_breached":0})");
    // A report of zero checks could still hide a lookup, so the server's own record is consulted
    // as well.
    EXPECT_TRUE(requests().empty());

    write_page(vault.path(), PageSpec{"b.md", "B", ":::secret[S]\npassword: fails-here\n:::\n"}, key);
    // The reply is filed under the hash prefix of the password in b.md, so the lookup for that
    // entry is the one that meets the 500.
    reply("fails-here", 500, "");
    auto failed = run_breach_check(vault.path(), key);
    // One failed lookup fails the whole run; the caller gets the error and no partial report.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "crypto error: HIBP request failed: HTTP status 500");
}

}  // namespace
