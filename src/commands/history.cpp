// Version-history commands: thin readers of arguments around the history module.
#include <optional>

#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/open_vault.hpp"
#include "commands/register.hpp"
#include "history/git_state.hpp"
#include "history/history_json.hpp"
#include "history/queries.hpp"
#include "history/restore.hpp"
#include "history/scrub.hpp"
#include "pages/page_ops.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "vault/init.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

// The error goes out as display text alone, so the front end gets a message and no error kind it
// could branch on.
std::unexpected<std::string> git_failure(const history::GitError& e) {
    return std::unexpected(e.display());
}

// The test is of the optional, not of the number: an absent maxCount stays absent, while 0 stays a
// present 0 and is not turned into "no limit". 50 becomes the size_t 50.
std::optional<std::size_t> count_of(const std::optional<std::uint32_t>& n) {
    return n ? std::optional<std::size_t>(*n) : std::nullopt;
}

// The keys depend on the kind: a clean result carries nothing but "kind", a rewrite adds its two
// counts, and a history left as it was adds the reason. There is no default case, so a kind added
// to ScrubResult needs its own case here, or its reply is an empty object.
nlohmann::ordered_json scrub_json(const history::ScrubResult& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    switch (r.kind) {
        case history::ScrubResult::Kind::Clean:
            j["kind"] = "clean";
            break;
        case history::ScrubResult::Kind::Rewrote:
            j["kind"] = "rewrote";
            j["commits"] = r.commits;
            j["remaining_objects"] = r.remaining_objects;
            break;
        case history::ScrubResult::Kind::LeftInHistory:
            j["kind"] = "left_in_history";
            j["reason"] = r.reason;
            break;
    }
    return j;
}

// The page as restored follows into the index; a page that no longer parses, or now carries
// another id, leaves its old document behind no more.
void reindex_restored(const std::filesystem::path& dir, const std::string& path,
                      const std::optional<std::string>& old_id, SearchState& search) {
    auto page = pages::load_page(dir, path);
    // With old id "A": a page that still has "A" is only refreshed, a page that now has "B" has
    // "A" removed and then "B" added, and a page that does not load has "A" removed and nothing
    // added. Without an old id there is nothing to remove.
    if (old_id && (!page || page->meta.id != *old_id)) search::remove_from_search_index(*old_id, search);
    if (page) search::refresh_page_in_index(*page, search);
}

}  // namespace

void register_history_commands(Bindings& b) {
    b.bind("git_log", [](Call& c) -> Outcome {
        NUVREL_TRY(max_count, c.arg<std::optional<std::uint32_t>>("maxCount"));
        // The vault state goes by "vaultState" in this command and in git_history_status;
        // git_file_log and the commands after it that call open_vault rely on its default name.
        NUVREL_TRY(v, open_vault(c, {.vault_param = "vaultState"}));
        auto log = history::git_log(v.dir, count_of(max_count));
        if (!log) return git_failure(log.error());
        return base::json::compact(history::to_json(*log));
    });

    b.bind("git_commit", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(git, c.state<GitState>("gitState"));
        // The vault path is passed on as it is, without the test for an open vault that
        // git_restore_to_commit makes, so an empty path is for the history module to answer.
        auto oid = history::git_commit(*git, vault->get_vault_path());
        if (!oid) return git_failure(oid.error());
        return base::json::compact(history::to_json(*oid));
    });

    // Whether the owner's git holds the repository now, so that commits wait; read, never cleared here.
    b.bind("git_history_status", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c, {.vault_param = "vaultState"}));
        return base::json::compact(history::to_json(history::owner_git_at_work(v.dir, history::StaleLocks::keep)));
    });

    b.bind("git_file_log", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(max_count, c.arg<std::optional<std::uint32_t>>("maxCount"));
        NUVREL_TRY(v, open_vault(c));
        auto log = history::git_file_log(v.dir, path, count_of(max_count));
        if (!log) return git_failure(log.error());
        return base::json::compact(history::to_json(*log));
    });

    b.bind("git_file_at_commit", [](Call& c) -> Outcome {
        NUVREL_TRY(oid, c.arg<std::string>("oid"));
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(v, open_vault(c));
        auto text = history::git_file_at_commit(v.dir, oid, path);
        if (!text) return git_failure(text.error());
        return base::json::compact(history::to_json(*text));
    });

    b.bind("git_commit_diff", [](Call& c) -> Outcome {
        NUVREL_TRY(oid, c.arg<std::string>("oid"));
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(v, open_vault(c));
        auto diff = history::git_commit_diff(v.dir, oid, path);
        if (!diff) return git_failure(diff.error());
        return base::json::compact(history::to_json(*diff));
    });

    b.bind("git_restore_to_commit", [](Call& c) -> Outcome {
        NUVREL_TRY(oid, c.arg<std::string>("oid"));
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(git, c.state<GitState>("gitState"));
        NUVREL_TRY(search, c.state<SearchState>("searchState"));
        auto dir = vault->get_vault_path();
        if (!dir) return git_failure(history::GitError::vault_not_open());
        std::optional<std::string> old_id;
        // The id has to be read before the restore replaces the page at this path, as afterwards
        // the id under which it was indexed could no longer be learned from the file. A page that
        // does not load leaves old_id empty, and the restore goes on.
        if (auto before = pages::load_page(*dir, path)) old_id = before->meta.id;
        auto id = history::git_restore_to_commit(*dir, oid, path, *git);
        // A failed restore returns here, before the index is touched, so the old entry stays.
        if (!id) return git_failure(id.error());
        reindex_restored(*dir, path, old_id, *search);
        return base::json::compact(nlohmann::ordered_json(*id));
    });

    b.bind("git_reset_history", [](Call& c) -> Outcome {
        // The git flag asks open_vault for the git state as well; the *v.git below depends on it.
        NUVREL_TRY(v, open_vault(c, {.git = true}));
        auto id = history::git_reset_history(v.dir, *v.git,
                                             [](const std::filesystem::path& d) -> std::expected<void, std::string> {
                                                 // The callback reduces the error of
                                                 // reconcile_gitignore to text, the one error form
                                                 // its signature allows.
                                                 if (auto g = vault::reconcile_gitignore(d); !g)
                                                     return std::unexpected(g.error().to_string());
                                                 return {};
                                             });
        if (!id) return git_failure(id.error());
        return base::json::compact(nlohmann::ordered_json(*id));
    });

    b.bind("git_scrub_page_history", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(texts, c.arg<std::vector<std::string>>("values"));
        std::vector<base::SecretString> values;
        // Room for all values is taken at once, so the vector does not grow in the loop and move
        // secrets already in it to new storage.
        values.reserve(texts.size());
        // The reference matters: the wipe has to reach the strings held in texts, and a loop by
        // value would clear only a copy. It follows the emplace, which still needs the text.
        for (auto& t : texts) {
            values.emplace_back(t);
            base::secure_zero(t.data(), t.size());
        }
        // The values are checked before the vault is opened, so a bad one is reported as an
        // invalid "values" argument whether or not a vault is open, and the history is not
        // touched.
        if (auto why = history::check_scrub_values(values)) return std::unexpected(c.invalid_args("values", *why));
        NUVREL_TRY(v, open_vault(c, {.git = true}));
        auto result = history::git_scrub_page_history(v.dir, path, values, *v.git);
        if (!result) return git_failure(result.error());
        return base::json::compact(scrub_json(*result));
    });
}

}  // namespace nuvrel::commands
