/*
 * Declares twelve request handlers of one shape: each takes the routed request as a const
 * RouteInput and returns its Response by value, so a route table can hold them all under the same
 * function type.
 */
#pragma once
// The agent-memory routes under /api/memory.
#include "api/routes/frame.hpp"

namespace nuvrel::api {

Response api_list_memory_namespaces(const RouteInput& in);
Response api_cleanup_memories(const RouteInput& in);
Response api_memory_search(const RouteInput& in);
Response api_list_memories(const RouteInput& in);
Response api_upsert_memory(const RouteInput& in);
Response api_bulk_upsert_memory(const RouteInput& in);
Response api_bootstrap_namespace(const RouteInput& in);
Response api_get_memory(const RouteInput& in);
Response api_delete_memory(const RouteInput& in);
Response api_append_memory(const RouteInput& in);
Response api_verify_memory(const RouteInput& in);
Response api_compact_memory(const RouteInput& in);

}  // namespace nuvrel::api
