// Commands over the security alerts and the password-health history of the open vault, and the
// security scan that feeds both. Every one needs the vault key: both stores are sealed with it.
#include "records/security_alerts.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json_nlohmann.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/open_vault.hpp"
#include "commands/register.hpp"
#include "records/health_history.hpp"
#include "utilities/security_scan.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {

namespace security_alert_commands_detail {
namespace {

// A record argument larger than this is refused before it is read.
constexpr std::size_t kMaxAlertRecordBytes = 64 * 1024;

// What a body gets: the open vault, its folder and the key copy the frame holds.
struct SealedStore {
    VaultState& vault;
    std::filesystem::path dir;
    std::span<const std::uint8_t> key;
};

// The frame of every command here: folder, then a copy of the key, which is wiped on every
// path out of the body.
Outcome with_sealed_store(const Call& c, const std::function<Outcome(const SealedStore&)>& body) {
    NUVREL_TRY(v, open_vault(c, {.key = true, .record_texts = true}));
    return body(SealedStore{*v.vault, v.dir, {v.key->data(), v.key->size()}});
}

Outcome written(const std::expected<void, base::IoError>& r) {
    if (!r) return std::unexpected(r.error().to_string());
    return std::string("null");
}

// A record argument through the strict reader, after its size check.
template <class T, class Read>
std::expected<T, std::string> record_arg(const Call& c, std::string_view key, Read read) {
    auto text = c.arg_json_text(key);
    NUVREL_CHECK(text);
    if (text->size() > kMaxAlertRecordBytes)
        return std::unexpected(c.invalid_args(key, fmt::format("record larger than {} bytes", kMaxAlertRecordBytes)));
    return c.arg_record<T>(key, [&](const JsonValue& v) -> std::expected<T, std::string> {
        auto r = read(base::json::from_nlohmann(v));
        if (!r) return std::unexpected(r.error().to_string());
        return std::move(*r);
    });
}

}  // namespace
}  // namespace security_alert_commands_detail

void register_security_alert_commands(Bindings& b) {
    namespace detail = security_alert_commands_detail;

    b.bind("get_security_alerts", [](Call& c) -> Outcome {
        return detail::with_sealed_store(c, [](const detail::SealedStore& s) -> Outcome {
            std::vector<records::SecurityAlert> open;
            for (auto& a : records::load_security_alerts(s.dir, s.key))
                if (!a.dismissed && !a.resolved) open.push_back(std::move(a));
            return records::security_alerts_json(open);
        });
    });

    b.bind("get_all_security_alerts", [](Call& c) -> Outcome {
        return detail::with_sealed_store(c, [](const detail::SealedStore& s) -> Outcome {
            return records::security_alerts_json(records::load_security_alerts(s.dir, s.key));
        });
    });

    b.bind("add_security_alert", [](Call& c) -> Outcome {
        NUVREL_TRY(alert, detail::record_arg<records::SecurityAlert>(c, "alert", records::read_security_alert));
        return detail::with_sealed_store(c, [&](const detail::SealedStore& s) -> Outcome {
            return detail::written(records::append_security_alert(s.dir, s.key, alert));
        });
    });

    b.bind("dismiss_security_alert", [](Call& c) -> Outcome {
        NUVREL_TRY(id, c.arg<std::string>("alertId"));
        return detail::with_sealed_store(c, [&](const detail::SealedStore& s) -> Outcome {
            return detail::written(records::dismiss_alert_by_id(s.dir, s.key, id));
        });
    });

    b.bind("resolve_security_alert", [](Call& c) -> Outcome {
        NUVREL_TRY(id, c.arg<std::string>("alertId"));
        return detail::with_sealed_store(c, [&](const detail::SealedStore& s) -> Outcome {
            return detail::written(records::resolve_alert_by_id(s.dir, s.key, id));
        });
    });

    b.bind("run_security_scan", [](Call& c) -> Outcome {
        return detail::with_sealed_store(c, [](const detail::SealedStore& s) -> Outcome {
            auto raised = utilities::run_security_scan(s.dir, s.key, s.vault.clock());
            if (!raised) return std::unexpected(raised.error().to_string());
            return std::to_string(*raised);
        });
    });

    b.bind("save_health_snapshot", [](Call& c) -> Outcome {
        NUVREL_TRY(snapshot,
                   detail::record_arg<records::PasswordHealthSnapshot>(c, "snapshot", records::read_health_snapshot));
        return detail::with_sealed_store(c, [&](const detail::SealedStore& s) -> Outcome {
            return detail::written(records::append_health_snapshot(s.dir, s.key, snapshot));
        });
    });

    b.bind("get_health_history", [](Call& c) -> Outcome {
        return detail::with_sealed_store(c, [](const detail::SealedStore& s) -> Outcome {
            return records::health_snapshots_json(records::load_health_history(s.dir, s.key));
        });
    });

    b.bind("get_latest_health", [](Call& c) -> Outcome {
        return detail::with_sealed_store(c, [](const detail::SealedStore& s) -> Outcome {
            const auto list = records::load_health_history(s.dir, s.key);
            if (list.empty()) return std::string("null");
            return records::health_snapshot_json(list.back());
        });
    });
}

}  // namespace nuvrel::commands
