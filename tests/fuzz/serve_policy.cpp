// The serve policy file: its TOML reader and the rule matching a request goes through.
#include "fuzz_input.hpp"
#include "serve/policy.hpp"

// Only a text that reads as a policy goes further; its own patterns, clients and actions then
// become the requests matched against it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    const auto text = fuzz::as_text(data, size);
    auto rules = serve::parse_serve_policy(text);
    if (!rules) return 0;
    // Every name counts as having exactly one carrier, so the answers depend on the input alone.
    const serve::NameCarriers one = [](std::string_view) -> std::size_t { return 1; };
    (void)serve::check_rule_names(*rules, one);
    for (const auto& r : *rules) {
        for (const auto& t : r.targets) {
            fuzz::check(serve::glob_match(t, t), "a pattern matches its own text");
            (void)serve::glob_match(t, text.substr(0, 256));
        }
        // A rule may list no actions or targets, and front() on an empty list is undefined, so
        // fixed values fill in.
        const std::string_view action = r.actions.empty() ? std::string_view("page.read") : r.actions.front();
        const std::string_view target = r.targets.empty() ? std::string_view("a/b.md") : r.targets.front();
        (void)serve::policy_allows(*rules, "id", r.client, action, target, one);
    }
    return 0;
}
