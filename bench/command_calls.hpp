#pragma once
// For the benches that drive the desktop's commands in-process: a home of their own, and the
// call that stops the bench when the command fails (host_call.hpp).
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "bench_result.hpp"
#include "host_call.hpp"

namespace nuvrel::bench {

// The last-vault note and the keychain stay out of the user's own.
inline void use_home(const std::filesystem::path& home) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace nuvrel::bench
