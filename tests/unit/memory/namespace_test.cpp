// Namespace resolution: the marker syntax, the folder-name rule, the marker search and trust,
// and the trusted-markers file.
#include "memory/namespace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::memory {
namespace {

namespace fs = std::filesystem;

// Checks how a working folder gets its namespace, from the parsing of marker text and folder names
// up to the full resolution, the stored list of accepted markers and the JSON result. The
// resolution tests build folder trees below a temporary home and change one inputs value between
// calls, so later steps rely on the markers and trust set earlier. Markers are written with a
// helper that creates parent folders and replaces old contents, which is how an edited marker is
// simulated. Warnings go to stderr, so they are captured around the call that may print them.
void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(NamespaceMarkerText, LineRulesAndErrors) {
    struct Case {
        std::string text;
        std::string expect;  // the namespace, or "!" and the error
    };
    // Quotes of either kind are stripped from both ends without having to match. The key is
    // case-sensitive, so `Namespace = x` is skipped and `y` wins. The first line with the right
    // key decides: a bad name there is an error even if a good line follows. Only the first `=`
    // splits, so `a=b` is the value and fails on its `=`. Just the exact lower-case `global` is
    // reserved.
    const Case cases[] = {
        {"namespace = \"shop\"\n", "shop"},
        {"# c\n\n  namespace   =   shop  \r\n", "shop"},
        {"namespace = \"shop'\n", "shop"},
        {"namespace = '\"'shop\"\"\n", "shop"},
        {"Namespace = x\nnamespace = y\n", "y"},
        {"namespace: shop\n", "!no `namespace = ...` line"},
        {"", "!no `namespace = ...` line"},
        {"namespace = bad name\nnamespace = good\n",
         "!invalid folder name: agent namespace must contain only alphanumeric, hyphens, and underscores"},
        {"namespace = \"\"\n", "!invalid folder name: agent namespace must be 1-64 characters"},
        {"namespace = global\n", "!`global` is reserved for the shared namespace"},
        {"namespace = Global\n", "Global"},
        {"namespace = a=b\n",
         "!invalid folder name: agent namespace must contain only alphanumeric, hyphens, and underscores"},
    };
    for (const auto& c : cases) {
        auto r = parse_namespace_line(c.text);
        // A valid name can't contain `!`, so the prefix never clashes with an expected namespace.
        if (c.expect.starts_with('!')) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.expect.substr(1)) << c.text;
        } else {
            ASSERT_TRUE(r) << c.text << r.error();
            EXPECT_EQ(*r, c.expect) << c.text;
        }
    }
}

TEST(NamespaceFolderName, Examples) {
    // Letters are lower-cased, each run of other characters becomes one `-`, underscores stay, and
    // dashes at the ends go. Trimming also follows the cut to 64: 63 `b` plus ` cc` becomes 63 `b`
    // plus `-cc`, is cut right after the dash and then loses it. A folder called `Global` would
    // give the reserved name, so it gets a suffix. The split literal keeps the `c` of `code` out
    // of the hex escape before it.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"My Project", "my-project"},
        {"shop.api--web", "shop-api-web"},
        {"__init__", "__init__"},
        {"\xC3\x9cn\xC3\xAF"
         "code",
         "n-code"},
        {"Global", "global-project"},
        {"+++", std::nullopt},
        {"  -x-  ", "x"},
        {std::string(100, 'a'), std::string(64, 'a')},
        {std::string(63, 'b') + " cc", std::string(63, 'b')},
        {"caf\xE9", "caf"},  // invalid UTF-8 becomes U+FFFD, then a trailing '-' that goes
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(namespace_from_folder_name(in), want) << in;
}

TEST(NamespacePaths, CompareByComponents) {
    // Doubled slashes, `.` parts and a trailing slash don't count; letter case and the leading
    // root do.
    EXPECT_TRUE(same_marker_path("/a/b/.nuvrel", "/a//b/./.nuvrel"));
    EXPECT_TRUE(same_marker_path("/a/b/", "/a/b"));
    EXPECT_FALSE(same_marker_path("/a/B", "/a/b"));
    EXPECT_FALSE(same_marker_path("a/b", "/a/b"));
    EXPECT_FALSE(same_marker_path("/a/b/..", "/a"));  // never canonicalised
}

class NamespaceResolve : public ::testing::Test {
protected:
    testing::TempDir dir{"ns-resolve"};
    fs::path home() const { return dir / "home"; }
    // Creates the folder on disk and starts with no environment value and an empty trust list, so
    // a test adds just the source it wants to see win.
    NamespaceInputs at(const fs::path& cwd) const {
        fs::create_directories(cwd);
        return {std::nullopt, cwd, home(), {}};
    }
};

