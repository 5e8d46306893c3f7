/*
 * Turns the stored rule list into typed rules through strict readers, and typed rules back into
 * JSON with a fixed key order. The kind of a rule is a variant, and its index links the tag in the
 * file, the fields that are read and the name used in errors. Saving, deleting and toggling all go
 * through change_rules, which parses the current text, lets a callback edit the list and hands the
 * full new text to one locked rewrite. Text that does not parse is never edited in part: the
 * rewrite is told it is unusable instead.
 */
#include "records/automation_rules.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "records/list_store.hpp"
#include "records/store.hpp"

namespace nuvrel::records {

namespace fs = std::filesystem;
namespace json = base::json;
using ordered_json = nlohmann::ordered_json;

namespace automation_rules_detail {
namespace {

constexpr std::string_view kRulesFile = "automation-rules.json";
// In the order of the RuleType alternatives.
const std::vector<std::string_view> kRuleTags = {"auto_tag_domain", "auto_folder", "auto_archive", "password_rotation",
                                                 "auto_pin"};
// Parallel to kRuleTags: one index picks the tag and the name shown in errors. A new kind needs
// the same position in both lists, in the variant and in the switch of read_kind.
const std::vector<std::string_view> kRuleKinds = {"AutoTagDomain", "AutoFolder", "AutoArchive", "PasswordRotation",
                                                  "AutoPin"};

// The fields of one kind: the tagged object itself (its tag is just another member to the
// reader) or the values that follow the tag in the array form.
std::expected<RuleType, json::JsonError> read_kind(std::size_t kind, const json::Value& fields) {
    // Index 2, for example, gives "struct variant RuleType::AutoArchive", so an error names the
    // kind whose fields were being read.
    std::string expecting = "struct variant RuleType::" + std::string(kRuleKinds[kind]);
    switch (kind) {
        case 0:
            return json::read_record<AutoTagDomain>(fields, std::move(expecting), true, [](auto&, auto&) {});
        case 1:
            // The order of these calls is also the order of the values in the array form: source
            // follows the tag, then target_folder.
            return json::read_record<AutoFolder>(fields, std::move(expecting), true, [](auto& r, auto& k) {
                r.required("source", k.source);
                r.required("target_folder", k.target_folder);
            });
        case 2:
            return json::read_record<AutoArchive>(fields, std::move(expecting), true,
                                                  [](auto& r, auto& k) { r.required("days", k.days); });
        case 3:
            return json::read_record<PasswordRotation>(fields, std::move(expecting), true, [](auto& r, auto& k) {
                r.required("interval_days", k.interval_days);
                r.required("credential_filter", k.credential_filter);
            });
        // Index 4 lands here. read_tag gives only 0 to 4 and refuses an unknown tag before this
        // point, so this branch is the last kind and not a fallback.
        default:
            return json::read_record<AutoPin>(fields, std::move(expecting), true,
                                              [](auto& r, auto& k) { r.required("min_uses", k.min_uses); });
    }
}

// Gives the position of the tag in kRuleTags, which is also the variant index: "auto_archive"
// gives 2. The match is exact, so different letter case counts as an unknown variant.
std::expected<std::size_t, json::JsonError> read_tag(const json::Value& tag) {
    if (tag.kind() != json::Kind::String) return std::unexpected(json::invalid_type(tag, "variant identifier"));
    const auto it = std::find(kRuleTags.begin(), kRuleTags.end(), tag.as_string());
    if (it == kRuleTags.end()) return std::unexpected(json::unknown_variant(tag, kRuleTags));
    return static_cast<std::size_t>(it - kRuleTags.begin());
}

std::expected<AutomationRule, json::JsonError> read_rule(const json::Value& v) {
    return json::read_record<AutomationRule>(v, "struct AutomationRule", true, [](auto& r, auto& rule) {
        r.required("id", rule.id);
        r.required("name", rule.name);
        r.required("enabled", rule.enabled);
        // read_rule_type is the public reader further down; it calls back into read_tag and
        // read_kind here, so a nested rule type follows the same rules as one read on its own.
        r.required("rule_type", rule.rule_type, read_rule_type);
        r.required("created_at", rule.created_at);
    });
}

// One bad rule makes the whole text unusable rather than being skipped, since the list reader has
// no way to give a partial list to a later rewrite.
std::optional<std::vector<AutomationRule>> parse_config(std::string_view text) {
    return parse_list_in(text, "struct AutomationConfig", "rules", read_rule);
}

// The inverse of read_rule_type, in its object form. AutoArchive with 30 days becomes an object
// with "type" as "auto_archive" and then "days" as 30; AutoTagDomain has no fields and leaves only
// "type".
ordered_json rule_type_value(const RuleType& t) {
    ordered_json o = ordered_json::object();
    // Set before the fields because ordered_json keeps insertion order, which puts "type" first.
    o["type"] = kRuleTags[t.index()];
    if (const auto* k = std::get_if<AutoFolder>(&t)) {
        o["source"] = k->source;
        o["target_folder"] = k->target_folder;
    } else if (const auto* k = std::get_if<AutoArchive>(&t)) {
        o["days"] = k->days;
    } else if (const auto* k = std::get_if<PasswordRotation>(&t)) {
        o["interval_days"] = k->interval_days;
        o["credential_filter"] = k->credential_filter;
    } else if (const auto* k = std::get_if<AutoPin>(&t)) {
        o["min_uses"] = k->min_uses;
    }
    return o;
}

ordered_json rules_value(const std::vector<AutomationRule>& rules) {
    // The order of these assignments is the key order in both the file and the compact answer.
    ordered_json arr = base::json::objects_of(rules, [](ordered_json& o, const auto& rule) {
        o["id"] = rule.id;
        o["name"] = rule.name;
        o["enabled"] = rule.enabled;
        o["rule_type"] = rule_type_value(rule.rule_type);
        o["created_at"] = rule.created_at;
    });
    return arr;
}

// One locked read-change-write of the rules; `change` answers the text to store.
template <class F>
std::expected<void, base::IoError> change_rules(const fs::path& vault_dir, F&& change) {
    return rewrite_store(vault_dir, kRulesFile, [&](const std::string* current) -> std::optional<std::string> {
        std::vector<AutomationRule> list;
        if (current) {
            auto read = parse_config(*current);
            // Returning nothing reports the stored text as unusable, so that it is set aside.
            // Going on with an empty list here would overwrite the rules it holds.
            if (!read) return std::nullopt;
            list = std::move(*read);
        }
        // With no current text the list is empty. The raw text is passed along too, so that a
        // change which finds nothing to do can hand it back byte for byte.
        return change(list, current);
    });
}

}  // namespace
}  // namespace automation_rules_detail

// Accepts two shapes. The array form ["auto_folder", "a", "b"] gives tag index 1 and the rest
// ["a", "b"]; the object form finds "type" wherever it stands among the members.
std::expected<RuleType, json::JsonError> read_rule_type(const json::Value& v) {
    if (v.kind() == json::Kind::Array) {
        // The tag first, then the kind's fields in order.
        if (v.items().empty()) return std::unexpected(json::JsonError{"missing field `type`", v.end()});
        auto kind = automation_rules_detail::read_tag(v.items().front());
        NUVREL_CHECK(kind);
        // An array with only a tag leaves an empty rest, which fits a kind without fields. The
        // check for an empty array above is what makes front() and begin() + 1 valid.
        const json::Value rest = json::Value::array(std::vector<json::Value>(v.items().begin() + 1, v.items().end()));
        return automation_rules_detail::read_kind(*kind, rest);
    }
    if (v.kind() != json::Kind::Object)
        return std::unexpected(json::invalid_type(v, "internally tagged enum RuleType"));
    const json::Member* tag = nullptr;
    // The loop runs on after the first "type", because a second one is an error and must not be
    // silently ignored.
    for (const auto& m : v.members()) {
        if (m.key != "type") continue;
        if (tag) return std::unexpected(json::JsonError{"duplicate field `type`", m.key_end});
        tag = &m;
    }
    if (!tag) return std::unexpected(json::JsonError{"missing field `type`", v.end()});
    auto kind = automation_rules_detail::read_tag(tag->value);
    NUVREL_CHECK(kind);
    return automation_rules_detail::read_kind(*kind, v);
}

std::expected<AutomationRule, json::JsonError> read_automation_rule(const json::Value& v) {
    return automation_rules_detail::read_rule(v);
}

std::vector<AutomationRule> load_automation_rules(const fs::path& vault_dir) {
    return load_list(vault_dir, automation_rules_detail::kRulesFile, automation_rules_detail::parse_config);
}

std::string automation_rules_json(const std::vector<AutomationRule>& rules) {
    return base::json::compact(automation_rules_detail::rules_value(rules));
}

std::string automation_config_text(const std::vector<AutomationRule>& rules) {
    ordered_json root = ordered_json::object();
    root["rules"] = automation_rules_detail::rules_value(rules);
    return base::json::pretty(root);
}

std::expected<void, base::IoError> save_automation_rule(const fs::path& vault_dir, const AutomationRule& rule) {
    return automation_rules_detail::change_rules(vault_dir, [&](std::vector<AutomationRule>& list, const std::string*) {
        // The incoming rule replaces the stored one in full, "enabled" and "created_at" included,
        // so the caller must pass the values it wants to keep.
        auto it = std::find_if(list.begin(), list.end(), [&](const AutomationRule& r) { return r.id == rule.id; });
        if (it != list.end())
            *it = rule;
        else
            list.push_back(rule);
        return std::optional<std::string>(automation_config_text(list));
    });
}

std::expected<void, base::IoError> delete_automation_rule(const fs::path& vault_dir, std::string_view rule_id) {
    return automation_rules_detail::change_rules(vault_dir, [&](std::vector<AutomationRule>& list, const std::string*) {
        // Without a stored file the list is empty here and stays so, and the text handed back is a
        // config with no rules.
        std::erase_if(list, [&](const AutomationRule& r) { return r.id == rule_id; });
        return std::optional<std::string>(automation_config_text(list));
    });
}

std::expected<std::optional<bool>, base::IoError> toggle_automation_rule(const fs::path& vault_dir,
                                                                         std::string_view rule_id) {
    const auto has_id = [&](const AutomationRule& r) { return r.id == rule_id; };
    // An unknown id writes nothing, so no file is created or set aside for it.
    const auto seen = load_automation_rules(vault_dir);
    // Unreadable text also loads as no rules, so toggling answers none for it and never reaches
    // the rewrite.
    if (std::none_of(seen.begin(), seen.end(), has_id)) return std::optional<bool>{};
    std::optional<bool> flipped;
    auto written = automation_rules_detail::change_rules(
        vault_dir, [&](std::vector<AutomationRule>& list, const std::string* current) {
            // Cleared at the start of each run, so the answer belongs to the list this run was
            // given and not to an earlier one.
            flipped.reset();
            auto it = std::find_if(list.begin(), list.end(), has_id);
            // Gone since the look above (another process): leave the file as it is.
            if (it == list.end()) return std::optional<std::string>(current ? *current : automation_config_text(list));
            // The flip works on the list read inside the rewrite, not on the earlier look, so a
            // change made in between is kept.
            it->enabled = !it->enabled;
            flipped = it->enabled;
            return std::optional<std::string>(automation_config_text(list));
        });
    NUVREL_CHECK(written);
    // Switching a rule off gives an optional that holds false, which differs from the empty one
    // for an unknown id; callers must test for a value first.
    return flipped;
}

}  // namespace nuvrel::records
