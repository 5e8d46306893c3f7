// Commands over the import history (plain) and the share log (sealed under the vault key).
#include "base/json_nlohmann.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/open_vault.hpp"
#include "commands/register.hpp"
#include "records/import_history.hpp"
#include "records/share_log.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {

namespace record_logs_detail {
namespace {

// Gives the commands that write a record one reply form: the JSON text null on success, the
// error's text on failure.
Outcome null_or_error(const std::expected<void, base::IoError>& r) {
    if (!r) return std::unexpected(r.error().to_string());
    return std::string("null");
}

// Adapts a record module's reader to arg_record: the argument arrives as a JsonValue and is
// converted to the base JSON type the reader takes, and a JsonError becomes text. T is deduced
// from the function passed, so read_import_record gives an ImportRecord. The pointer is captured
// by value, so the returned function may outlive this call.
template <class T>
std::function<std::expected<T, std::string>(const JsonValue&)> record_reader(
    std::expected<T, base::json::JsonError> (*read)(const base::json::Value&)) {
    return [read](const JsonValue& v) -> std::expected<T, std::string> {
        auto r = read(base::json::from_nlohmann(v));
        if (!r) return std::unexpected(r.error().to_string());
        return std::move(*r);
    };
}

// The two mark commands differ only in the flag they set.
Outcome mark(Call& c, records::ShareMark flag) {
    NUVREL_TRY(share_id, c.arg<std::string>("shareId"));
    NUVREL_TRY(v, open_vault(c, {.key = true, .record_texts = true}));
    // The reply does not carry the changed entry; a caller that wants to show it has to ask for
    // the log again.
    return null_or_error(records::mark_share(v.dir, *v.key, share_id, flag));
}

}  // namespace
}  // namespace record_logs_detail

void register_record_log_commands(Bindings& b) {
    namespace d = record_logs_detail;

    b.bind("get_import_history", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c, {.record_texts = true}));
        return records::import_history_json(records::load_import_history(v.dir));
    });

    b.bind("log_import", [](Call& c) -> Outcome {
        // The record is read before the vault is opened, so a malformed one ends the command with
        // nothing appended.
        NUVREL_TRY(record,
                   c.arg_record<records::ImportRecord>("record", d::record_reader(&records::read_import_record)));
        NUVREL_TRY(v, open_vault(c, {.record_texts = true}));
        return d::null_or_error(records::append_import_record(v.dir, record));
    });

    // The key copies are wiped when they go out of scope, whatever the answer.
    b.bind("get_share_log", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c, {.key = true, .record_texts = true}));
        return records::share_log_json(records::load_share_log(v.dir, *v.key));
    });

    b.bind("log_share", [](Call& c) -> Outcome {
        NUVREL_TRY(entry,
                   c.arg_record<records::ShareLogEntry>("entry", d::record_reader(&records::read_share_log_entry)));
        // The key must be asked for here, because the append below dereferences v.key.
        NUVREL_TRY(v, open_vault(c, {.key = true, .record_texts = true}));
        return d::null_or_error(records::append_share_log_entry(v.dir, *v.key, entry));
    });

    // The share id is read inside mark, from the same call, so both commands take the same
    // "shareId" argument.
    b.bind("mark_share_accessed", [](Call& c) -> Outcome { return d::mark(c, records::ShareMark::Accessed); });
    b.bind("mark_share_revoked", [](Call& c) -> Outcome { return d::mark(c, records::ShareMark::Revoked); });
}

}  // namespace nuvrel::commands
