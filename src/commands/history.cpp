// Version-history commands: thin readers of arguments around the history module.
#include <optional>

#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/open_vault.hpp"
#include "commands/register.hpp"
#include "history/git_state.hpp"
#include "history/history_json.hpp"
#include "history/queries.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

std::unexpected<std::string> git_failure(const history::GitError& e) { return std::unexpected(e.display()); }

std::optional<std::size_t> count_of(const std::optional<std::uint32_t>& n) {
    return n ? std::optional<std::size_t>(*n) : std::nullopt;
}

}  // namespace

void register_history_commands(Bindings& b) {
    b.bind("git_log", [](Call& c) -> Outcome {
        NUVREL_TRY(max_count, c.arg<std::optional<std::uint32_t>>("maxCount"));
        NUVREL_TRY(v, open_vault(c, {.vault_param = "vaultState"}));
        auto log = history::git_log(v.dir, count_of(max_count));
        if (!log) return git_failure(log.error());
        return to_json_text(history::to_json(*log));
    });

    b.bind("git_commit", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(git, c.state<GitState>("gitState"));
        auto oid = history::git_commit(*git, vault->get_vault_path());
        if (!oid) return git_failure(oid.error());
        return to_json_text(history::to_json(*oid));
    });

    b.bind("git_file_log", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(max_count, c.arg<std::optional<std::uint32_t>>("maxCount"));
        NUVREL_TRY(v, open_vault(c));
        auto log = history::git_file_log(v.dir, path, count_of(max_count));
        if (!log) return git_failure(log.error());
        return to_json_text(history::to_json(*log));
    });

    b.bind("git_file_at_commit", [](Call& c) -> Outcome {
        NUVREL_TRY(oid, c.arg<std::string>("oid"));
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(v, open_vault(c));
        auto text = history::git_file_at_commit(v.dir, oid, path);
        if (!text) return git_failure(text.error());
        return to_json_text(history::to_json(*text));
    });

    b.bind("git_commit_diff", [](Call& c) -> Outcome {
        NUVREL_TRY(oid, c.arg<std::string>("oid"));
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(v, open_vault(c));
        auto diff = history::git_commit_diff(v.dir, oid, path);
        if (!diff) return git_failure(diff.error());
        return to_json_text(history::to_json(*diff));
    });
}

}  // namespace nuvrel::commands
