#pragma once
// An event sink that appends every event as one JSON line {"event": name, "payload": value},
// for headless hosts and the checks that read what a window would have received.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/runtime.hpp"

namespace nuvrel::shell {

std::expected<std::shared_ptr<base::EventSink>, std::string> open_event_log(const std::filesystem::path& file);

}  // namespace nuvrel::shell
