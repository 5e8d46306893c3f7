// The front end's messages and the scheme's request paths: a message that reads must answer as a
// reply text that reads as JSON; every path is answered with an asset of the table.
#include <cmath>
#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "shell/assets.hpp"
#include "shell/ipc.hpp"

namespace {
// Reaches the window's readers of sizes, positions and listeners; acts on nothing.
struct InertWindow final : nuvrel::shell::WindowControl {
    void minimize() override {}
    void maximize() override {}
    void unmaximize() override {}
    void toggle_maximize() override {}
    bool is_maximized() override { return false; }
    void set_fullscreen(bool) override {}
    void close() override {}
    void destroy() override {}
    double scale_factor() override { return 1; }
    nuvrel::shell::PhysicalSize inner_size() override { return {}; }
    nuvrel::shell::PhysicalSize outer_size() override { return {}; }
    nuvrel::shell::PhysicalPosition inner_position() override { return {}; }
    nuvrel::shell::PhysicalPosition outer_position() override { return {}; }
    std::vector<nuvrel::shell::MonitorInfo> monitors() override { return {}; }
    std::optional<nuvrel::shell::MonitorInfo> current_monitor() override { return std::nullopt; }
    std::optional<nuvrel::shell::MonitorInfo> primary_monitor() override { return std::nullopt; }
    void set_size(const nuvrel::shell::WindowExtent& e) override { check_extent(e); }
    void set_position(const nuvrel::shell::WindowExtent& e) override { check_extent(e); }
    std::uint32_t add_listener(std::string) override { return 1; }
    void remove_listener(std::uint32_t) override {}
    static void check_extent(const nuvrel::shell::WindowExtent& e) {
        nuvrel::fuzz::check(std::isfinite(e.a) && std::isfinite(e.b), "extent is finite");
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    const auto text = fuzz::as_text(data, size);
    if (auto m = shell::parse_ipc_message(text)) {
        if (shell::is_builtin_command(m->cmd)) {
            static InertWindow window;
            auto reply = shell::answer_builtin(m->cmd, m->args, shell::BuiltinServices{.window = &window});
            fuzz::check(!nlohmann::json::parse(shell::ipc_reply_text(reply), nullptr, false).is_discarded(),
                        "built-in reply is JSON");
        }
    }
    auto asset = shell::serve_asset(text);
    fuzz::check(asset.has_value() && shell::find_asset(asset->key) != nullptr, "every path is served");
    return 0;
}
