/*
 * Builds pages and search documents with known contents and opens an index inside a vault folder,
 * so that tests can compare hits with texts they chose themselves. Pages come from fixture_page,
 * fixture_pages gathers the standard set, and a test then turns them into search documents or
 * stores them with write_page_file. doc skips the page step and fills a SearchDocument directly.
 * The helpers share no state, so the caller must keep the temporary folder alive while the index
 * is in use.
 */
#pragma once
// Documents and an opened index in a temporary vault folder, for the search tests.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "pages/page.hpp"
#include "search/engine.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::search::testing {

// Parameters are moved into the document first, so has_secrets and the default path have to be
// worked out from the fields of d, not from the emptied parameters.
inline SearchDocument doc(std::string id, std::string title, std::string content, std::string tags = {},
                          std::string labels = {}, std::string folder = {}, std::string path = {}) {
    SearchDocument d;
    d.page_id = std::move(id);
    d.title = std::move(title);
    d.content = std::move(content);
    d.tags = std::move(tags);
    d.secret_labels = std::move(labels);
    d.has_secrets = !d.secret_labels.empty();
    d.folder = std::move(folder);
    // Without an explicit path the file lies in its folder under its id: folder "work" and id "a"
    // give "work/a.md", and an empty folder gives "a.md" with no leading slash.
    d.path = path.empty() ? (d.folder.empty() ? "" : d.folder + "/") + d.page_id + ".md" : std::move(path);
    return d;
}

inline std::filesystem::path index_dir(const nuvrel::testing::TempDir& vault) {
    return vault.path() / ".securenotes" / "index";
}

// ASSERT macros need a void function, so a failed open is recorded with its error text and the
// process is then aborted, which ends the whole test program and not just the running test.
inline SearchIndex open_or_die(const std::filesystem::path& folder) {
    auto r = open_search_index(folder);
    if (!r) {
        ADD_FAILURE() << r.error().to_string();
        std::abort();
    }
    return std::move(*r);
}

}  // namespace nuvrel::search::testing

namespace nuvrel::search::testing {

inline pages::Page fixture_page(std::string id, std::string title, std::string content,
                                std::vector<std::string> tags = {}, std::string folder = {}, std::string path = {}) {
    pages::Page p;
    p.meta.id = std::move(id);
    p.meta.title = std::move(title);
    // A constant time keeps the pages identical from run to run.
    p.meta.created_at = base::UtcDateTime::from_unix(1'750'000'000);
    p.meta.updated_at = p.meta.created_at;
    p.meta.tags = std::move(tags);
    p.meta.folder = std::move(folder);
    p.content = std::move(content);
    p.path = path.empty() ? (p.meta.folder.empty() ? "" : p.meta.folder + "/") + p.meta.id + ".md" : std::move(path);
    return p;
}

// A small vault, each page chosen to tell one query rule apart from the others.
inline std::vector<pages::Page> fixture_pages() {
    // Twelve rounds of 27 bytes make 324, since eleven reach only 297; the cut to 299 plus one
    // space leaves exactly 300 bytes before "needle".
    std::string filler;
    while (filler.size() < 300) filler += "lorem ipsum dolor sit amet ";
    filler.resize(299);
    filler += ' ';  // the anchor word begins at byte 300
    return {
        fixture_page("pw", "Passwords", "Where the logins live.\n:::secret[bank pin]\npin: 4711\n:::\n", {"vault"},
                     "personal"),
        fixture_page("bank", "Bank account", "Account numbers and the branch address.", {"finance"}, "personal"),
        fixture_page("passage", "Travel", "The passage north.", {}, "personal"),
        fixture_page("foobar", "Notes", "foo bar and foo baz", {}, "misc"),
        fixture_page("foo-alone", "More notes", "foo then something else, bar later", {}, "misc"),
        fixture_page("standup", "Standup", "test plan for the release", {"work", "meeting"}, "work"),
        fixture_page("roadmap", "Roadmap", "test milestones", {}, "work/projects"),
        fixture_page("workshop", "Workshop tools", "test saw and hammer", {}, "workshop"),
        fixture_page("phrase", "Animals", "the quick brown fox", {}, "misc"),
        fixture_page("reversed", "Animals too", "brown quick fox", {}, "misc"),
        fixture_page("letter", "Alphabet", "a b c", {}, "misc"),
        fixture_page("long", "Long page", filler + "needle in the haystack and more words after it", {}, "misc"),
        fixture_page("memory", "Remembered fact", "the agent remembers the needle", {}, "ai/memory",
                     "ai/memory/fact.md"),
    };
}

// Writes the page as its file in the vault folder.
inline void write_page_file(const std::filesystem::path& vault, const pages::Page& p) {
    auto text = pages::render_page_text(p.meta, p.content);
    // A failed assertion returns from this helper only; the calling test goes on unless it checks
    // for fatal failures.
    ASSERT_TRUE(text) << text.error().to_string();
    std::filesystem::create_directories((vault / p.path).parent_path());
    // Binary mode keeps the line ends as rendered, and the temporary stream closes the file at the
    // end of the statement.
    std::ofstream(vault / p.path, std::ios::binary) << *text;
}

}  // namespace nuvrel::search::testing
