// The vault and secrets exports and the markdown folder and zip imports. An import's pages are
// indexed in one batch and recorded as one history change.
#include "transfer/export.hpp"

#include <fmt/format.h>

#include "base/expected.hpp"
#include "base/secret.hpp"
#include "commands/dispatcher.hpp"
#include "commands/open_vault.hpp"
#include "commands/page_replies.hpp"
#include "commands/register.hpp"
#include "history/git_state.hpp"
#include "pages/vault_files.hpp"
#include "search/maintenance.hpp"
#include "transfer/archive_import.hpp"
#include "transfer/folder_import.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace export_commands_detail {
namespace {

// An optional text argument read straight into wiped storage.
std::expected<std::optional<base::SecretString>, std::string> optional_password(Call& c, std::string_view key) {
    // Going through member() instead of arg<std::string> avoids a plain copy of the password that
    // nothing would wipe. An absent key and null both mean no password, while an empty string
    // still counts as one given.
    auto m = c.member(key, true);
    NUVREL_CHECK(m);
    if (!*m) return std::optional<base::SecretString>{};
    if (!(*m)->is_string()) return std::unexpected(c.invalid_args(key, "invalid type: expected a string"));
    return std::optional<base::SecretString>{base::SecretString((*m)->get_ref<const std::string&>())};
}

// The view borrows the wiped storage, so `s` has to stay alive while it is in use.
std::optional<std::string_view> view_of(const std::optional<base::SecretString>& s) {
    if (!s) return std::nullopt;
    return s->view();
}

// Common end of both imports. A failed import returns before the index and the history are
// touched, and one that yielded no pages skips both but still reports its result.
Outcome finish_import(const OpenVault& v, pages::PageResult<transfer::FolderImportResult> r) {
    if (!r) return page_error_message(r.error());
    if (!r->pages.empty()) {
        search::batch_index_pages(r->pages, *v.search);
        (void)history::record_git_change(*v.git, fmt::format("Import {} entries", r->imported));
    }
    // The bodies were held in plain form only for the index.
    for (auto& p : r->pages) base::secure_zero(p.content.data(), p.content.size());
    // The reply is built after the wipe, so no page body can reach it in plain form.
    return transfer::folder_import_json(*r);
}

}  // namespace
}  // namespace export_commands_detail

void register_export_commands(Bindings& b) {
    using namespace export_commands_detail;

    b.bind("export_vault_complete", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("filePath"));
        NUVREL_TRY(password, optional_password(c, "password"));
        NUVREL_TRY(v, open_vault(c, {.key = true}));
        // `password` is a local of this handler and outlives the call, which the borrowed view
        // depends on.
        auto r = transfer::export_vault_complete(v.dir, path, view_of(password), *v.key);
        if (!r) return page_error_message(r.error());
        return transfer::export_result_json(*r);
    });

    b.bind("export_secrets_only", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("filePath"));
        NUVREL_TRY(format, c.arg<std::string>("format"));
        NUVREL_TRY(v, open_vault(c));
        // Unlike the other commands here, this one does not ask open_vault for the key; it passes
        // a function that fetches it if the export calls for it. The lambda refers to the local
        // `v`, so it must not be kept after the call.
        auto r = transfer::export_secrets_only(v.dir, path, format, [&] { return v.vault->get_master_key(); });
        if (!r) return page_error_message(r.error());
        return transfer::export_result_json(*r);
    });

    b.bind("utility_import_folder", [](Call& c) -> Outcome {
        NUVREL_TRY(folder, c.arg<std::string>("folderPath"));
        NUVREL_TRY(target, c.arg<std::string>("targetFolder"));
        NUVREL_TRY(v, open_vault(c, {.search = true, .git = true, .key = true}));
        // The target is checked before the import starts, so a bad folder path leaves the vault as
        // it was. A vault that cannot be opened is reported ahead of a bad path.
        if (auto ok = pages::validate_folder_path(target); !ok) return page_error_message(ok.error());
        return finish_import(v, transfer::import_markdown_folder(v.dir, *v.key, folder, target));
    });

    b.bind("import_from_zip", [](Call& c) -> Outcome {
        NUVREL_TRY(zip, c.arg<std::string>("zipPath"));
        NUVREL_TRY(password, optional_password(c, "password"));
        NUVREL_TRY(v, open_vault(c, {.search = true, .git = true, .key = true}));
        // The import runs first, as an argument, and finish_import then takes over its result,
        // page bodies included. The last argument names the work root for the archive import.
        return finish_import(
            v, transfer::import_zip_archive(v.dir, *v.key, zip, view_of(password), transfer::zip_import_work_root()));
    });
}

}  // namespace nuvrel::commands
