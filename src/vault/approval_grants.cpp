/*
 * Keeps standing approvals as one JSON document that is read whole and written whole. Text passes
 * through the parser into a list of grants, and anything malformed on the way yields an empty
 * list, which approves nothing. The functions that add or remove grants load the list under the
 * lock, edit it in memory and save it before the lock goes. Lookups work on a list the caller has
 * already loaded and take no lock.
 */
#include "vault/approval_grants.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "pages/internal_records.hpp"

namespace nuvrel::vault {
namespace fs = std::filesystem;
namespace json = base::json;
namespace {

// One unreadable grant drops the whole list, so what made it unreadable is not kept.
struct Unreadable {};

// Collects the five strings in slots first and builds the grant only when all are there, so
// members may come in any order.
std::expected<Grant, Unreadable> read_grant(const json::Value& v) {
    if (v.kind() != json::Kind::Object) return std::unexpected(Unreadable{});
    Grant g;
    std::optional<std::string> fields[5];
    // The position here is the slot number used below: "granted_at" is index 4 and is read back as
    // fields[4]. Reorder both together.
    static constexpr std::string_view kKeys[5] = {"client_id", "client_name", "target", "action", "granted_at"};
    for (const auto& [k, mv, key_end] : v.members()) {
        auto it = std::find(std::begin(kKeys), std::end(kKeys), k);
        // An unknown key is skipped, not refused; the next save leaves it out, since only the five
        // known keys are written.
        if (it == std::end(kKeys)) continue;
        auto& slot = fields[it - std::begin(kKeys)];
        if (slot) return std::unexpected(Unreadable{});  // a key given twice
        auto s = json::read_as<std::string>(mv);
        if (!s) return std::unexpected(Unreadable{});
        slot = std::move(*s);
    }
    for (const auto& f : fields)
        if (!f) return std::unexpected(Unreadable{});
    auto t = base::UtcDateTime::parse_rfc3339(*fields[4]);
    if (!t) return std::unexpected(Unreadable{});
    g.client_id = std::move(*fields[0]);
    g.client_name = std::move(*fields[1]);
    g.target = std::move(*fields[2]);
    g.action = std::move(*fields[3]);
    g.granted_at = *t;
    return g;
}

}  // namespace

fs::path approval_grants_path(const fs::path& vault_dir) {
    return pages::internal_dir(vault_dir) / "approval-grants.json";
}

// The folder has to exist before the lock file can be made in it. The caller keeps the returned
// lock in scope until its save is done.
std::expected<base::FileLock, base::IoError> acquire_grants_lock(const fs::path& vault_dir) {
    NUVREL_CHECK(pages::ensure_internal_dir(vault_dir));
    return base::FileLock::acquire(pages::internal_dir(vault_dir) / "approval-grants.lock");
}

std::vector<Grant> parse_approval_grants(std::string_view text) {
    if (!base::utf8::is_valid(text)) return {};
    auto doc = json::parse(text, json::kRecordFiles);
    if (!doc || doc->root().kind() != json::Kind::Object) return {};
    const json::Value* list = nullptr;
    for (const auto& [k, v, key_end] : doc->root().members()) {
        if (k != "grants") continue;
        // A second "grants" key voids the document, even if both lists are equal, because neither
        // can be preferred.
        if (list) return {};
        list = &v;
    }
    if (!list || list->kind() != json::Kind::Array) return {};
    auto grants = json::read_items(*list, read_grant);
    if (!grants) return {};
    return std::move(*grants);
}

std::string approval_grants_to_json(const std::vector<Grant>& grants) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["grants"] = nlohmann::ordered_json::array();
    for (const auto& g : grants) {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        o["client_id"] = g.client_id;
        o["client_name"] = g.client_name;
        o["target"] = g.target;
        o["action"] = g.action;
        // Written in the form read_grant parses back; a time it could not parse would void the
        // whole list on the next load.
        o["granted_at"] = g.granted_at.to_rfc3339();
        doc["grants"].push_back(std::move(o));
    }
    return base::json::pretty(doc);
}

std::vector<Grant> load_approval_grants(const fs::path& vault_dir) {
    auto text = base::read_regular_file(approval_grants_path(vault_dir));
    if (!text) return {};
    return parse_approval_grants(*text);
}

// Replaces the full list, so `grants` must come from a load made under the same lock; an older
// list would undo another process's change.
std::expected<void, base::IoError> save_approval_grants(const fs::path& vault_dir, const std::vector<Grant>& grants) {
    NUVREL_CHECK(pages::ensure_internal_dir(vault_dir));
    return pages::write_internal_file(approval_grants_path(vault_dir), approval_grants_to_json(grants));
}

// All three must be equal: a grant for action "read" does not answer for "write" on the same
// target. The client name and the time play no part.
bool has_approval_grant(const std::vector<Grant>& grants, std::string_view client_id, std::string_view target,
                        std::string_view action) {
    return std::any_of(grants.begin(), grants.end(), [&](const Grant& g) {
        return g.client_id == client_id && g.target == target && g.action == action;
    });
}

// Approving the same client, target and action again leaves one grant, now last in the list, with
// the new name and time.
std::expected<void, base::IoError> add_approval_grant(const fs::path& vault_dir, Grant grant) {
    auto lock = acquire_grants_lock(vault_dir);
    NUVREL_CHECK(lock);
    auto grants = load_approval_grants(vault_dir);
    std::erase_if(grants, [&](const Grant& g) {
        return g.client_id == grant.client_id && g.target == grant.target && g.action == grant.action;
    });
    // Moved only after the erase, whose predicate still reads the strings of `grant`.
    grants.push_back(std::move(grant));
    return save_approval_grants(vault_dir, grants);
}

// Looks once without the lock, so that a call with nothing to revoke creates neither folder nor
// lock file.
std::expected<bool, base::IoError> revoke_approval_grant(const fs::path& vault_dir, std::string_view client_id,
                                                         std::string_view target) {
    auto matches = [&](const Grant& g) { return g.client_id == client_id && g.target == target; };
    auto seen = load_approval_grants(vault_dir);
    if (std::none_of(seen.begin(), seen.end(), matches)) return false;
    auto lock = acquire_grants_lock(vault_dir);
    NUVREL_CHECK(lock);
    // Loaded again because another process may have changed the file between the first look and
    // the lock; `seen` is not used for the edit.
    auto grants = load_approval_grants(vault_dir);
    const auto removed = std::erase_if(grants, matches);
    if (removed == 0) return false;
    NUVREL_CHECK(save_approval_grants(vault_dir, grants));
    return true;
}

std::expected<std::size_t, base::IoError> remove_client_grants(const fs::path& vault_dir, std::string_view client_id) {
    // Nothing to remove needs no lock, and must not create the private folder.
    if (load_approval_grants(vault_dir).empty()) return std::size_t{0};
    auto lock = acquire_grants_lock(vault_dir);
    NUVREL_CHECK(lock);
    auto grants = load_approval_grants(vault_dir);
    // The early exit covers only an empty list. When just other clients hold grants, the lock is
    // taken but the file is not written.
    const auto removed = std::erase_if(grants, [&](const Grant& g) { return g.client_id == client_id; });
    if (removed == 0) return std::size_t{0};
    NUVREL_CHECK(save_approval_grants(vault_dir, grants));
    return removed;
}

}  // namespace nuvrel::vault
