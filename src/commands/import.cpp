// The import commands: the column proposal for a CSV file, the preview of the items a file would
// give, the import of those items as credential pages, and one markdown file previewed and
// imported as a page. Their errors are the {"Import": ...} or {"Page": ...} object.
#include "transfer/import.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "base/expected.hpp"
#include "base/secret.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/page_replies.hpp"
#include "commands/register.hpp"
#include "commands/states.hpp"
#include "history/git_state.hpp"
#include "pages/markdown_store.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "transfer/markdown_import.hpp"
#include "transfer/vault_import.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

// The reply names the side that failed: "Import" for the file, "Page" for the vault and its pages.
std::unexpected<std::string> failure_reply(std::string_view side, std::string_view message) {
    // The inner braces make one key and value pair, so the side "Page" with the message "Vault not
    // open" gives {"Page":"Vault not open"}.
    return json_failure(base::json::compact(nlohmann::ordered_json{{side, std::string(message)}}));
}

std::unexpected<std::string> import_failure(std::string_view message) {
    return failure_reply("Import", message);
}

std::unexpected<std::string> page_failure(std::string_view message) {
    return failure_reply("Page", message);
}

// Whatever is not an ImportError is taken for a PageError. std::get throws on any other
// alternative, so one added to ImportRunError needs its own branch here.
std::unexpected<std::string> run_failure(const transfer::ImportRunError& e) {
    if (const auto* file = std::get_if<transfer::ImportError>(&e)) return import_failure(file->command_text());
    return page_failure(std::get<pages::PageError>(e).to_string());
}

// A value that is not a string is refused before get_ref, which would throw on it. The names in
// the error text are spelled out by hand, so a format added to parse_import_format has to be added
// to that list too.
std::expected<transfer::ImportFormat, std::string> format_arg(Call& c) {
    return c.arg_record<transfer::ImportFormat>(
        "format", [](const JsonValue& v) -> std::expected<transfer::ImportFormat, std::string> {
            if (!v.is_string()) return std::unexpected(std::string("invalid type: expected a format name"));
            const auto& s = v.get_ref<const std::string&>();
            if (auto f = transfer::parse_import_format(s)) return *f;
            return std::unexpected("unknown variant `" + s +
                                   "`, expected one of `LastPass`, `OnePassword`, `RoboForm`, `KeePass`, "
                                   "`GenericCsv`, `Markdown`, `NuvrelJson`");
        });
}

using Mappings = std::optional<std::vector<transfer::CsvColumnMapping>>;

// No list and an empty list stay apart: without a value the result is an empty optional, while []
// gives a present, empty vector. One bad element refuses the whole list. The role is taken over as
// text, and its name is not checked here.
std::expected<Mappings, std::string> mappings_arg(Call& c) {
    auto m = c.member("columnMappings", true);
    NUVREL_CHECK(m);
    if (!*m) return Mappings{};
    const JsonValue& v = **m;
    if (!v.is_array()) return std::unexpected(c.invalid_args("columnMappings", "invalid type: expected a sequence"));
    std::vector<transfer::CsvColumnMapping> out;
    for (const auto& e : v) {
        const auto h = e.is_object() ? e.find("header") : e.end();
        const auto r = e.is_object() ? e.find("role") : e.end();
        // The order of these tests matters: h and r may be dereferenced only once both are known
        // not to be end(). For {"header":"URL"} the chain stops at the missing role, and a bare
        // string stops at the first test. Further members of an object are ignored.
        if (!e.is_object() || h == e.end() || r == e.end() || !h->is_string() || !r->is_string())
            return std::unexpected(
                c.invalid_args("columnMappings", "each mapping is an object with the strings `header` and `role`"));
        out.push_back({h->get<std::string>(), r->get<std::string>()});
    }
    return Mappings{std::move(out)};
}

