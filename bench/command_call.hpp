#pragma once
// A desktop command run by the benches that drive a vault through the command host, and the
// machine's load to print beside their numbers.
#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bench_result.hpp"
#include "shell/command_thread.hpp"

namespace nuvrel::bench {

// The command's reply; a failure ends the bench with its text.
inline commands::Reply call(shell::CommandHost& host, std::string_view name, const nlohmann::json& args) {
    auto a = commands::Arguments::from_json_text(args.dump());
    if (!a) die(a.error());
    auto r = host.call_and_wait(name, std::move(*a));
    if (!r.ok) die(fmt::format("{}: {}", name, r.json));
    return r;
}

// The load average over 1, 5 and 15 minutes.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace nuvrel::bench
