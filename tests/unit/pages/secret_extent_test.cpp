// One block extent for every operation: over many generated bodies, a value that lookup shows
// as a field is never left in clear by encryption, redaction or the search content, and a
// value that encryption leaves in clear is always reported by the plaintext detector.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pages/detector.hpp"
#include "pages/secret.hpp"
#include "pages/secret_walk.hpp"

namespace nuvrel::pages {
namespace {

// The lines mix real delimiters with near misses, such as a label without its bracket and a
// backtick fence with a backtick in its info. FIELD is replaced by a password line; three of the
// 18 entries are FIELD, so about one line in six carries a value.
const std::vector<std::string> kShapes = {
    ":::secret[a]",  ":::secret[b]", "  :::secret[a] x",
    ":::",           "  :::  ",      "```",
    "````",          "~~~",          "```sh",
    "```x`y",        "plain",        "",
    ":::secret[bad", "enc:v1:zz",    "# head",
    "FIELD",         "FIELD",        "FIELD",
};

// Starting at 1000 keeps the numbers at four digits, so no marker is part of another. With bare
// numbers, marker 1 would be found inside marker 10 and a search would blame the wrong line.
std::string marker(int n) {
    return "aB4mN9oP3sH0rB6t" + std::to_string(1000 + n);
}

// Where a block ends, case by case, as lookup, encryption, redaction, the index and the
// detector each see it.
struct ExtentCase {
    const char* name;
    std::string body;
    std::optional<SecretBlockLines> lookup;  // of the label "k"
    std::string redacted;
    std::string indexed;
    bool sealed;  // the value is stored encrypted
};

constexpr std::string_view kValue = "password: aB4mN9oP3sH0rB6t";

TEST(SecretExtentTable, OneExtentForEveryOperation) {
    const std::string v(kValue);
    const std::vector<ExtentCase> cases = {
        {"closed block", ":::secret[k]\n" + v + "\n:::\nafter", SecretBlockLines{0, 2},
         ":::secret[k]\n[REDACTED]\n:::\nafter", "after", true},
        {"fenced closer stays inside", ":::secret[k]\n```\n:::\n```\n" + v + "\n:::\nafter", SecretBlockLines{0, 5},
         ":::secret[k]\n[REDACTED]\n:::\nafter", "after", true},
        {"fence left open ends at the first :::", ":::secret[k]\n" + v + "\n```\nnotes\n:::\n", SecretBlockLines{0, 4},
         ":::secret[k]\n[REDACTED]\n:::", "", true},
        {"fence left open, later ::: lines stay outside", "a\n:::secret[k]\n" + v + "\n```\n:::\nvisible\n:::",
         SecretBlockLines{1, 4}, "a\n:::secret[k]\n[REDACTED]\n:::\nvisible\n:::", "a\nvisible\n:::", true},
        {"real closer after a fence left open", ":::secret[k]\n```\n" + v + "\n:::\n```\n:::\ntail",
         SecretBlockLines{0, 5}, ":::secret[k]\n[REDACTED]\n:::\ntail", "tail", true},
        {"no ::: after the opening stays unclosed", ":::secret[k]\n" + v + "\n```\nnotes", std::nullopt,
         ":::secret[k]\n[REDACTED]", "", false},
    };
    const auto key = std::array<std::uint8_t, 32>{};
    // "password: " is ten characters long, so this leaves the value alone, as the parser should
    // return it.
    const std::string secret(kValue.substr(10));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_secret_block_lines(c.body, "k"), c.lookup);
        EXPECT_EQ(redact_secret_blocks(c.body), c.redacted);
        Page page;
        page.content = c.body;
        EXPECT_EQ(build_search_document(page).content, c.indexed);

        auto stored = encrypt_secret_blocks(c.body, key);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->find(secret) == std::string::npos, c.sealed) << *stored;
        // In the unclosed case nothing was sealed, so decryption has to hand the stored text back
        // unchanged.
        EXPECT_EQ(decrypt_secret_blocks(*stored, key), c.sealed ? c.body : *stored);

        // The detector speaks exactly for the values left in clear.
        const auto findings = scan_plaintext_secrets(c.body);
        EXPECT_EQ(findings.empty(), c.sealed);
        const auto shown = parse_secret_blocks(c.body);
        EXPECT_EQ(shown.size(), c.lookup ? 1u : 0u);
        if (!shown.empty()) {
            // Must hold before the first field is read. It also shows that fence lines and notes
            // inside the block don't become fields.
            ASSERT_EQ(shown[0].fields.size(), 1u);
            EXPECT_EQ(shown[0].fields[0].value.view(), secret);
        }
    }
}

