#pragma once
// The desktop application's host for the local API server and the SSH agent.
#include <memory>

#include "api/host.hpp"
#include "base/runtime.hpp"
#include "commands/state_registry.hpp"

namespace nuvrel::commands {

using ApiHost = api::ApiHost;

// Every operation answers the registry's instances, looked up once; events go to `events`
// (which must outlive the host), tasks to the runtime while it runs.
std::shared_ptr<ApiHost> make_desktop_api_host(const StateRegistry& registry, std::shared_ptr<base::EventSink> events,
                                               std::weak_ptr<base::Runtime> runtime);

}  // namespace nuvrel::commands
