// Versions, the update manifest, minisign files and the replacement of the executable.
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/base64.hpp"
#include "support/temp_dir.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace {

using namespace nuvrel::updater;

TEST(UpdaterVersion, OrdersReleasesAndPreReleases) {
    const auto v420 = *parse_version("4.2.0");
    struct Case {
        const char* text;
        bool newer_than_420;
    };
    // Parts compare as numbers: 4.10.0 is newer than 4.2.0 although it sorts earlier as text. A
    // pre-release ranks below its own release but above earlier ones, build metadata does not
    // count, and a leading v is accepted.
    for (const auto& c : {Case{"4.2.1", true}, Case{"v4.3.0", true}, Case{"5.0.0", true}, Case{"4.10.0", true},
                          Case{"4.2.0", false}, Case{"4.1.9", false}, Case{"4.2.0+build7", false},
                          Case{"4.2.0-rc1", false}, Case{"4.2.1-rc1", true}, Case{"3.99.99", false}}) {
        auto v = parse_version(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(newer(*v, v420), c.newer_than_420) << c.text;
    }
    // Covers missing parts, a non-numeric part, a leading zero, an empty pre-release, a trailing
    // space, a sign and an empty part.
    for (const char* bad : {"", "4", "4.2", "4.2.x", "04.2.0", "4.2.0-", "4.2.0 ", "-1.0.0", "4..0"})
        EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdaterManifest, ReadsTheFieldsAndRefusesWhatIsNotAnUpdate) {
    // The manifest carries the signature file as base64, and parse_manifest hands it back decoded.
    // The base64 alphabet has no quote or backslash, so it can be spliced into the JSON unescaped.
    const std::string sig = nuvrel::base::base64_encode(std::string_view("untrusted comment: x\n"));
    auto m = parse_manifest(
        R"({"version":"4.3.0","notes":"n","pub_date":"2026-12-01T00:00:00Z","url":"https://h/p","signature":")" + sig +
        "\"}");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "4.3.0");
    EXPECT_EQ(m->url, "https://h/p");
    EXPECT_EQ(m->signature, "untrusted comment: x\n");
    struct Case {
        std::string text, error;
    };
    // The last text is all spaces and so not a JSON object either. Getting the size message shows
    // that the limit is reported ahead of any parse error.
    for (const auto& c : std::vector<Case>{
             {"[]", "update manifest is not a JSON object"},
             {R"({"version":"x","url":"https://h","signature":"YQ=="})", "update manifest: invalid version"},
             {R"({"version":"4.3.0","url":"http://h","signature":"YQ=="})", "update manifest: the url must be https"},
             {R"({"version":"4.3.0","url":"https://h","signature":"***"})", "update manifest: invalid signature"},
             {std::string(kMaxManifestBytes + 1, ' '), "update manifest is too large"}}) {
        auto r = parse_manifest(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(UpdaterMinisign, RefusesMalformedFiles) {
    // Some inputs have the comment line but no usable key: AAAA decodes to just three bytes, far
    // fewer than a minisign key has.
    for (const char* bad : {"", "untrusted comment: k\n", "untrusted comment: k\nAAAA\n", "RWQ=\nx\ny\n"})
        EXPECT_FALSE(parse_public_key(bad)) << bad;
    // The second text has the four-line layout with both comment labels, so only its short base64
    // parts are wrong. The third has four lines but no labels.
    for (const char* bad : {"", "untrusted comment: s\nAAAA\ntrusted comment: t\nAAAA\n", "a\nb\nc\nd\n"})
        EXPECT_FALSE(parse_signature(bad)) << bad;
}

TEST(UpdaterReplace, KeepsTheModeAndLeavesNoTemporaryFile) {
    nuvrel::testing::TempDir t;
    const auto target = t.path() / "nuvrel";
    // The unnamed stream closes at the end of the statement, so the old content is on disk before
    // the mode is set and the file replaced.
    std::ofstream(target) << "old";
    ::chmod(target.c_str(), 0751);
    ASSERT_TRUE(replace_executable(target, {'n', 'e', 'w'}));
    std::ifstream in(target);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, "new");
    struct stat st {};
    ::stat(target.c_str(), &st);
    // The mask strips the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    // The iterator lists hidden files too, so a leftover temporary file under any name in this
    // directory would raise the count above 1.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path()), {}), 1);
    // Replacement needs an existing target; a missing one is a failure, not a fresh install.
    EXPECT_FALSE(replace_executable(t.path() / "missing", {'x'}));
}

TEST(UpdaterConfig, WithoutAKeyUpdatesAreNotConfigured) {
    // The endpoint points at loopback port 1, yet the error expected below is the configuration
    // one and not a connection failure.
    Updater u(UpdaterConfig{"https://127.0.0.1:1/u/{{target}}/{{arch}}", "", "/nonexistent", "4.2.0", {}});
    auto r = u.check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "updates are not configured");
    EXPECT_EQ(endpoint_url("https://h/api/v1/updates/{{target}}/{{arch}}", "linux", "x86_64"),
              "https://h/api/v1/updates/linux/x86_64");
}

}  // namespace
