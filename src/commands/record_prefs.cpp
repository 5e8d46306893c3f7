// Commands over the interface's own record stores: automation rules (plain), secret templates
// and browser-extension preferences (both sealed, so every command of theirs needs the key).
#include <type_traits>

#include "base/json_nlohmann.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/open_vault.hpp"
#include "commands/register.hpp"
#include "records/automation_rules.hpp"
#include "records/extension_prefs.hpp"
#include "records/secret_templates.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace record_prefs_detail {
namespace {

// Shared by the save and delete commands: null on success, otherwise the store's error as text.
Outcome stored(const std::expected<void, base::IoError>& r) {
    if (!r) return std::unexpected(r.error().to_string());
    return std::string("null");
}

// A record argument through the module's strict reader (its error a JsonError or a text).
template <class T, class Read>
std::expected<T, std::string> record_arg(Call& c, std::string_view key, Read read) {
    // T has to be named by the caller, as nothing in the arguments fixes it, while Read is
    // deduced, so a plain function and a lambda both fit.
    return c.arg_record<T>(key, [&](const JsonValue& v) -> std::expected<T, std::string> {
        auto r = read(base::json::from_nlohmann(v));
        if (!r) {
            // Chosen at compile time because a std::string has no to_string: the branch that does
            // not fit the reader's error type is dropped before it could fail to compile. The
            // decay strips the reference that error() returns.
            if constexpr (std::is_same_v<std::decay_t<decltype(r.error())>, std::string>)
                return std::unexpected(std::move(r.error()));
            else
                return std::unexpected(r.error().to_string());
        }
        return std::move(*r);
    });
}

}  // namespace
}  // namespace record_prefs_detail

// The handlers here share one order: read the argument if there is one, open the vault, call the
// store, turn its result into a reply. An argument that cannot be read therefore ends the command
// before a store is touched. The get commands answer with the store's JSON text, the save and
// delete commands with null.
void register_record_pref_commands(Bindings& b) {
    namespace d = record_prefs_detail;

    b.bind("get_automation_rules", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c, {.record_texts = true}));
        const std::filesystem::path& dir = v.dir;
        return records::automation_rules_json(records::load_automation_rules(dir));
    });

    b.bind("save_automation_rule", [](Call& c) -> Outcome {
        NUVREL_TRY(rule, d::record_arg<records::AutomationRule>(c, "rule", records::read_automation_rule));
        NUVREL_TRY(v, open_vault(c, {.record_texts = true}));
        const std::filesystem::path& dir = v.dir;
        return d::stored(records::save_automation_rule(dir, rule));
    });

    b.bind("delete_automation_rule", [](Call& c) -> Outcome {
        NUVREL_TRY(id, c.arg<std::string>("ruleId"));
        NUVREL_TRY(v, open_vault(c, {.record_texts = true}));
        const std::filesystem::path& dir = v.dir;
        return d::stored(records::delete_automation_rule(dir, id));
    });

    b.bind("toggle_automation_rule", [](Call& c) -> Outcome {
        NUVREL_TRY(id, c.arg<std::string>("ruleId"));
        NUVREL_TRY(v, open_vault(c, {.record_texts = true}));
        const std::filesystem::path& dir = v.dir;
        // There are three outcomes, tested from the outside in: a store error, an empty value for
        // an id that matches no rule, and a flag. An unknown id thus passes the first test and is
        // answered with "Rule not found".
        auto r = records::toggle_automation_rule(dir, id);
        if (!r) return std::unexpected(r.error().to_string());
        if (!*r) return std::unexpected(std::string("Rule not found"));
        // The second dereference is valid only because the empty case has returned above. The flag
        // goes out as a bare JSON true or false.
        return std::string(**r ? "true" : "false");
    });

    b.bind("get_templates", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c, {.key = true, .record_texts = true}));
        const std::filesystem::path& dir = v.dir;
        const base::SecretBytes& key = *v.key;
        return records::secret_templates_json(records::load_template_library(dir, key));
    });

    b.bind("save_template", [](Call& c) -> Outcome {
        // This reader does two checks, the shape of the record and then the content of its lines.
        // The second reports plain text rather than a JsonError, so both are brought to text here,
        // and record_arg passes a text error through unchanged.
        NUVREL_TRY(tpl, d::record_arg<records::SecretTemplate>(
                            c, "template",
                            [](const base::json::Value& v) -> std::expected<records::SecretTemplate, std::string> {
                                auto t = records::read_secret_template(v);
                                if (!t) return std::unexpected(t.error().to_string());
                                // Written into a block as "key: default" lines, it must not end the block.
                                if (auto fault = records::secret_template_line_fault(*t))
                                    return std::unexpected(std::move(*fault));
                                return std::move(*t);
                            }));
        // Reached only by a template that passed both checks, so a refused one leaves the library
        // as it was.
        NUVREL_TRY(v, open_vault(c, {.key = true, .record_texts = true}));
        const std::filesystem::path& dir = v.dir;
        const base::SecretBytes& key = *v.key;
        return d::stored(records::save_secret_template(dir, tpl, key));
    });

    b.bind("delete_template", [](Call& c) -> Outcome {
        // Only the id is needed from the caller, but the library is sealed, so removing an entry
        // takes the key as well.
        NUVREL_TRY(id, c.arg<std::string>("templateId"));
        NUVREL_TRY(v, open_vault(c, {.key = true, .record_texts = true}));
        const std::filesystem::path& dir = v.dir;
        const base::SecretBytes& key = *v.key;
        return d::stored(records::delete_secret_template(dir, id, key));
    });

    b.bind("get_extension_prefs", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c, {.key = true, .record_texts = true}));
        const std::filesystem::path& dir = v.dir;
        const base::SecretBytes& key = *v.key;
        // Loading yields preferences rather than a result to test, so this command has no error
        // branch of its own after the vault is open.
        return records::extension_prefs_json(records::load_extension_prefs(dir, key));
    });

    b.bind("save_extension_prefs", [](Call& c) -> Outcome {
        NUVREL_TRY(prefs, d::record_arg<records::ExtensionPrefs>(c, "prefs", records::read_extension_prefs));
        NUVREL_TRY(v, open_vault(c, {.key = true, .record_texts = true}));
        const std::filesystem::path& dir = v.dir;
        const base::SecretBytes& key = *v.key;
        // The preferences are moved because nothing here uses them afterwards. Unlike the other
        // saves in this function, this one also takes a clock, and it is the vault's own.
        return d::stored(records::save_extension_prefs(dir, std::move(prefs), key, v.vault->clock()));
    });
}

}  // namespace nuvrel::commands