// Copies taken under their own locks, each held only for the copy.
std::expected<std::filesystem::path, std::string> copy_vault_folder(VaultState& vault) {
    // Two layers come back: the outer one is empty when the lock could not be used, the inner one
    // when no vault is open. The final move takes from this local copy, not from the state.
    auto dir = vault.vault_path.with([](std::optional<std::filesystem::path>& p) { return p; });
    if (!dir) return page_failure("Lock poisoned");
    if (!*dir) return page_failure("Vault not open");
    return std::move(**dir);
}

// The caller works with its own key and holds no lock while it does, so a long import does not
// keep other users of the master key waiting. The two layers are read as in copy_vault_folder.
std::expected<base::SecretBytes, std::string> copy_master_key(VaultState& vault) {
    auto key = vault.master_key->with([](std::optional<base::SecretBytes>& k) { return k; });
    if (!key) return page_failure("Lock poisoned");
    if (!*key) return page_failure("Vault not open");
    return std::move(**key);
}

// Only the bytes are overwritten. The length stays, so a wiped string is not empty and must not be
// read as text afterwards.
void wipe_text(std::string& s) noexcept {
    base::secure_zero(s.data(), s.size());
}

// Only '/' divides: "/notes/a.md" gives "a.md", "a.md" comes back whole, and a path that ends in
// '/' gives an empty name.
std::string last_component(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void register_import_commands(Bindings& b) {
    b.bind("detect_csv_columns", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("filePath"));
        // A value here is the text of a refusal, and no value means the extension is accepted. The
        // test comes first, so a refused file is not read.
        if (auto refused = transfer::check_import_extension(path, transfer::ImportFormat::GenericCsv))
            return import_failure(*refused);
        auto text = transfer::read_import_text(path, "CSV");
        if (!text) return import_failure(text.error().command_text());
        auto cols = transfer::detect_columns_text(*text);
        if (!cols) return import_failure(cols.error().command_text());
        nlohmann::ordered_json arr = nlohmann::ordered_json::array();
        // The two pairs become one object for each column, in the order of cols. Only the name of
        // the role's kind goes out; anything else the role holds stays behind.
        for (const auto& col : *cols)
            arr.push_back({{"header", col.header}, {"role", transfer::role_name(col.role.kind)}});
        return base::json::compact(arr);
    });

    b.bind("preview_import", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("filePath"));
        NUVREL_TRY(format, format_arg(c));
        NUVREL_TRY(maps, mappings_arg(c));
        if (auto refused = transfer::check_import_extension(path, format)) return import_failure(*refused);
        auto items = transfer::parse_import_file(path, format, maps);
        if (!items) return import_failure(items.error().command_text());
        return transfer::items_json_text(*items);
    });

    // Asynchronous: the dispatcher runs this body on the blocking pool, so the import runs there
    // and its progress events go out from that thread.
    b.bind("execute_import", [](Call& c) -> Outcome {
        // All arguments and states are read, and the folder and key copied, before the task
        // starts, so a call that lacks one of them ends with no page written.
        NUVREL_TRY(path, c.arg<std::string>("filePath"));
        NUVREL_TRY(format, format_arg(c));
        NUVREL_TRY(strategy, c.arg<std::string>("duplicateStrategy"));
        NUVREL_TRY(maps, mappings_arg(c));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(search, c.state<SearchState>("searchState"));
        NUVREL_TRY(git, c.state<GitState>("gitState"));
        if (auto refused = transfer::check_import_extension(path, format)) return import_failure(*refused);
        NUVREL_TRY(dir, copy_vault_folder(*vault));
        NUVREL_TRY(key, copy_master_key(*vault));

        transfer::ImportTaskOutcome out;
        // The feed is made before the task, which receives its on_written() callback, and has to
        // outlive it, as finish is called on the same feed afterwards.
        const search::RunIndexFeed feed(*search);
        try {
            base::EventSink& events = c.events();
            out = transfer::run_import_task({path, format, strategy, std::move(maps), dir, feed.on_written()}, key,
                                            [&events](const transfer::ImportCounts& n) {
                                                try {
                                                    events.emit("import-progress", transfer::import_counts_json(n));
                                                } catch (...) {
                                                    // A window that cannot take the event does not stop the import.
                                                }
                                            });
        } catch (const std::exception& e) {
            return page_failure(std::string("task join error: ") + e.what());
        }
        // Pages written before a failure are indexed and recorded too: they are in the vault. The
        // reply does not wait for their index: a search after it does.
        if (!out.written.empty()) {
            // This has to come before the wipe below, which would otherwise hand the feed pages
            // whose contents are zeroed.
            feed.finish(out.written);
            (void)history::record_git_change(*git, fmt::format("Import {} entries", out.counts.imported));
            for (auto& page : out.written) wipe_text(page.content);
        }
        // The error is looked at only after the written pages are dealt with. If three pages were
        // written before the failure, all three go to the feed and a git change is recorded, yet
        // the reply is the error and not the counts.
        if (out.error) return run_failure(*out.error);
        return transfer::import_counts_json(out.counts);
    });

    b.bind("preview_markdown_import", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("filePath"));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        if (auto refused = transfer::check_import_extension(path, transfer::ImportFormat::Markdown))
            return import_failure(*refused);
        auto text = transfer::read_markdown_import_file(path, transfer::MarkdownRead::Preview);
        if (!text) return import_failure(text.error().command_text());
        auto preview = transfer::preview_markdown_text(*text, last_component(path));
        // The file's text is wiped as soon as the preview is made, before the vault folder is
        // asked for, so the early return for a closed vault cannot skip this wipe.
        wipe_text(*text);
        NUVREL_TRY(dir, copy_vault_folder(*vault));
        // The mark is set in the preview itself, so it has to come before the JSON is built from
        // it.
        transfer::mark_markdown_duplicate(preview, dir);
        auto reply = transfer::markdown_preview_json(preview);
        // The reply already holds its own text at this point, so the wipe clears the preview
        // without changing the answer.
        wipe_text(preview.content_preview);
        return reply;
    });

    b.bind("import_markdown_page", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("filePath"));
        NUVREL_TRY(title, c.arg<std::string>("title"));
        NUVREL_TRY(folder, c.arg<std::string>("folder"));
        NUVREL_TRY(tags, c.arg<std::vector<std::string>>("tags"));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(search, c.state<SearchState>("searchState"));
        NUVREL_TRY(git, c.state<GitState>("gitState"));
        if (auto refused = transfer::check_import_extension(path, transfer::ImportFormat::Markdown))
            return import_failure(*refused);
        // Unlike the preview, the import asks for the folder and key before it reads the file, so
        // a closed vault ends the call with no file text in memory.
        NUVREL_TRY(dir, copy_vault_folder(*vault));
        NUVREL_TRY(key, copy_master_key(*vault));
        auto text = transfer::read_markdown_import_file(path, transfer::MarkdownRead::Import);
        if (!text) return import_failure(text.error().command_text());
        // Only the body is used from the split. Title, folder and tags are those of the arguments,
        // even where the file's front matter names others.
        const auto parts = transfer::split_markdown_front_matter(*text);
        auto page = pages::store_markdown_page(dir, title, folder, parts.body, tags, key);
        // The wipe waits until the body taken from this text has been stored, and stands before
        // the error check so that a failed store does not skip it.
        wipe_text(*text);
        if (!page) return page_failure(page.error().to_string());
        search::refresh_page_in_index(*page, *search);
        (void)history::record_git_change(*git, fmt::format("Import: {}", title));
        // The reply is built while the page still has its content; the wipe on the next line would
        // otherwise reach the answer.
        auto reply = respond_page_result(page);
        wipe_text(page->content);
        return reply;
    });
}

}  // namespace nuvrel::commands