TEST_F(NamespaceResolve, SourcesInOrder) {
    const fs::path proj = home() / "code" / "My Project";
    auto in = at(proj);
    auto r = resolve_agent_namespace(in);
    EXPECT_EQ(r, (NamespaceResolution{"my-project", NamespaceSource::FolderName, std::nullopt, std::nullopt}));

    put(proj / ".nuvrel", "namespace = \"shop\"\n");
    ::testing::internal::CaptureStderr();
    r = resolve_agent_namespace(in);
    // An unaccepted marker is reported in the result and not on stderr, which is kept for markers
    // that can't be used.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r.source, NamespaceSource::FolderName);
    ASSERT_TRUE(r.ignored_marker);
    EXPECT_EQ(r.ignored_marker->path, proj / ".nuvrel");
    EXPECT_EQ(r.ignored_marker->ns, "shop");
    EXPECT_EQ(r.ignored_marker->accept_with, "nuvrel namespace trust");

    // Trust covers the path together with the namespace, which is why the edit below to `other`
    // loses it although the path is the same.
    record_trusted_marker(in.trusted, proj / ".nuvrel", "shop");
    r = resolve_agent_namespace(in);
    EXPECT_EQ(r, (NamespaceResolution{"shop", NamespaceSource::Marker, proj / ".nuvrel", std::nullopt}));

    // Edited after it was accepted: ignored again.
    put(proj / ".nuvrel", "namespace = other\n");
    r = resolve_agent_namespace(in);
    EXPECT_EQ(r.source, NamespaceSource::FolderName);
    ASSERT_TRUE(r.ignored_marker);
    EXPECT_EQ(r.ignored_marker->ns, "other");

    // The environment value is trimmed and comes before the marker, which then isn't even reported
    // as ignored.
    in.env_value = "  alpha  ";
    r = resolve_agent_namespace(in);
    EXPECT_EQ(r, (NamespaceResolution{"alpha", NamespaceSource::Environment, std::nullopt, std::nullopt}));
    // Environment values skip the marker rules: the reserved name and one with a space both come
    // back unchanged.
    for (const char* raw : {"global", "bad name"}) {
        in.env_value = raw;
        EXPECT_EQ(resolve_agent_namespace(in).ns, raw);
    }
    // A blank value, or one that isn't valid UTF-8, counts as unset and resolution goes on to the
    // next source.
    in.env_value = " \t ";
    EXPECT_EQ(resolve_agent_namespace(in).source, NamespaceSource::FolderName);
    in.env_value = std::string("\xff");
    EXPECT_EQ(resolve_agent_namespace(in).source, NamespaceSource::FolderName);
}

TEST_F(NamespaceResolve, HomeRootAndUnknownCwdGiveDefault) {
    put(home() / ".nuvrel", "namespace = homens\n");
    auto in = at(home());
    // The home marker is accepted here, so the default result can't be put down to missing trust.
    in.trusted.markers.push_back({(home() / ".nuvrel").native(), "homens"});
    EXPECT_EQ(resolve_agent_namespace(in),
              (NamespaceResolution{"default", NamespaceSource::Default, std::nullopt, std::nullopt}));
    in.cwd = std::nullopt;
    EXPECT_EQ(resolve_agent_namespace(in).source, NamespaceSource::Default);
    // Below home, the home folder's marker is never used.
    auto sub = at(home() / "+++");
    // `+++` yields no folder name, so with home's marker out of play nothing is left but the
    // default.
    sub.trusted = in.trusted;
    EXPECT_EQ(resolve_agent_namespace(sub),
              (NamespaceResolution{"default", NamespaceSource::Default, std::nullopt, std::nullopt}));
}

TEST_F(NamespaceResolve, SearchWarnsPassesBrokenMarkersAndStopsAtTheNearestValidOne) {
    const fs::path top = home() / "top";
    const fs::path mid = top / "mid";
    const fs::path low = mid / "low";
    fs::create_directories(low);
    put(top / ".nuvrel", "namespace = topns\n");
    put(mid / ".nuvrel", "namespace: nope\n");
    fs::create_directories(low / ".nuvrel");  // a folder: passed over silently
    ::testing::internal::CaptureStderr();
    auto m = find_namespace_marker(low, home());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[nuvrel] ignoring " + (mid / ".nuvrel").string() + ": no `namespace = ...` line\n");
    // The search starts in `low`, skips the folder there, warns about the malformed marker in
    // `mid` and takes the one in `top`.
    EXPECT_EQ(m, (NamespaceMarker{"topns", top / ".nuvrel"}));

    // Text that isn't UTF-8 fails as a read error, before any line is parsed, hence the different
    // message; the search still goes on upwards.
    put(mid / ".nuvrel", "namespace = \xff\n");
    ::testing::internal::CaptureStderr();
    m = find_namespace_marker(mid, home());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[nuvrel] cannot read " + (mid / ".nuvrel").string() + ": stream did not contain valid UTF-8\n");
    EXPECT_EQ(m->ns, "topns");

    // An unaccepted marker below hides an accepted one above.
    put(mid / ".nuvrel", "namespace = midns\n");
    auto in = at(low);
    record_trusted_marker(in.trusted, top / ".nuvrel", "topns");
    auto r = resolve_agent_namespace(in);
    // The nearest valid marker ends the search whether or not it is accepted, so `topns` is never
    // reached and the folder name `low` is used.
    EXPECT_EQ(r.source, NamespaceSource::FolderName);
    EXPECT_EQ(r.ns, "low");
    EXPECT_EQ(r.ignored_marker->ns, "midns");

    // Outside home the search runs up to the stop, here none.
    EXPECT_FALSE(find_namespace_marker(dir / "elsewhere", home()));
}

