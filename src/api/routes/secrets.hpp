#pragma once
// The secret routes: POST /api/secrets stores a credential on its service's page in "ai",
// GET /api/secrets lists every secret block without a value, GET /api/pages/{path_or_id}/secret
// reads one page's blocks field by field.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors.hpp"
#include "api/routes/frame.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "pages/page.hpp"
#include "pages/secret.hpp"

namespace nuvrel::api {

Response api_store_secret(const RouteInput& in);
Response api_list_secrets(const RouteInput& in);
Response api_read_secret(const RouteInput& in);

struct StoreSecretBody {
    std::string service;
    std::string label;
    std::map<std::string, base::SecretString> fields;  // ascending byte order of the names
    std::vector<std::string> tags;
    std::string agent_ns = "mcp";
};
// An object, or an array of its members in order; a field name given twice keeps its last value.
std::expected<StoreSecretBody, base::json::JsonError> read_store_secret_body(const base::json::Value& v);

struct StoredSecret {
    pages::Page page;  // as written: body in its stored form
    std::vector<std::string> warnings;
};
// The store from the service check to the write, serialised across the process so two stores
// for a new service make one page. Refusals as the route answers them.
std::expected<StoredSecret, ApiError> store_secret(const std::filesystem::path& vault_dir,
                                                   std::span<const std::uint8_t> key, const StoreSecretBody& body,
                                                   const base::Clock& clock = base::system_clock());
// The reply: the page's front-matter keys, "content", "path", "warnings" when there are any,
// "references" for every field name sent.
Response store_secret_reply(const StoredSecret& stored, const StoreSecretBody& body);

// A page body with its blocks opened for editing, and closed again for storing.
pages::PageResult<std::string> decrypt_for_edit(bool encrypted, std::string_view body,
                                                std::span<const std::uint8_t> key);
pages::PageResult<std::string> encrypt_after_edit(bool encrypted, std::string_view body,
                                                  std::span<const std::uint8_t> key);
std::string_view secret_block_error_text(pages::SecretBlockErrorKind kind) noexcept;
// Stores `body` into the existing page and applies the store's front-matter changes.
pages::PageResult<pages::Page> write_secret_page(const std::filesystem::path& vault_dir, std::string_view page_path,
                                                 std::string_view body, const std::vector<std::string>& tags,
                                                 std::string_view agent_ns, const base::Clock& clock);
std::map<std::string, std::string> build_secret_references(const std::map<std::string, base::SecretString>& fields,
                                                           std::string_view page_path, std::string_view label);

// One secret block of the vault as the list shows it; never a field name or a value.
struct SecretBlockEntry {
    std::string label;
    bool encrypted = false;
    std::string page_title;
    std::string page_path;
    std::string folder;
    std::vector<std::string> tags;
    pages::UtcDateTime created_at;
};
// Every block of every page file, in walk order; unreadable or damaged files are left out.
std::vector<SecretBlockEntry> list_secret_blocks(const std::filesystem::path& vault_dir);
// `needle` already lower-cased: label, title, folder or a tag contains it.
bool secret_entry_matches(std::string_view needle, const SecretBlockEntry& entry);

}  // namespace nuvrel::api
