// The vault-wide utilities: breach check, statistics, duplicates, tag usage and bulk tag edits,
// the help-page reset, and the credential usage journal.
#include <fmt/format.h>

#include "base/expected.hpp"
#include "base/json_nlohmann.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/open_vault.hpp"
#include "commands/page_replies.hpp"
#include "commands/register.hpp"
#include "commands/states.hpp"
#include "pages/page_ops.hpp"
#include "records/usage_journal.hpp"
#include "search/maintenance.hpp"
#include "utilities/breach_check.hpp"
#include "utilities/duplicates.hpp"
#include "utilities/tag_operations.hpp"
#include "utilities/vault_statistics.hpp"
#include "vault/help_pages.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace vault_utilities_detail {
namespace {

// The whole journal, read with a key copy that is wiped before the answer.
// "Vault not open" without a folder, "Vault locked" without the key.
std::expected<std::vector<records::UsageEntry>, std::string> read_journal(const Call& c) {
    NUVREL_TRY(v, open_vault(c, {.key = true, .record_texts = true}));
    // The returned value is built before v is destroyed, so the key is still there for the whole
    // read.
    return records::load_usage_journal(v.dir, *v.key);
}

// Converts the dispatcher's JSON into the project's own JSON type before reading it, and flattens
// the typed error to text, which is the shape arg_record is given here. The value is moved out
// because r is a local about to end.
std::expected<utilities::TagOperation, std::string> read_op(const JsonValue& j) {
    auto r = utilities::read_tag_operation(base::json::from_nlohmann(j));
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
}

// The same bridge as read_op, for one journal entry: convert, read, and turn a refusal into text.
std::expected<records::UsageEntry, std::string> read_entry(const JsonValue& j) {
    auto r = records::read_usage_entry(base::json::from_nlohmann(j));
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
}

}  // namespace
}  // namespace vault_utilities_detail

void register_vault_utility_commands(Bindings& b) {
    namespace d = vault_utilities_detail;

    b.bind("utility_breach_check", [](Call& c) -> Outcome {
        // Asking for the key makes a locked vault end here, which is why *v.key can be used below
        // without a test of its own.
        NUVREL_TRY(v, open_vault(c, {.key = true}));
        auto report = utilities::run_breach_check(v.dir, *v.key);
        if (!report) return page_error_message(report.error());
        return utilities::breach_report_json(*report);
    });

    b.bind("utility_vault_stats", [](Call& c) -> Outcome {
        // No key is asked for, because the statistics are computed from the folder alone.
        NUVREL_TRY(v, open_vault(c));
        return utilities::vault_stats_json(utilities::compute_vault_stats(v.dir));
    });

    b.bind("utility_find_duplicates", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c, {.key = true}));
        // Two steps: the key is needed only to collect the entries, and the grouping then works on
        // what was collected without touching the vault again.
        auto entries = utilities::collect_duplicate_entries(v.dir, *v.key);
        return utilities::duplicate_report_json(utilities::group_duplicates(entries));
    });

    b.bind("utility_list_tags_usage", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c));
        return utilities::tags_usage_json(utilities::list_tags_usage(v.dir));
    });

    b.bind("utility_bulk_tag_operation", [](Call& c) -> Outcome {
        // The operation is read before the vault is opened, so a malformed request ends without
        // any page being touched.
        NUVREL_TRY(op, c.arg_record<utilities::TagOperation>("op", d::read_op));
        // The key is not demanded here, since the tag edit itself takes only the folder. It is
        // fetched separately below for the search index.
        NUVREL_TRY(v, open_vault(c));
        // Each rewritten page follows into the search index at once, so a stop part-way leaves
        // the index in step with the pages already written.
        auto search = c.registry().try_state<SearchState>();
        auto key = v.vault->get_master_key();
        // Captures by reference, so it may only run while this handler's locals live and before
        // the key is wiped. Without a search state or a key it does nothing, and a page that
        // cannot be opened is skipped; in both cases the tag edit goes on.
        auto follow = [&](const pages::Page& page) {
            if (!search || !key) return;
            if (auto opened = pages::open_page_for_reply(page, key)) search::refresh_page_in_index(*opened, *search);
        };
        auto n = utilities::apply_tag_operation(v.dir, op, follow, v.vault->clock());
        // Wiped after the last possible call of follow and before the result is checked, so the
        // error return is covered too.
        vault::wipe_key(key);
        if (!n) return page_error_message(n.error());
        // The count is wrapped in an object: three rewritten pages answer {"affected_pages":3}.
        return base::json::compact(nlohmann::ordered_json{{"affected_pages", *n}});
    });

    b.bind("utility_reset_help_pages", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c));
        auto n = vault::reset_help_pages(v.dir, v.vault->clock());
        if (!n) return page_error_message(n.error());
        return json_string(fmt::format("Reset {} help pages to version {}", *n, vault::kHelpPagesVersion));
    });

    b.bind("log_credential_usage", [](Call& c) -> Outcome {
        // A malformed entry is refused before the vault is opened, so nothing is appended for it.
        NUVREL_TRY(entry, c.arg_record<records::UsageEntry>("entry", d::read_entry));
        NUVREL_TRY(v, open_vault(c, {.key = true, .record_texts = true}));
        auto r = records::append_usage_entry(v.dir, *v.key, entry);
        if (!r) return std::unexpected(r.error().to_string());
        // Success has no value to report, and a command's answer must still be JSON, hence the
        // literal null.
        return std::string("null");
    });

    b.bind("get_usage_journal", [](Call& c) -> Outcome {
        NUVREL_TRY(journal, d::read_journal(c));
        return records::usage_entries_json(journal);
    });

    b.bind("get_recently_used", [](Call& c) -> Outcome {
        // Read first, so a missing or mistyped limit fails without the journal being read.
        NUVREL_TRY(limit, c.arg<std::uint64_t>("limit"));
        NUVREL_TRY(journal, d::read_journal(c));
        return records::usage_entries_json(records::recently_used(journal, limit));
    });

    b.bind("find_stale_credentials", [](Call& c) -> Outcome {
        NUVREL_TRY(days, c.arg<std::int64_t>("days"));
        // Needed only for its clock: read_journal opens the vault itself and hands back just the
        // entries.
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(journal, d::read_journal(c));
        // The day count is signed and goes in as received; stale_credentials can refuse, and the
        // check below passes its error on before the result is used.
        auto stale = records::stale_credentials(journal, days, base::UtcDateTime::now(vault->clock()));
        NUVREL_CHECK(stale);
        return records::stale_credentials_json(*stale);
    });
}

}  // namespace nuvrel::commands
