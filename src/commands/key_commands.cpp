// Biometric enrolment and checks, the master password change and confirmation, and the recovery
// key: argument and state reading around the vault module.
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/lock_watchers.hpp"
#include "commands/login_jobs_hook.hpp"
#include "commands/register.hpp"
#include "commands/sync_engine.hpp"
#include "history/git_state.hpp"
#include "hosted/engine_slot.hpp"
#include "search/search_state.hpp"
#include "sync/scheduler.hpp"
#include "vault/biometric.hpp"
#include "vault/password.hpp"
#include "vault/recovery.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

// The success value is not read, so this also fits an expected of void, and a command that has a
// result to show must build its own reply. Success is the JSON text null.
template <class T, class E>
Outcome null_or_error(const std::expected<T, E>& r) {
    if (!r) return std::unexpected(r.error().to_string());
    return std::string("null");
}

}  // namespace

void register_key_commands(Bindings& b) {
    b.bind("biometric_available", [](Call&) -> Outcome {
        // The words true and false are already JSON text, so they go out without a serializer.
        return vault::biometric_available({}) ? std::string("true") : std::string("false");
    });

    b.bind("biometric_enrolled", [](Call& c) -> Outcome {
        // The folder is an argument and no VaultState is asked for, so the question can be put
        // about a vault that is not open.
        NUVREL_TRY(dir, c.arg<std::string>("vaultDir"));
        return vault::biometric_enrolled(dir, {}) ? std::string("true") : std::string("false");
    });

    b.bind("biometric_enroll", [](Call& c) -> Outcome {
        NUVREL_TRY(mode, c.arg<std::optional<std::string>>("mode"));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        return null_or_error(vault::biometric_enroll(*vault, mode, {}));
    });

    b.bind("biometric_verify", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        return null_or_error(vault::biometric_verify(*vault, {}));
    });

    b.bind("biometric_disable", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        return null_or_error(vault::biometric_disable(*vault, {}));
    });

    b.bind("biometric_status", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        auto r = vault::biometric_status(*vault);
        if (!r) return std::unexpected(r.error().to_string());
        // The status is text, so it has to be quoted and escaped to be valid JSON, unlike the
        // fixed replies above.
        return json_string(*r);
    });

    b.bind("change_master_password", [](Call& c) -> Outcome {
        NUVREL_TRY(old_password, c.secret_arg("oldPassword"));
        NUVREL_TRY(new_password, c.secret_arg("newPassword"));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(engine, call_engine_services(c));
        vault::PasswordChangeServices s;
        // The hosted copy, sealed under the group key held now, is re-sealed under the new one.
        auto previous = std::make_shared<base::SecretBytes>(vault->get_group_key().value_or(base::SecretBytes{}));
        s.notify_password_changed = [engine, previous]() -> std::expected<void, std::string> {
            if (auto n = hosted::notify_password_changed(engine, *previous); !n)
                return std::unexpected(n.error().to_string());
            return {};
        };
        return null_or_error(
            vault::change_master_password(*vault, std::move(old_password), std::move(new_password), s));
    });

    b.bind("verify_password", [](Call& c) -> Outcome {
        NUVREL_TRY(password, c.secret_arg("password"));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        return null_or_error(vault::verify_password(*vault, std::move(password)));
    });

    b.bind("recover_with_key", [](Call& c) -> Outcome {
        NUVREL_TRY(key, c.secret_arg("recoveryKey"));
        NUVREL_TRY(new_password, c.secret_arg("newPassword"));
        NUVREL_TRY(dir, c.arg<std::string>("vaultDir"));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(search, c.state<SearchState>("searchState"));
        NUVREL_TRY(git, c.state<GitState>("gitState"));
        NUVREL_TRY(sync, c.state<SyncState>("syncState"));
        // The search and git states are lent as raw pointers, which the handles read above keep
        // valid until this handler returns. The sync callback instead captures its handle by value
        // and so keeps the state alive itself.
        vault::UnlockServices s;
        s.search = search.get();
        s.git = git.get();
        s.start_sync = [sync](const std::string& backend) { sync::start_sync_after_unlock(*sync, backend); };
        // Recovery can open a different vault, so the path is noted first; read later, it could
        // not show a switch.
        const auto before = vault->get_vault_path();
        auto r = vault::recover_with_key(*vault, std::move(key), std::move(new_password), dir, s);
        // This stands before the error check, so it runs after a failed recovery too, while the
        // watchers below are set up only on success.
        end_queued_logins_if_switched(c, before);
        if (!r) return std::unexpected(r.error().to_string());
        watch_opened_vault(c);
        nlohmann::ordered_json reply = nlohmann::ordered_json::object();
        reply["recovery_key"] = std::string(r->view());
        std::string text = base::json::compact(reply);
        // The reference reaches the string inside the reply object, where a plain get would give a
        // copy and the wipe would miss the original. It has to follow compact, which still needs
        // the key. The returned text keeps the key, as that is the answer.
        auto& held = reply["recovery_key"].get_ref<std::string&>();
        base::secure_zero(held.data(), held.size());
        return text;
    });

    b.bind("recovery_key_filename", [](Call& c) -> Outcome {
        NUVREL_TRY(dir, c.arg<std::string>("vaultDir"));
        return json_string(vault::recovery_key_filename(dir));
    });

    b.bind("save_recovery_key", [](Call& c) -> Outcome {
        NUVREL_TRY(key, c.secret_arg("recoveryKey"));
        NUVREL_TRY(file, c.arg<std::string>("filePath"));
        NUVREL_TRY(dir, c.arg<std::string>("vaultDir"));
        // The key, target file and vault folder all come from the arguments, so saving does not
        // depend on the vault state.
        auto r = vault::save_recovery_key(key.view(), file, dir);
        if (!r) return std::unexpected(r.error().to_string());
        return json_string(*r);
    });
}

}  // namespace nuvrel::commands
