// Which handler serves which route. Each family adds its lines here; a route of the router's
// list without a line answers that it is not available in this build.
#include <array>

#include "api/routes/audit.hpp"
#include "api/routes/folders.hpp"
#include "api/routes/frame.hpp"
#include "api/routes/generate.hpp"
#include "api/routes/memory.hpp"
#include "api/routes/page_attributes.hpp"
#include "api/routes/pages.hpp"
#include "api/routes/search.hpp"
#include "api/routes/secret_edits.hpp"
#include "api/routes/secrets.hpp"
#include "api/routes/ssh.hpp"
#include "api/routes/status.hpp"

namespace nuvrel::api {
namespace {

struct Binding {
    std::string_view method;
    std::string_view pattern;
    RouteHandler handler;
};

constexpr Binding kBindings[] = {
    {"GET", "/api/status", api_status},
    {"GET", "/api/pages", api_list_pages},
    {"POST", "/api/pages", api_create_page},
    {"GET", "/api/pages/{path_or_id}", api_get_page},
    {"PUT", "/api/pages/{path_or_id}", api_update_page},
    {"DELETE", "/api/pages/{path_or_id}", api_delete_page},
    {"GET", "/api/search", api_search},
    {"GET", "/api/audit/secrets", routes::api_audit_secrets},
    {"GET", "/api/audit/rotation", routes::api_audit_rotation},
    {"GET", "/api/memory", api_list_memory_namespaces},
    {"POST", "/api/memory/cleanup", api_cleanup_memories},
    {"GET", "/api/memory/search", api_memory_search},
    {"GET", "/api/memory/{namespace}", api_list_memories},
    {"PUT", "/api/memory/{namespace}", api_upsert_memory},
    {"POST", "/api/memory/{namespace}/bulk", api_bulk_upsert_memory},
    {"POST", "/api/memory/{namespace}/bootstrap", api_bootstrap_namespace},
    {"GET", "/api/memory/{namespace}/{title}", api_get_memory},
    {"DELETE", "/api/memory/{namespace}/{title}", api_delete_memory},
    {"POST", "/api/memory/{namespace}/{title}/append", api_append_memory},
    {"POST", "/api/memory/{namespace}/{title}/verify", api_verify_memory},
    {"POST", "/api/memory/{namespace}/{title}/compact", api_compact_memory},
    {"GET", "/api/ssh/identities", list_ssh_identities},
    {"POST", "/api/secrets", api_store_secret},
    {"GET", "/api/secrets", api_list_secrets},
    {"GET", "/api/pages/{path_or_id}/secret", api_read_secret},
    {"POST", "/api/generate/password", api_generate_password},
    {"POST", "/api/generate/passphrase", api_generate_passphrase},
    {"POST", "/api/generate/memorable", memorable_route},
    {"POST", "/api/generate/pin", pin_route},
    {"GET", "/api/generate/uuid", uuid_route},
    {"POST", "/api/generate/strength", strength_route},
    {"POST", "/api/generate/bulk", bulk_generate_route},
    {"PATCH", "/api/pages/{path_or_id}/archive", api_archive_page},
    {"PATCH", "/api/pages/{path_or_id}/pin", api_pin_page},
    {"PATCH", "/api/pages/{path_or_id}/tags", api_set_page_tags},
    {"PATCH", "/api/pages/{path_or_id}/title", api_set_page_title},
    {"PATCH", "/api/pages/{path_or_id}/move", api_move_page},
    {"DELETE", "/api/pages/{path_or_id}/secret", api_delete_secret},
    {"PATCH", "/api/pages/{path_or_id}/secret", api_patch_secret},
    {"PATCH", "/api/pages/{path_or_id}/secret/rename", api_rename_secret},
    {"GET", "/api/folders", api_list_folders},
    {"POST", "/api/folders", api_create_folder},
    {"PATCH", "/api/folders/{name}", api_rename_folder},
    {"DELETE", "/api/folders/{name}", api_delete_folder},
};

}  // namespace

std::optional<RouteHandler> find_route_handler(std::string_view method, std::string_view pattern) {
    for (const auto& b : kBindings)
        if (b.method == method && b.pattern == pattern) return b.handler;
    return std::nullopt;
}

}  // namespace nuvrel::api
