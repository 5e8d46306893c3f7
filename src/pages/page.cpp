#include "pages/page.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pages/page_json.hpp"

namespace nuvrel::pages {

std::string PageError::to_string() const {
    switch (kind_) {
        case PageErrorKind::PageNotFound:
            return fmt::format("page not found: {}", detail_);
        case PageErrorKind::VaultNotOpen:
            return "vault not open";
        case PageErrorKind::InvalidFrontmatter:
            return fmt::format("invalid frontmatter: {}", detail_);
        case PageErrorKind::Io:
            return fmt::format("I/O error: {}", io_.to_string());
        case PageErrorKind::Yaml:
            return fmt::format("YAML error: {}", detail_);
        case PageErrorKind::Trash:
            return fmt::format("trash error: {}", detail_);
        case PageErrorKind::Crypto:
            return fmt::format("crypto error: {}", detail_);
        case PageErrorKind::FolderExists:
            return fmt::format("folder already exists: {}", detail_);
        case PageErrorKind::InvalidFolderName:
            return fmt::format("invalid folder name: {}", detail_);
        case PageErrorKind::CannotModifyDefaultFolder:
            return "cannot modify default folder";
        case PageErrorKind::FolderNotFound:
            return fmt::format("folder not found: {}", detail_);
        case PageErrorKind::InvalidMedia:
            return fmt::format("invalid media: {}", detail_);
        case PageErrorKind::SecretBlockError:
            return fmt::format("secret block error: {}", detail_);
    }
    return detail_;
}

nlohmann::ordered_json page_meta_object(const PageMeta& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = m.id;
    j["title"] = m.title;
    j["created_at"] = m.created_at.to_rfc3339();
    j["updated_at"] = m.updated_at.to_rfc3339();
    j["pinned"] = m.pinned;
    j["archived"] = m.archived;
    if (!m.tags.empty()) j["tags"] = m.tags;
    j["folder"] = m.folder;
    j["encrypted"] = m.encrypted;
    if (m.auto_encrypted) j["auto_encrypted"] = true;
    if (m.agent_ns) j["agent_ns"] = *m.agent_ns;
    if (m.memory_type) j["memory_type"] = *m.memory_type;
    if (m.ttl_hours) j["ttl_hours"] = *m.ttl_hours;
    if (m.custom_meta) {
        nlohmann::ordered_json c = nlohmann::ordered_json::object();
        for (const auto& [k, v] : *m.custom_meta) c[k] = v;
        j["custom_meta"] = std::move(c);
    }
    if (m.written_by_client) j["written_by_client"] = *m.written_by_client;
    if (m.written_by_name) j["written_by_name"] = *m.written_by_name;
    if (m.memory_kind) j["memory_kind"] = *m.memory_kind;
    if (m.valid_from) j["valid_from"] = m.valid_from->to_rfc3339();
    if (m.valid_until) j["valid_until"] = m.valid_until->to_rfc3339();
    if (m.superseded_by) j["superseded_by"] = *m.superseded_by;
    if (m.verified_on) j["verified_on"] = m.verified_on->to_rfc3339();
    if (m.reviewed) j["reviewed"] = *m.reviewed;
    return j;
}

void page_meta_to_json(nlohmann::ordered_json& object, const PageMeta& meta) {
    object["meta"] = page_meta_object(meta);
}

nlohmann::ordered_json page_object(const Page& page) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    page_meta_to_json(j, page.meta);
    j["content"] = page.content;
    j["path"] = page.path;
    return j;
}

nlohmann::ordered_json page_list_entry_object(const PageListEntry& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    page_meta_to_json(j, e.meta);
    j["path"] = e.path;
    j["snippet"] = e.snippet;
    return j;
}

namespace {
std::expected<std::string, std::string> dump(const nlohmann::ordered_json& j) {
    try {
        return j.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}
}  // namespace

std::expected<std::string, std::string> page_to_json(const Page& page) {
    return dump(page_object(page));
}
std::expected<std::string, std::string> page_meta_json(const PageMeta& meta) {
    return dump(page_meta_object(meta));
}
std::expected<std::string, std::string> page_list_entry_json(const PageListEntry& entry) {
    return dump(page_list_entry_object(entry));
}

}  // namespace nuvrel::pages
