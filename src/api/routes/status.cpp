#include "api/routes/status.hpp"

#include <nlohmann/json.hpp>

#include "sync/sync_state.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::api {
namespace {

using J = nlohmann::ordered_json;
constexpr std::string_view kVersion = "4.2.0";
constexpr std::string_view kFeatures[] = {"patch_secret", "delete_secret", "rename_secret",     "move_page",
                                          "title_page",   "if_match",      "etag_timestamp",    "approval_flow",
                                          "id_lookup",    "json_errors",   "source_attribution"};

// The sync position recorded in .securenotes/sync.json; none when the file is absent or
// cannot be read or parsed.
std::optional<std::uint64_t> last_synced_version(const std::filesystem::path& vault_dir) {
    auto state = sync::read_sync_state(vault_dir);
    if (!state || !*state) return std::nullopt;
    return (*state)->last_synced_version;
}

}  // namespace

Response api_status(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    auto state = in.ctx.host->vault_state();
    const auto dir = state ? state->get_vault_path() : std::nullopt;
    const auto synced = dir ? last_synced_version(*dir) : std::nullopt;

    J j;
    j["status"] = "ok";
    j["version"] = std::string(kVersion);
    j["vault_format_version"] = 1;
    if (synced) j["vault_sync_version"] = *synced;
    j["vault_unlocked"] = dir.has_value();
    j["mode"] = std::string(in.ctx.host->mode_name());
    J features = J::object();
    for (auto f : kFeatures) features[std::string(f)] = true;
    j["features"] = std::move(features);
    J client;
    client["id"] = who->client_id;
    client["name"] = who->client_name;
    client["scope"] = std::string(vault::scope_text(who->scope));
    j["client"] = std::move(client);

    return json_reply(j);
}

}  // namespace nuvrel::api
