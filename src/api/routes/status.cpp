/*
 * Answers the status request with the version, the vault's state, the feature list and the calling
 * client. The route gathers the changing values into a StatusFields, and status_json writes them
 * directly as text around a fixed middle part that is built once. status_json_reference builds the
 * same object through a JSON tree, so the two must stay in step, member order included.
 */
#include "api/routes/status.hpp"

#include <nlohmann/json.hpp>

#include "api/token_files.hpp"
#include "api/vault_folder.hpp"
#include "base/json_text.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::api {
namespace status_route_detail {
namespace {

using J = nlohmann::ordered_json;
constexpr std::string_view kVersion = "4.2.0";
constexpr std::string_view kFeatures[] = {"patch_secret", "delete_secret", "rename_secret",     "move_page",
                                          "title_page",   "if_match",      "etag_timestamp",    "approval_flow",
                                          "id_lookup",    "json_errors",   "source_attribution"};

// The members that never change, from "features" to the client's id, as the tree writes them.
const std::string& features_text() {
    // Built on first use; a function-local static is initialised once even with concurrent
    // requests. The text starts with a comma and stops right after "id":, so the caller must write
    // the client id next.
    static const std::string text = [] {
        std::string out = ",\"features\":{";
        for (std::size_t i = 0; i < std::size(kFeatures); ++i) {
            if (i) out += ',';
            base::json::append_json_string(out, kFeatures[i]);
            out += ":true";
        }
        out += "},\"client\":{\"id\":";
        return out;
    }();
    return text;
}

}  // namespace
}  // namespace status_route_detail

// The ordered tree keeps insertion order, so moving an assignment here changes the output.
std::string status_json_reference(const StatusFields& f) {
    using namespace status_route_detail;
    J j;
    j["status"] = "ok";
    j["version"] = std::string(kVersion);
    j["vault_format_version"] = 1;
    if (f.synced) j["vault_sync_version"] = *f.synced;
    j["vault_unlocked"] = f.unlocked;
    j["mode"] = std::string(f.mode);
    J features = J::object();
    for (auto feature : kFeatures) features[std::string(feature)] = true;
    j["features"] = std::move(features);
    J client;
    client["id"] = f.client_id;
    client["name"] = f.client_name;
    client["scope"] = std::string(vault::scope_text(f.scope));
    j["client"] = std::move(client);
    return base::json::compact(j);
}

std::string status_json(const StatusFields& f) {
    using namespace status_route_detail;
    using base::json::append_json_string;
    std::string out;
    out.reserve(400 + f.client_id.size() + f.client_name.size());
    out += R"({"status":"ok","version":)";
    append_json_string(out, kVersion);
    out += R"(,"vault_format_version":1)";
    // An unknown sync version leaves the member out instead of writing null.
    if (f.synced) {
        out += R"(,"vault_sync_version":)";
        base::json::append_json_number(out, *f.synced);
    }
    out += f.unlocked ? R"(,"vault_unlocked":true,"mode":)" : R"(,"vault_unlocked":false,"mode":)";
    append_json_string(out, f.mode);
    out += features_text();
    append_json_string(out, f.client_id);
    out += R"(,"name":)";
    append_json_string(out, f.client_name);
    out += R"(,"scope":)";
    append_json_string(out, vault::scope_text(f.scope));
    // Closes the client object opened in features_text, then the outer one.
    out += "}}";
    return out;
}

Response api_status(const RouteInput& in) {
    using namespace status_route_detail;
    NUVREL_ROUTE_TRY(who, require_auth(in));
    auto state = in.ctx.host->vault_state();
    // Without a vault state or folder the route still replies, with vault_unlocked false and no
    // sync version, instead of a locked-vault error.
    const auto dir = state ? request_vault_folder(*state) : nullptr;
    StatusFields f{dir ? last_synced_version(*dir) : std::nullopt,
                   dir != nullptr,
                   in.ctx.host->mode_name(),
                   who->client_id,
                   who->client_name,
                   who->scope};
    return json_text_reply(status_json(f));
}

}  // namespace nuvrel::api
