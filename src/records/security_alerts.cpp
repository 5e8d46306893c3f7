/*
 * Security alerts live in one sealed JSON array that is handled in two ways. Loading, resolving,
 * dismissing and saving read it typed, so each element must be a valid alert. Appending works on
 * the raw elements, so entries that do not read as alerts survive it. change_security_alerts picks
 * between the two by what its plan asks for. Only the paths that can add single alerts trim to the
 * cap; the typed edits write the list at whatever length it has.
 */
#include "records/security_alerts.hpp"

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json_fields.hpp"
#include "base/json_nlohmann.hpp"
#include "base/json_text.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "records/list_store.hpp"
#include "records/store.hpp"

namespace nuvrel::records {

namespace fs = std::filesystem;
namespace json = base::json;
using ordered_json = nlohmann::ordered_json;

namespace security_alerts_detail {
namespace {

constexpr std::string_view kAlertsFile = "security-alerts.json";

// The key "resolved" is also looked up by its literal name in marked_resolved, so the two must be
// renamed together or trimming would no longer recognise resolved alerts.
constexpr json::Record kAlert{
    "struct SecurityAlert",
    json::kObjectOrArray,
    json::field("id", &SecurityAlert::id),
    json::field("timestamp", &SecurityAlert::timestamp),
    json::field("alert_type", &SecurityAlert::alert_type),
    json::field("severity", &SecurityAlert::severity),
    json::field("title", &SecurityAlert::title),
    json::field("description", &SecurityAlert::description),
    json::field("page_path", &SecurityAlert::page_path, json::Presence::Optional),
    json::field("label", &SecurityAlert::label, json::Presence::Optional),
    json::field("dismissed", &SecurityAlert::dismissed),
    json::field("resolved", &SecurityAlert::resolved),
};

ordered_json alert_value(const SecurityAlert& a) {
    return kAlert.object(a);
}

std::optional<std::vector<SecurityAlert>> parse_alerts(std::string_view text) {
    return parse_list(text, read_security_alert);
}

// The stored elements as they stand, whatever they hold, as long as the root is an array.
std::optional<std::vector<ordered_json>> parse_elements(std::string_view text) {
    // Only the root is checked. Text that does not parse, or whose root is an object, gives none;
    // an empty array gives an empty list, which can be appended to.
    auto doc = json::parse(text);
    if (!doc || doc->root().kind() != json::Kind::Array) return std::nullopt;
    std::vector<ordered_json> out;
    out.reserve(doc->root().items().size());
    for (const auto& e : doc->root().items()) out.push_back(json::to_nlohmann(e));
    return out;
}

// Anything but an object with the boolean true counts as open. An element in array form, or one
// whose "resolved" is the string "true", is therefore not preferred for removal.
bool marked_resolved(const ordered_json& e) {
    if (!e.is_object()) return false;
    auto it = e.find("resolved");
    return it != e.end() && it->is_boolean() && it->get<bool>();
}

// Over the cap, resolved alerts go first (oldest first), then the oldest of the others, so that
// a burst of new alerts does not push out the open ones.
void trim_to_cap(std::vector<ordered_json>& list) {
    // Elements stand oldest first because appends go to the end. With 503 elements of which 2 are
    // resolved, excess starts at 3, the loop drops both resolved ones and leaves 1, and the erase
    // below removes the oldest of the remaining 501. With 5 resolved, the loop drops the oldest 3
    // and the erase has nothing to do.
    if (list.size() <= kSecurityAlertCap) return;
    std::size_t excess = list.size() - kSecurityAlertCap;
    std::vector<ordered_json> kept;
    kept.reserve(kSecurityAlertCap);
    for (auto& e : list) {
        if (excess > 0 && marked_resolved(e)) {
            --excess;
            continue;
        }
        kept.push_back(std::move(e));
    }
    // At this point kept holds the cap plus what is left of excess, so the range to erase lies
    // within it.
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(excess));
    list = std::move(kept);
}

std::string elements_text(const std::vector<ordered_json>& list) {
    ordered_json arr = ordered_json::array();
    for (const auto& e : list) arr.push_back(e);
    return base::json::compact(arr);
}

// The flag's earlier state is not looked at: naming the same id twice marks the same alert twice
// and does not reach a later duplicate.
void resolve_first(std::vector<SecurityAlert>& list, std::string_view id) {
    for (auto& a : list)
        if (a.id == id) {
            a.resolved = true;
            return;
        }
}

StoreForm sealed_with(std::span<const std::uint8_t> key) {
    return StoreForm{key};
}

// A typed change of the whole list; a file that does not read as alerts is kept aside first.
std::expected<void, base::IoError> edit_alerts(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                               const std::function<void(std::vector<SecurityAlert>&)>& edit) {
    // The text is rebuilt from the structs, so whatever SecurityAlert has no field for is not
    // written back. The edit also runs when current is null, on an empty list.
    return rewrite_store(
        vault_dir, kAlertsFile,
        [&](const std::string* current) -> std::optional<std::string> {
            std::vector<SecurityAlert> list;
            if (current) {
                auto read = parse_alerts(*current);
                if (!read) return std::nullopt;
                list = std::move(*read);
            }
            edit(list);
            return security_alerts_json(list);
        },
        sealed_with(key));
}

// The changes on the current text: resolutions rewrite the list typed (as a load and a save
// would), appends keep the stored elements untyped; none when the text cannot serve.
std::optional<std::string> apply_changes(const std::string* current,
                                         const std::function<AlertChanges(const std::vector<SecurityAlert>&)>& plan) {
    // The plan sees an empty list both when there is no text and when the text does not read as
    // alerts. In the second case the elements can still be carried over untyped below.
    std::optional<std::vector<SecurityAlert>> typed;
    if (current) typed = parse_alerts(*current);
    const AlertChanges changes = plan(typed ? *typed : std::vector<SecurityAlert>{});
    std::vector<ordered_json> elements;
    // The typed rewrite is taken only when there is something to resolve and the list read as
    // alerts. With raises alone the elements stay as stored. Ids named for a list that did not
    // read have nothing to act on and are passed over.
    if (!changes.resolve_ids.empty() && typed) {
        for (const auto& id : changes.resolve_ids) resolve_first(*typed, id);
        for (const auto& a : *typed) elements.push_back(alert_value(a));
    } else if (current) {
        auto untyped = parse_elements(*current);
        if (!untyped) return std::nullopt;
        elements = std::move(*untyped);
    }
    // Trimming comes after both steps, so an alert resolved in this same change can make room for
    // a new one. With 500 open alerts stored, one resolved and one raised, the list reaches 501
    // and the one just resolved is dropped.
    for (const auto& a : changes.raise) elements.push_back(alert_value(a));
    trim_to_cap(elements);
    return elements_text(elements);
}

}  // namespace
}  // namespace security_alerts_detail

