#pragma once
// The serve policy: which client may do which action on which target. Read once at start,
// never changed after; every authenticated request and every agent signature is put to it.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/host.hpp"

namespace nuvrel::serve {

struct Rule {
    std::string client;  // "*", or a client's name or id
    std::vector<std::string> actions;
    std::vector<std::string> targets;
};

// The TOML document `text` as rules, or the reader's message (without "policy file: ").
std::expected<std::vector<Rule>, std::string> parse_serve_policy(std::string_view text);

// Reads, parses and checks the file: the rules, or the message that ends `serve run`.
std::expected<std::vector<Rule>, std::string> load_serve_policy(const std::filesystem::path& path);

// "*" matches any run of characters; every other character only itself. Over the whole text.
bool glob_match(std::string_view pattern, std::string_view text);

// How many clients carry a name (the registry's clients and the SSH agent's fixed name).
using NameCarriers = std::function<std::size_t(std::string_view name)>;

// Refuses a rule that names a name several clients carry, since every namesake would get its rights.
std::expected<void, std::string> check_rule_names(const std::vector<Rule>& rules, const NameCarriers& carriers);

// Allow, or Deny with "policy does not allow {action} on {target} for client '{name}'"; never
// Default. A rule's name counts only while exactly one client carries it.
api::PolicyDecision policy_allows(const std::vector<Rule>& rules, std::string_view client_id,
                                  std::string_view client_name, std::string_view action, std::string_view target,
                                  const NameCarriers& carriers);

}  // namespace nuvrel::serve
