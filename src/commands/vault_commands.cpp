// Vault creation and the vault folder and value commands.
#include "base/secret.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/lock_watchers.hpp"
#include "commands/login_jobs_hook.hpp"
#include "commands/register.hpp"
#include "history/git_state.hpp"
#include "platform/paths.hpp"
#include "search/search_state.hpp"
#include "vault/init.hpp"
#include "vault/settings.hpp"
#include "vault/unsaved_text.hpp"
#include "vault/vault_error.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

// Moves an argument into wiped storage and clears the plain copy.
base::SecretString take_secret(std::string& s) {
    base::SecretString out(s);
    // The wipe must come before clear(): clear() sets the size to 0, after which there would be no
    // length left to zero, while the characters would still sit in the buffer.
    base::secure_zero(s.data(), s.size());
    s.clear();
    return out;
}

// Where the window keeps text it could not save as it ended.
std::expected<std::filesystem::path, std::string> unsaved_text_dir() {
    // Only the path is worked out here. Nothing creates the folder at this point, and a missing
    // app data folder comes back as error text.
    auto data = platform::app_data_dir();
    if (!data) return std::unexpected(data.error().to_string());
    return *data / "unsaved";
}

}  // namespace

void register_vault_commands(Bindings& b) {
    b.bind("create_vault", [](Call& c) -> Outcome {
        NUVREL_TRY(password, c.arg<std::string>("password"));
        // The password moves into wiped storage before the other arguments are read, because each
        // NUVREL_TRY below can return early and would otherwise leave the plain copy behind.
        base::SecretString pw = take_secret(password);
        NUVREL_TRY(dir, c.arg<std::string>("vaultDir"));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(search, c.state<SearchState>("searchState"));
        NUVREL_TRY(git, c.state<GitState>("gitState"));
        // Taken before the creation, since afterwards the state may already name the new folder
        // and there would be nothing to compare with.
        const auto before = vault->get_vault_path();
        auto rk = vault::create_vault(*vault, search.get(), git.get(), std::move(pw), dir);
        // Placed ahead of the error check so that it runs on both outcomes: a creation that fails
        // part-way may still have changed which vault is open.
        end_queued_logins_if_switched(c, before);
        if (!rk) return std::unexpected(rk.error().to_string());
        watch_opened_vault(c);
        nlohmann::ordered_json reply = nlohmann::ordered_json::object();
        // The recovery key leaves its wiped storage here, because the reply has to carry it as
        // plain text. The JSON tree is a second copy that is zeroed once it has been serialised;
        // the returned text still holds the key.
        reply["recovery_key"] = std::string(rk->view());
        std::string text = base::json::compact(reply);
        // get_ref reaches the string inside the tree itself. Fetching it by value would zero a
        // temporary and leave the tree's copy as it was.
        auto& held = reply["recovery_key"].get_ref<std::string&>();
        base::secure_zero(held.data(), held.size());
        return text;
    });

    b.bind("suggest_default_vault_dir", [](Call&) -> Outcome { return json_string(vault::default_vault_dir()); });

    b.bind("vault_exists_at", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("path"));
        // These are bare JSON literals, not quoted strings, so they skip json_string.
        return vault::vault_exists_at(path) ? "true" : "false";
    });

    b.bind("inspect_vault_dir", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("path"));
        return json_string(vault::inspect_vault_dir(path));
    });

    b.bind("encrypt_block", [](Call& c) -> Outcome {
        NUVREL_TRY(plaintext, c.arg<std::string>("plaintext"));
        // Done before the vault is looked up, so a failed lookup leaves no plain text in the
        // argument.
        base::SecretString text = take_secret(plaintext);
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        auto enc = vault::encrypt_block(*vault, text.view());
        if (!enc) return std::unexpected(enc.error().to_string());
        return json_string(*enc);
    });

    b.bind("decrypt_block", [](Call& c) -> Outcome {
        NUVREL_TRY(encoded, c.arg<std::string>("encoded"));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        auto dec = vault::decrypt_block(*vault, encoded);
        if (!dec) return std::unexpected(dec.error().to_string());
        return json_string(dec->view());
    });

    // Works with the key locked: the vault's sealing key outlives it.
    b.bind("keep_unsaved_text", [](Call& c) -> Outcome {
        NUVREL_TRY(arg, c.arg<std::string>("text"));
        base::SecretString text = take_secret(arg);
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        auto folder = vault->get_vault_path();
        // The lambda returns the key by value, so the file work below uses a copy and runs outside
        // the guarded access. The result has two layers, the outer one from with() and the inner
        // one for a key that is not set; both are tested before **key.
        auto key = vault->sealing_key.with([](std::optional<crypto::SealingKey>& k) { return k; });
        if (!folder || !key || !*key) return std::unexpected(std::string("vault not open"));
        NUVREL_TRY(dir, unsaved_text_dir());
        auto kept = vault::keep_unsaved_text(dir, *folder, **key, text.view());
        if (!kept) return std::unexpected(kept.error().to_string());
        return std::string("null");
    });

    b.bind("take_unsaved_text", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        auto folder = vault->get_vault_path();
        // Reading the text back takes the master key, unlike keeping it, so a locked vault is
        // refused here with the same words as a closed one.
        auto master = vault->get_master_key();
        if (!folder || !master) return std::unexpected(std::string("vault not open"));
        NUVREL_TRY(dir, unsaved_text_dir());
        auto text = vault::take_unsaved_text(dir, *folder, *master);
        if (!text) return std::unexpected(text.error().to_string());
        // The result holds an optional: no kept text is a normal answer and becomes JSON null,
        // while a failed read has already returned as an error above.
        return *text ? json_string((*text)->view()) : std::string("null");
    });

    b.bind("print_window", [](Call& c) -> Outcome {
        // The caller can be null, so it is tested before print() is reached through it.
        CallerWindow* window = c.caller();
        if (!window) return std::unexpected(std::string("current webview is not a WebviewWindow"));
        if (auto r = window->print(); !r)
            return std::unexpected(
                vault::VaultError::invalid_config("could not open the print dialog: " + r.error()).to_string());
        return std::string("null");
    });
}

}  // namespace nuvrel::commands