TEST(TrustedMarkersFile, FormatAndLenientLoad) {
    TrustedMarkers list;
    // The exact text matters: two-space indent, `path` before `namespace`, no newline at the end.
    EXPECT_EQ(*trusted_markers_json(list), "{\n  \"markers\": []\n}");
    record_trusted_marker(list, "/p/.nuvrel", "a");
    record_trusted_marker(list, "/q/.nuvrel", "b");
    record_trusted_marker(list, "/p//.nuvrel", "c");  // same path: replaced, moved to the end
    // Paths are matched by components but stored as given, so the replacement keeps its double
    // slash.
    EXPECT_EQ(*trusted_markers_json(list),
              "{\n  \"markers\": [\n    {\n      \"path\": \"/q/.nuvrel\",\n      \"namespace\": \"b\"\n    },\n"
              "    {\n      \"path\": \"/p//.nuvrel\",\n      \"namespace\": \"c\"\n    }\n  ]\n}");
    EXPECT_EQ(parse_trusted_markers(*trusted_markers_json(list)), list);
    // Unknown keys are ignored at both levels, which lets a file with extra fields still load.
    EXPECT_EQ(parse_trusted_markers(R"({"markers":[{"path":"x","namespace":"y","extra":1}],"v":2})"),
              (TrustedMarkers{{{"x", "y"}}}));
    // One bad entry rejects the whole list, and a repeated key counts as bad.
    for (const char* bad : {"{}", "nope", R"({"markers":[{"path":"x"}]})",
                            R"({"markers":[{"path":"x","path":"z","namespace":"y"}]})", "[]"})
        EXPECT_FALSE(parse_trusted_markers(bad)) << bad;
    // Recording accepts such a path; the error comes only when the list is turned into JSON.
    record_trusted_marker(list, "/bad\xff", "n");
    EXPECT_EQ(trusted_markers_json(list).error(), "path contains invalid UTF-8 characters");
}

TEST(TrustedMarkersFile, SaveAndLoadUnderTheConfigHome) {
    testing::TempDir cfg("ns-cfg");
    ::setenv("XDG_CONFIG_HOME", cfg.path().c_str(), 1);
    // With no file yet, loading gives an empty list instead of an error.
    EXPECT_EQ(load_trusted_markers(), TrustedMarkers{});
    TrustedMarkers list;
    record_trusted_marker(list, "/p/.nuvrel", "a");
    ASSERT_TRUE(save_trusted_markers(list));
    EXPECT_EQ(*trusted_markers_path(), cfg.path() / "nuvrel" / "trusted-markers.json");
    EXPECT_EQ(load_trusted_markers(), list);
    put(*trusted_markers_path(), "{broken");
    // A damaged file also loads as empty, so no marker is accepted on the strength of it.
    EXPECT_EQ(load_trusted_markers(), TrustedMarkers{});
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST(NamespaceResolutionJson, ShapeAndOmissions) {
    NamespaceResolution r{"p", NamespaceSource::FolderName, std::nullopt, IgnoredMarker{"/x/.nuvrel", "s"}};
    // A missing marker path is written as null, whereas a missing ignored marker drops its key, as
    // the next case shows.
    EXPECT_EQ(*namespace_resolution_json(r),
              R"({"namespace":"p","source":"folder-name","marker_path":null,)"
              R"("ignored_marker":{"path":"/x/.nuvrel","namespace":"s","accept_with":"nuvrel namespace trust"}})");
    r = {"s", NamespaceSource::Marker, fs::path("/x/.nuvrel"), std::nullopt};
    // The second argument is the indent; without it the JSON is a single line.
    EXPECT_EQ(*namespace_resolution_json(r, 2),
              "{\n  \"namespace\": \"s\",\n  \"source\": \"marker\",\n  \"marker_path\": \"/x/.nuvrel\"\n}");
    r.marker_path = fs::path("/x\xff");
    EXPECT_FALSE(namespace_resolution_json(r));
}

}  // namespace
}  // namespace nuvrel::memory
