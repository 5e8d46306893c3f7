// The front end's messages and the scheme's request paths: a message that reads must answer as a
// reply text that reads as JSON; every path is answered with an asset of the table.
#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "shell/assets.hpp"
#include "shell/ipc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    const auto text = fuzz::as_text(data, size);
    if (auto m = shell::parse_ipc_message(text)) {
        if (shell::is_builtin_command(m->cmd)) {
            auto reply = shell::answer_builtin(m->cmd, m->args, shell::BuiltinServices{});
            fuzz::check(!nlohmann::json::parse(shell::ipc_reply_text(reply), nullptr, false).is_discarded(),
                        "built-in reply is JSON");
        }
    }
    auto asset = shell::serve_asset(text);
    fuzz::check(asset.has_value() && shell::find_asset(asset->key) != nullptr, "every path is served");
    return 0;
}
