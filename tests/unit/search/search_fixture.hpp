#pragma once
// Documents and an opened index in a temporary vault folder, for the search tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/engine.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::search::testing {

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
    d.path = path.empty() ? (d.folder.empty() ? "" : d.folder + "/") + d.page_id + ".md" : std::move(path);
    return d;
}

inline std::filesystem::path index_dir(const nuvrel::testing::TempDir& vault) {
    return vault.path() / ".securenotes" / "index";
}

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

// A small vault's documents, each chosen to tell one query rule apart from the others.
inline std::vector<SearchDocument> fixture_documents() {
    std::string filler;
    while (filler.size() < 300) filler += "lorem ipsum dolor sit amet ";
    filler.resize(299);
    filler += ' ';  // the anchor word begins at byte 300
    return {
        doc("pw", "Passwords", "Where the logins live.", "vault", "bank pin", "personal"),
        doc("bank", "Bank account", "Account numbers and the branch address.", "finance", "", "personal"),
        doc("passage", "Travel", "The passage north.", "", "", "personal"),
        doc("foobar", "Notes", "foo bar and foo baz", "", "", "misc"),
        doc("foo-alone", "More notes", "foo then something else, bar later", "", "", "misc"),
        doc("standup", "Standup", "test plan for the release", "work meeting", "", "work"),
        doc("roadmap", "Roadmap", "test milestones", "", "", "work/projects"),
        doc("workshop", "Workshop tools", "test saw and hammer", "", "", "workshop"),
        doc("phrase", "Animals", "the quick brown fox", "", "", "misc"),
        doc("reversed", "Animals too", "brown quick fox", "", "", "misc"),
        doc("letter", "Alphabet", "a b c", "", "", "misc"),
        doc("long", "Long page", filler + "needle in the haystack and more words after it", "", "", "misc"),
        doc("memory", "Remembered fact", "the agent remembers the needle", "", "", "ai/memory",
            "ai/memory/fact.md"),
    };
}

}  // namespace nuvrel::search::testing
