#pragma once
// The error of the platform layers: a fixed message.
#include <string>

namespace nuvrel::platform {

struct PlatformError {
    std::string message;
    const std::string& to_string() const noexcept { return message; }
    bool operator==(const PlatformError&) const = default;
};

}  // namespace nuvrel::platform
