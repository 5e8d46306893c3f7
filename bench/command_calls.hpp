#pragma once
// For the benches that drive the desktop's commands in-process: a home of their own, and a call
// that stops the bench when the command fails.
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "bench_result.hpp"
#include "commands/json_value.hpp"
#include "shell/command_thread.hpp"

namespace nuvrel::bench {

// The last-vault note and the keychain stay out of the user's own.
inline void use_home(const std::filesystem::path& home) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

inline commands::Reply call(shell::CommandHost& host, std::string_view name, const nlohmann::json& args) {
    auto a = commands::Arguments::from_json_text(args.dump());
    if (!a) die(a.error());
    auto r = host.call_and_wait(name, std::move(*a));
    if (!r.ok) die(fmt::format("{}: {}", name, r.json));
    return r;
}

}  // namespace nuvrel::bench
