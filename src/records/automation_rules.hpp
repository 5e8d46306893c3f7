#pragma once
// The automation rules "automation-rules.json" (plain): named rules the interface switches on and
// off. The back end only keeps them; nothing here or elsewhere carries a rule out.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/io_error.hpp"
#include "base/json.hpp"

namespace nuvrel::records {

struct AutoTagDomain {
    friend bool operator==(const AutoTagDomain&, const AutoTagDomain&) = default;
};
struct AutoFolder {
    std::string source;
    std::string target_folder;
    friend bool operator==(const AutoFolder&, const AutoFolder&) = default;
};
struct AutoArchive {
    std::uint32_t days = 0;
    friend bool operator==(const AutoArchive&, const AutoArchive&) = default;
};
struct PasswordRotation {
    std::uint32_t interval_days = 0;
    std::vector<std::string> credential_filter;
    friend bool operator==(const PasswordRotation&, const PasswordRotation&) = default;
};
struct AutoPin {
    std::uint32_t min_uses = 0;
    friend bool operator==(const AutoPin&, const AutoPin&) = default;
};

// Tagged by "type" inside the object; the alternatives in the order of their tags.
using RuleType = std::variant<AutoTagDomain, AutoFolder, AutoArchive, PasswordRotation, AutoPin>;

struct AutomationRule {
    std::string id;
    std::string name;
    bool enabled = false;
    RuleType rule_type;
    std::string created_at;
    friend bool operator==(const AutomationRule&, const AutomationRule&) = default;
};

// The strict readers, for the file and for a command's argument alike.
std::expected<RuleType, base::json::JsonError> read_rule_type(const base::json::Value& v);
std::expected<AutomationRule, base::json::JsonError> read_automation_rule(const base::json::Value& v);

// Stored order; a missing or unusable file gives no rules.
std::vector<AutomationRule> load_automation_rules(const std::filesystem::path& vault_dir);
// The rules as a compact JSON array, keys in field order and "type" first in each kind.
std::string automation_rules_json(const std::vector<AutomationRule>& rules);
// The whole file: {"rules": [...]} with two-space indentation.
std::string automation_config_text(const std::vector<AutomationRule>& rules);

// Replaces the first rule of that id in place, or appends it.
std::expected<void, base::IoError> save_automation_rule(const std::filesystem::path& vault_dir,
                                                        const AutomationRule& rule);
// Drops every rule of that id; the file is written even when none matched.
std::expected<void, base::IoError> delete_automation_rule(const std::filesystem::path& vault_dir,
                                                          std::string_view rule_id);
// Flips "enabled" of the first rule of that id and gives its new value; none (and nothing
// written) when no rule has that id.
std::expected<std::optional<bool>, base::IoError> toggle_automation_rule(const std::filesystem::path& vault_dir,
                                                                         std::string_view rule_id);

}  // namespace nuvrel::records
