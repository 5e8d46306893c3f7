#include "api/host.hpp"

#include <nlohmann/json.hpp>

#include "api/http.hpp"
#include "base/json_text.hpp"

namespace nuvrel::api {

std::string secret_access_request_json(const SecretAccessRequest& r) {
    nlohmann::ordered_json j;
    j["request_id"] = r.request_id;
    j["tool_name"] = r.tool_name;
    j["page_path"] = r.page_path ? nlohmann::ordered_json(*r.page_path) : nlohmann::ordered_json(nullptr);
    j["client_id"] = r.client_id;
    j["client_name"] = r.client_name;
    j["target"] = r.target;
    j["recent_secret_reads"] = r.recent_secret_reads;
    return base::json::compact(j);
}

}  // namespace nuvrel::api
