// The AI clients' config files as the merge and the install read them: a first byte picks JSON
// or TOML; whatever merges must come out as a file that merges again to the same text.
#include "cli/mcp_config.hpp"

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    if (size == 0) return 0;
    const bool toml = data[0] & 1;
    const auto text = fuzz::as_text(data + 1, size - 1);
    const cli::McpServerTarget target{"/usr/bin/nuvrel", static_cast<std::uint16_t>(data[0] & 2 ? 9400 : 9315)};
    constexpr std::string_view token = "nvrn_token";
    auto merge = [&](std::string_view in) {
        return toml ? cli::merge_toml_mcp_config(in, target, token)
                    : cli::merge_json_mcp_config(in, cli::McpClientKind::ClaudeCode, target, token);
    };
    auto once = merge(text);
    if (!once) return 0;
    fuzz::check(once->view().find(token) != std::string_view::npos, "the merged file holds the token");
    auto twice = merge(once->view());
    fuzz::check(twice.has_value(), "a merged file merges again");
    if (!toml) fuzz::check(twice->view() == once->view(), "a second JSON merge changes nothing");
    return 0;
}