namespace security_alerts_ns = security_alerts_detail;

std::expected<SecurityAlert, json::JsonError> read_security_alert(const json::Value& v) {
    return security_alerts_ns::kAlert.read(v);
}

std::string security_alert_json(const SecurityAlert& a) {
    return base::json::compact(security_alerts_ns::alert_value(a));
}

// edit_alerts writes this same text to the file, so a change to the output here also changes the
// stored form.
std::string security_alerts_json(const std::vector<SecurityAlert>& list) {
    return base::json::compact(security_alerts_ns::kAlert.objects(list));
}

std::expected<SecurityAlert, base::IoError> new_security_alert(std::string alert_type, std::string severity,
                                                               std::string title, std::string description,
                                                               const base::Clock& clock) {
    // The id is drawn first, so a failing random source ends the call before an alert is built.
    // The target and both flags keep the defaults of SecurityAlert.
    auto id = base::random_uuid_v4();
    NUVREL_CHECK(id);
    SecurityAlert a;
    a.id = std::move(*id);
    a.timestamp = base::UtcDateTime::now(clock).to_rfc3339_offset();
    a.alert_type = std::move(alert_type);
    a.severity = std::move(severity);
    a.title = std::move(title);
    a.description = std::move(description);
    return a;
}

// The alert is taken by value, so the caller must use the returned one. Both fields become
// present: an empty label is written as an empty string, not as null.
SecurityAlert set_alert_target(SecurityAlert alert, std::string page_path, std::string label) {
    alert.page_path = std::move(page_path);
    alert.label = std::move(label);
    return alert;
}

std::vector<SecurityAlert> load_security_alerts(const fs::path& vault_dir, std::span<const std::uint8_t> key) {
    return load_list(vault_dir, security_alerts_ns::kAlertsFile, security_alerts_ns::parse_alerts,
                     security_alerts_ns::sealed_with(key));
}

// This does not go through edit_alerts, whose typed read would reject the whole list over one
// foreign element. Here only text that is not a JSON array gives none.
std::expected<void, base::IoError> append_security_alert(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                                         const SecurityAlert& alert) {
    return rewrite_store(
        vault_dir, security_alerts_ns::kAlertsFile,
        [&](const std::string* current) -> std::optional<std::string> {
            std::vector<ordered_json> elements;
            if (current) {
                auto read = security_alerts_ns::parse_elements(*current);
                if (!read) return std::nullopt;
                elements = std::move(*read);
            }
            elements.push_back(security_alerts_ns::alert_value(alert));
            security_alerts_ns::trim_to_cap(elements);
            return security_alerts_ns::elements_text(elements);
        },
        security_alerts_ns::sealed_with(key));
}

std::expected<void, base::IoError> resolve_alert_by_id(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                                       std::string_view id) {
    return security_alerts_ns::edit_alerts(
        vault_dir, key, [&](std::vector<SecurityAlert>& list) { security_alerts_ns::resolve_first(list, id); });
}

// Dismissing does not make an alert a candidate for early removal; trim_to_cap looks at the
// resolved flag alone.
std::expected<void, base::IoError> dismiss_alert_by_id(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                                       std::string_view id) {
    return security_alerts_ns::edit_alerts(vault_dir, key, [&](std::vector<SecurityAlert>& list) {
        for (auto& a : list)
            if (a.id == id) {
                a.dismissed = true;
                return;
            }
    });
}

// The stored text is still parsed before it is replaced, so an unreadable file is kept aside as
// with other edits. Otherwise the given list wins, without comparison to what was stored.
std::expected<void, base::IoError> save_security_alerts(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                                        const std::vector<SecurityAlert>& list) {
    return security_alerts_ns::edit_alerts(vault_dir, key, [&](std::vector<SecurityAlert>& stored) { stored = list; });
}

std::expected<void, base::IoError> change_security_alerts(
    const fs::path& vault_dir, std::span<const std::uint8_t> key,
    const std::function<AlertChanges(const std::vector<SecurityAlert>&)>& plan) {
    // A look without the lock spares a write (and the creation of a file) when nothing would change.
    if (plan(load_security_alerts(vault_dir, key)).empty()) return {};
    // The plan is asked again on the text this rewrite reads, because the file may have changed
    // since the first look. It must therefore tolerate being called twice and answer from the list
    // it is given, not from anything remembered from the first call.
    return rewrite_store(
        vault_dir, security_alerts_ns::kAlertsFile,
        [&](const std::string* current) { return security_alerts_ns::apply_changes(current, plan); },
        security_alerts_ns::sealed_with(key));
}

}  // namespace nuvrel::records