TEST(SecretExtentProperty, FieldsNeverLeakAndClearValuesAreReported) {
    // The fixed seed makes a failing body come up again on the next run. Taking remainders of the
    // raw numbers avoids the standard distributions, whose results differ between libraries.
    std::mt19937 rng(20261215);
    std::array<std::uint8_t, 32> key{};
    key.fill(5);
    for (int round = 0; round < 4000; ++round) {
        const int n_lines = 1 + static_cast<int>(rng() % 12);
        std::string body;
        std::vector<int> marker_line;  // marker n sits on line marker_line[n]
        for (int i = 0; i < n_lines; ++i) {
            std::string line = kShapes[rng() % kShapes.size()];
            // Each value gets its own number, so a leak found later points to exactly one line of
            // the body.
            if (line == "FIELD") {
                line = "password: " + marker(static_cast<int>(marker_line.size()));
                marker_line.push_back(i);
            }
            body += line;
            // Lines before the last get a break in any case, a quarter of them CR LF. The last one
            // gets a break about half the time, so bodies with and without a final line break both
            // occur.
            if (i + 1 < n_lines || rng() % 2) body += (rng() % 4 == 0) ? "\r\n" : "\n";
        }

        // What a reader sees as fields sets the standard: a value in this set may not turn up in
        // the stored, redacted or indexed text.
        std::set<std::string> shown;
        for (const auto& b : parse_secret_blocks(body))
            for (const auto& f : b.fields) shown.insert(std::string(f.value.view()));

        auto stored = encrypt_secret_blocks(body, key);
        ASSERT_TRUE(stored.has_value());
        const std::string redacted = redact_secret_blocks(body);
        Page page;
        page.content = body;
        const std::string indexed = build_search_document(page).content;
        std::set<std::size_t> reported;
        for (const auto& f : scan_plaintext_secrets(body)) reported.insert(f.line);

        for (const auto& v : shown) {
            EXPECT_EQ(stored->find(v), std::string::npos) << "stored in clear: " << v << "\n" << body;
            EXPECT_EQ(redacted.find(v), std::string::npos) << "not redacted: " << v << "\n" << body;
            EXPECT_EQ(indexed.find(v), std::string::npos) << "indexed: " << v << "\n" << body;
        }
        for (std::size_t n = 0; n < marker_line.size(); ++n) {
            const std::string v = marker(static_cast<int>(n));
            if (stored->find(v) != std::string::npos) {
                // marker_line counts from 0 and the detector's lines from 1. The check runs one
                // way: a clear value must be reported, but a report for a sealed value is not a
                // failure here.
                EXPECT_TRUE(reported.count(marker_line[n] + 1)) << "clear but unreported: " << v << "\n" << body;
            }
        }
        // Edits keep the same guarantee: a field written through an upsert is a field of the
        // block afterwards and is stored encrypted.
        for (const char* label : {"new", "a"}) {
            const std::string v = "zQ9xW2vR8tY4uP1m" + std::string(label);
            std::vector<SecretField> fields{{"api_key", base::SecretString(v)}};
            auto up = upsert_secret_block(body, label, fields, {}, true);
            if (std::string_view(label) == "new") {
                ASSERT_TRUE(up.has_value()) << body;
            }
            if (!up) continue;
            bool found = false;
            for (const auto& b : parse_secret_blocks(up->body))
                for (const auto& f : b.fields) found = found || (b.label == label && f.value.view() == v);
            EXPECT_TRUE(found) << label << "\n" << body;
            auto up_stored = encrypt_secret_blocks(up->body, key);
            ASSERT_TRUE(up_stored.has_value());
            EXPECT_EQ(up_stored->find(v), std::string::npos) << label << "\n" << body;
        }

        // The stored form is stable, its final line break included, and opens back to what
        // the blocks held.
        auto again = encrypt_secret_blocks(*stored, key);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *stored) << body;
        EXPECT_EQ(stored->ends_with('\n'), body.ends_with('\n')) << body;
        const std::string opened = decrypt_secret_blocks(*stored, key);
        // Looks for each value instead of comparing whole bodies, since sealing may drop blank
        // lines after an opening and tidy the closing line.
        for (const auto& v : shown) EXPECT_NE(opened.find(v), std::string::npos) << v << "\n" << body;
    }
}

// The table the front end checks its own block finder against.
TEST(SecretExtentShared, FrontEndTableOfCases) {
    // Checks the file first, so a missing table fails with a clear message and not as a parse
    // error.
    std::ifstream f(std::string(NUVREL_SOURCE_DIR) + "/tests/vectors/blocks/extents.json");
    ASSERT_TRUE(f) << "extents table missing";
    const auto table = nlohmann::json::parse(f);
    for (const auto& c : table.at("cases")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        const std::string body = c.at("body");
        std::vector<std::pair<std::size_t, std::size_t>> got;
        // Compares the outer blocks from the body walk directly, which also shows the unclosed
        // ones that the parser leaves out.
        for (const auto& b : outer_blocks(walk_body(body))) got.emplace_back(b.open, b.close);
        std::vector<std::pair<std::size_t, std::size_t>> want;
        // A null end in the table means the block never closes and is matched with kNoClose.
        for (const auto& b : c.at("blocks"))
            want.emplace_back(b[0].get<std::size_t>(), b[1].is_null() ? kNoClose : b[1].get<std::size_t>());
        EXPECT_EQ(got, want);
        EXPECT_EQ(redact_secret_blocks(body), c.at("redacted").get<std::string>());
        // Only the number of cards is compared with the parsed blocks, not what they hold.
        EXPECT_EQ(parse_secret_blocks(body).size(), c.at("cards").size());
    }
}

}  // namespace
}  // namespace nuvrel::pages
