#pragma once
// One command through the benches' own command host; a refused one ends the bench.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "bench_result.hpp"
#include "commands/invocation.hpp"
#include "shell/command_thread.hpp"

namespace nuvrel::bench {

inline commands::Reply call(shell::CommandHost& host, std::string_view name, const nlohmann::json& args) {
    auto a = commands::Arguments::from_json_text(args.dump());
    if (!a) die(a.error());
    auto r = host.call_and_wait(name, std::move(*a));
    if (!r.ok) die(fmt::format("{}: {}", name, r.json));
    return r;
}

}  // namespace nuvrel::bench
