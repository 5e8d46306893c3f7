// Every route of the local API, matched by the router in api/router.cpp.
#include <array>

#include "api/router.hpp"
#include "api/routes/audit.hpp"
#include "api/routes/browser_login.hpp"
#include "api/routes/folders.hpp"
#include "api/routes/frame.hpp"
#include "api/routes/generate.hpp"
#include "api/routes/memory.hpp"
#include "api/routes/page_attributes.hpp"
#include "api/routes/pages.hpp"
#include "api/routes/pair.hpp"
#include "api/routes/passkeys.hpp"
#include "api/routes/search.hpp"
#include "api/routes/secret_edits.hpp"
#include "api/routes/secrets.hpp"
#include "api/routes/ssh.hpp"
#include "api/routes/status.hpp"

namespace nuvrel::api {
namespace {

// Passed as a row's last argument to mark it public. Rows that share a pattern must agree on it,
// or table_is_sound refuses the table.
constexpr bool kPublic = true;

// A new route is one row here (and its handler). A row without a handler answers 501 "not
// available in this build"; a public row is served without a token. Of two patterns matching a
// path, the one with a literal where the other has a parameter wins, so the order of the rows
// never decides a match.
constexpr std::array kRoutes{
    RouteRow{"GET", "/api/status", api_status},
    RouteRow{"GET", "/api/pages", api_list_pages},
    RouteRow{"POST", "/api/pages", api_create_page},
    RouteRow{"PATCH", "/api/pages/{path_or_id}/secret/rename", api_rename_secret},
    RouteRow{"GET", "/api/pages/{path_or_id}/secret", api_read_secret},
    RouteRow{"PATCH", "/api/pages/{path_or_id}/secret", api_patch_secret},
    RouteRow{"DELETE", "/api/pages/{path_or_id}/secret", api_delete_secret},
    RouteRow{"PATCH", "/api/pages/{path_or_id}/move", api_move_page},
    RouteRow{"PATCH", "/api/pages/{path_or_id}/title", api_set_page_title},
    RouteRow{"PATCH", "/api/pages/{path_or_id}/tags", api_set_page_tags},
    RouteRow{"PATCH", "/api/pages/{path_or_id}/pin", api_pin_page},
    RouteRow{"PATCH", "/api/pages/{path_or_id}/archive", api_archive_page},
    RouteRow{"GET", "/api/pages/{path_or_id}", api_get_page},
    RouteRow{"PUT", "/api/pages/{path_or_id}", api_update_page},
    RouteRow{"DELETE", "/api/pages/{path_or_id}", api_delete_page},
    RouteRow{"GET", "/api/search", api_search},
    RouteRow{"GET", "/api/folders", api_list_folders},
    RouteRow{"POST", "/api/folders", api_create_folder},
    RouteRow{"PATCH", "/api/folders/{name}", api_rename_folder},
    RouteRow{"DELETE", "/api/folders/{name}", api_delete_folder},
    RouteRow{"POST", "/api/generate/password", api_generate_password},
    RouteRow{"POST", "/api/generate/passphrase", api_generate_passphrase},
    RouteRow{"POST", "/api/generate/memorable", memorable_route},
    RouteRow{"POST", "/api/generate/pin", pin_route},
    RouteRow{"GET", "/api/generate/uuid", uuid_route},
    RouteRow{"POST", "/api/generate/strength", strength_route},
    RouteRow{"POST", "/api/generate/bulk", bulk_generate_route},
    RouteRow{"GET", "/api/memory", api_list_memory_namespaces},
    RouteRow{"POST", "/api/memory/cleanup", api_cleanup_memories},
    RouteRow{"GET", "/api/memory/search", api_memory_search},
    RouteRow{"GET", "/api/memory/{namespace}", api_list_memories},
    RouteRow{"PUT", "/api/memory/{namespace}", api_upsert_memory},
    RouteRow{"POST", "/api/memory/{namespace}/bulk", api_bulk_upsert_memory},
    RouteRow{"POST", "/api/memory/{namespace}/{title}/append", api_append_memory},
    RouteRow{"POST", "/api/memory/{namespace}/{title}/verify", api_verify_memory},
    RouteRow{"POST", "/api/memory/{namespace}/{title}/compact", api_compact_memory},
    RouteRow{"POST", "/api/memory/{namespace}/bootstrap", api_bootstrap_namespace},
    RouteRow{"GET", "/api/secrets", api_list_secrets},
    RouteRow{"POST", "/api/secrets", api_store_secret},
    RouteRow{"GET", "/api/audit/secrets", routes::api_audit_secrets},
    RouteRow{"GET", "/api/audit/rotation", routes::api_audit_rotation},
    RouteRow{"POST", "/api/browser/login/{page_or_job}", api_request_browser_login},
    RouteRow{"GET", "/api/browser/login/{page_or_job}", api_browser_login_status},
    RouteRow{"GET", "/api/browser/jobs", api_poll_browser_jobs},
    RouteRow{"GET", "/api/ssh/identities", list_ssh_identities},
    RouteRow{"GET", "/api/passkeys", api_list_passkeys},
    RouteRow{"POST", "/api/passkeys/{rp_id}/register", api_register_passkey},
    RouteRow{"POST", "/api/passkeys/{rp_id}/authenticate", api_authenticate_passkey},
    RouteRow{"POST", "/api/browser/jobs/{job_id}/result", api_report_browser_job_result},
    RouteRow{"GET", "/api/memory/{namespace}/{title}", api_get_memory},
    RouteRow{"DELETE", "/api/memory/{namespace}/{title}", api_delete_memory},
    RouteRow{"POST", "/api/pair", api_pair, kPublic},
};

// ---- checks made by the compiler ---------------------------------------------------------------

constexpr bool is_param_segment(std::string_view s) {
    // A parameter needs at least one character between its braces: "{a}" is one, while "{}" is not
    // and so makes its pattern malformed.
    return s.size() > 2 && s.front() == '{' && s.back() == '}';
}

// The next "/"-separated segment of `rest`, which loses it and its slash.
constexpr std::string_view next_segment(std::string_view& rest) {
    const auto slash = rest.find('/');
    // Without a slash, find gives npos and substr takes all that is left, so the last segment
    // needs no case of its own. "api/pages" gives "api" and leaves "pages"; the next call gives
    // "pages" and leaves nothing.
    const std::string_view seg = rest.substr(0, slash);
    // A slash at the very end also leaves an empty rest, so callers that loop until rest is empty
    // can't tell "pages/" from "pages".
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return seg;
}

// Accepts a pattern that starts with "/api/", has no empty segment, uses braces only around a
// whole segment and doesn't end in a slash.
constexpr bool well_formed(std::string_view pattern) {
    if (!pattern.starts_with("/api/")) return false;
    // The leading slash goes first; otherwise the first segment would be empty and every pattern
    // would be refused below.
    std::string_view rest = pattern.substr(1);
    while (!rest.empty()) {
        const auto seg = next_segment(rest);
        // Catches a doubled slash: "/api//x" leaves "/x" after "api", whose next segment is empty.
        if (seg.empty()) return false;
        const bool braces = seg.find_first_of("{}") != std::string_view::npos;
        // A brace in a segment that isn't a parameter is refused, such as "{name" or "x{name}",
        // rather than taken for literal text.
        if (braces && !is_param_segment(seg)) return false;
    }
    // The loop ends without seeing a trailing slash, because next_segment has already dropped it,
    // so it is looked for here.
    return !pattern.ends_with('/');
}

// Two patterns that differ only in the names of their parameters would match the same paths
// with the same literals, and the row order would pick one.
constexpr bool same_shape(std::string_view a, std::string_view b) {
    std::string_view ra = a.substr(1), rb = b.substr(1);
    while (!ra.empty() && !rb.empty()) {
        const auto sa = next_segment(ra), sb = next_segment(rb);
        const bool pa = is_param_segment(sa), pb = is_param_segment(sb);
        // Segments agree when both are parameters, whatever their names, or are equal literals.
        // "/api/memory/search" and "/api/memory/{namespace}" part at the third segment, so both
        // may stand in the table.
        if (pa != pb || (!pa && sa != sb)) return false;
    }
    // Both must run out together: "/api/pages" ends while "/api/pages/{path_or_id}" still has a
    // segment, so their shapes differ.
    return ra.empty() && rb.empty();
}

// Checks each pattern by itself and then against every later row, so each pair is compared once.
// Handlers aren't looked at, so a row without one still passes.
constexpr bool table_is_sound() {
    for (std::size_t i = 0; i < kRoutes.size(); ++i) {
        if (!well_formed(kRoutes[i].pattern)) return false;
        for (std::size_t j = i + 1; j < kRoutes.size(); ++j) {
            const auto &a = kRoutes[i], &b = kRoutes[j];
            // The same pattern may return under another method, as GET and POST "/api/pages" do,
            // but not twice under one method, nor public in one row and not in the other.
            if (a.pattern == b.pattern && (a.method == b.method || a.is_public != b.is_public)) return false;
            // This holds across methods too: the GET and POST rows of
            // "/api/browser/login/{page_or_job}" must spell the parameter alike, or the build
            // stops.
            if (a.pattern != b.pattern && same_shape(a.pattern, b.pattern)) return false;
        }
    }
    return true;
}
// Evaluated while compiling, so a bad row stops the build and nothing is checked at run time. This
// needs kRoutes and the helpers above to stay constexpr.
static_assert(table_is_sound(),
              "a route pattern is malformed, bound twice for one method, public for only some methods, or "
              "indistinguishable from another");

}  // namespace

// The span views the constant array itself, which lasts as long as the program, so callers may
// keep it and no rows are copied.
std::span<const RouteRow> route_table() {
    return kRoutes;
}

}  // namespace nuvrel::api
