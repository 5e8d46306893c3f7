/*
 * Stores, lists and reads the secret blocks kept inside vault pages. A store runs from the route
 * through store_secret, which opens the service's page with decrypt_for_edit, puts the block in,
 * seals the body with encrypt_after_edit and hands it to write_secret_page. One process-wide mutex
 * covers that whole run, and the page's own lock is taken inside it. Listing works on the page
 * files as stored and takes no key. Reading decrypts for a Secrets client and gives other clients
 * labels only.
 */
#include "api/routes/secrets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "api/autofill_warnings.hpp"
#include "api/routes/page_guards.hpp"
#include "api_client/secret_references.hpp"
#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "pages/listing.hpp"
#include "pages/located_blocks.hpp"
#include "pages/page_json.hpp"
#include "pages/page_lock.hpp"
#include "pages/page_ops.hpp"
#include "pages/vault_files.hpp"
#include "pages/walk.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::api {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using J = nlohmann::ordered_json;
using api_client::secret_reference_for;
using api_client::secret_reference_prefix;
using pages::PageError;
using vault::ClientScope;

// is_service_page spells this folder out again as "ai/" and counts its 3 characters, so a new name
// has to be changed there too.
constexpr std::string_view kServiceFolder = "ai";
constexpr std::size_t kMaxFields = 64;
// Counted in bytes, not characters: a value of 32768 bytes is accepted, one of 32769 is refused.
constexpr std::size_t kMaxValueBytes = 32768;

// Serialises the store from the label check to the write: two stores for a new service would
// otherwise both miss the page and make two.
std::mutex secret_store_lock;

// Stops at the first bad member and returns no partial map. The name is judged before the value's
// type, so a member wrong in both is reported for its name.
std::expected<std::map<std::string, base::SecretString>, json::JsonError> read_fields(const json::Value& v) {
    if (v.kind() != json::Kind::Object) return std::unexpected(json::invalid_type(v, "a map"));
    std::map<std::string, base::SecretString> out;
    for (const auto& m : v.members()) {
        if (auto bad = check_secret_field_name(m)) return std::unexpected(std::move(*bad));
        if (m.value.kind() != json::Kind::String) return std::unexpected(json::invalid_type(m.value, "a string"));
        // Assigning over an earlier entry makes the last value win: "a":"1" followed by "a":"2"
        // leaves one field holding 2. The field limit in store_secret therefore counts distinct
        // names.
        out.insert_or_assign(m.key, base::SecretString(m.value.as_string()));
    }
    return out;
}

// The service becomes both the title of the page and its first tag, so it is held to a narrow
// character set. Returns nullopt when the name is acceptable.
std::optional<PageError> check_service(std::string_view service) {
    if (service.empty() || service.size() > 64)
        return PageError::invalid_folder_name("service must be 1-64 characters");
    // Spelled-out ASCII ranges keep the result independent of the locale, and any byte of a
    // multi-byte UTF-8 character fails them.
    const bool allowed = std::all_of(service.begin(), service.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
    if (!allowed)
        return PageError::invalid_folder_name("service must be alphanumeric with hyphens, underscores, or dots");
    // Single dots passed the character test, so a doubled one needs its own: "a.b" is accepted,
    // "a..b" is not.
    if (service.find("..") != std::string_view::npos)
        return PageError::invalid_folder_name("service cannot contain ..");
    return std::nullopt;
}

// Only pages lying directly in "ai": a page moved below it is another page, not the service's.
bool is_service_page(const pages::PageListEntry& e, std::string_view service) {
    // The title is compared exactly, case included, so "Mail" and "mail" are two services with a
    // page each.
    if (e.meta.folder != kServiceFolder || e.meta.title != service) return false;
    std::string_view p = e.path;
    if (!p.starts_with("ai/")) return false;
    // The search starts after the prefix's own slash. "ai/mail.md" has no further slash and
    // matches; "ai/old/mail.md" has one at index 6 and does not.
    return p.find('/', 3) == std::string_view::npos;
}

// Runs twice in a store: on the planned front matter that is test-rendered, and in
// write_secret_page on the front matter read from disk. Keeping both on this one function keeps
// the test true to the write. Tags are only added, while the namespace is overwritten.
void apply_store_changes(pages::PageMeta& meta, const std::vector<std::string>& tags, std::string_view agent_ns,
                         const base::Clock& clock) {
    for (const auto& t : tags)
        if (std::find(meta.tags.begin(), meta.tags.end(), t) == meta.tags.end()) meta.tags.push_back(t);
    meta.agent_ns = std::string(agent_ns);
    // The map is optional and must exist before it is dereferenced. Other keys already in it are
    // kept.
    if (!meta.custom_meta) meta.custom_meta.emplace();
    (*meta.custom_meta)["source"] = "mcp";
    meta.updated_at = base::UtcDateTime::now(clock);
}

// The service comes first and repeats are dropped in order: service "mail" with tags "x", "mail",
// "x" gives "mail", "x".
std::vector<std::string> store_tag_list(const StoreSecretBody& body) {
    std::vector<std::string> tags{body.service};
    for (const auto& t : body.tags)
        if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
    return tags;
}

}  // namespace

// Checks shape and field names only. The limits on service, label, field count and value size wait
// for store_secret, so a caller that builds the body itself meets them too.
std::expected<StoreSecretBody, json::JsonError> read_store_secret_body(const json::Value& v) {
    StoreSecretBody b;
    json::ObjectReader r(v, "struct StoreSecretBody", true);
    r.required("service", b.service);
    r.required("label", b.label);
    r.optional("fields", b.fields, read_fields);
    r.optional("tags", b.tags);
    r.optional("agent_ns", b.agent_ns);
    NUVREL_CHECK(r.finish());
    return b;
}

// There are two layers: a page may be encrypted as a whole, and blocks may be sealed one by one.
// For a whole-encrypted page the outer layer comes off first, then any sealed blocks inside are
// opened. The result is plain text, which the caller has to wipe.
pages::PageResult<std::string> decrypt_for_edit(bool encrypted, std::string_view body,
                                                std::span<const std::uint8_t> key) {
    if (!encrypted) return pages::decrypt_secret_blocks(body, key);
    auto plain = pages::decrypt_full_body(body, key);
    NUVREL_CHECK(plain);
    std::string opened = pages::decrypt_secret_blocks(*plain, key);
    // The opened text is a separate string, so this intermediate plain copy has to be wiped on its
    // own.
    base::secure_zero(plain->data(), plain->size());
    return opened;
}

// Pass the same flag as to decrypt_for_edit. The store leaves the page's encrypted mark as it was,
// so a body sealed the other way would no longer fit its front matter.
pages::PageResult<std::string> encrypt_after_edit(bool encrypted, std::string_view body,
                                                  std::span<const std::uint8_t> key) {
    return encrypted ? pages::encrypt_full_body(body, key) : pages::encrypt_secret_blocks(body, key);
}

// The views point at string literals and stay valid for the life of the program.
std::string_view secret_block_error_text(pages::SecretBlockErrorKind kind) noexcept {
    switch (kind) {
        case pages::SecretBlockErrorKind::BlockNotFound:
            return "Secret block not found";
        case pages::SecretBlockErrorKind::LabelConflict:
            return "A different block already uses the new label";
        case pages::SecretBlockErrorKind::Sealed:
            return "This secret block cannot be decrypted with the vault's key, so it cannot be edited";
        case pages::SecretBlockErrorKind::InvalidInput:
            return "Secret label and field values may not contain newlines or control characters";
    }
    // Reached only by a value outside the listed kinds. With no default case, a compiler can warn
    // when a new kind lacks its text.
    return "";
}

// The body must already be sealed, since it is written as given. Front matter is read afresh from
// the file and only its body is replaced. No lock is taken here; store_secret holds the page's
// lock around the call.
pages::PageResult<pages::Page> write_secret_page(const fs::path& vault_dir, std::string_view page_path,
                                                 std::string_view body, const std::vector<std::string>& tags,
                                                 std::string_view agent_ns, const base::Clock& clock) {
    auto file = pages::resolve_page_path(vault_dir, page_path);
    NUVREL_CHECK(file);
    std::error_code ec;
    // Gives a missing file its own error instead of a read failure. A failed existence check also
    // returns false and is reported the same way.
    if (!fs::exists(*file, ec)) return std::unexpected(PageError::page_not_found(std::string(page_path)));
    auto text = base::read_file(*file);
    NUVREL_CHECK_MAP(text, PageError::io);
    // Text that is not valid UTF-8 is refused before parsing, so such a file is left untouched on
    // disk.
    if (!base::utf8::is_valid(*text))
        return std::unexpected(PageError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
    auto parsed = pages::parse_page_text(*text);
    NUVREL_CHECK(parsed);
    apply_store_changes(parsed->meta, tags, agent_ns, clock);
    auto rendered = pages::render_page_text(parsed->meta, body);
    NUVREL_CHECK(rendered);
    NUVREL_CHECK(pages::replace_page_file(*file, *rendered));
    // The front matter is moved out only now, because rendering above still needed it.
    return pages::Page{std::move(parsed->meta), std::string(body), std::string(page_path)};
}

// Uses the field names alone; no value enters a reference.
std::map<std::string, std::string> build_secret_references(const std::map<std::string, base::SecretString>& fields,
                                                           std::string_view page_path, std::string_view label) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : fields) out.emplace(name, secret_reference_for(page_path, label, name));
    return out;
}

std::expected<StoredSecret, ApiError> store_secret(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                                   const StoreSecretBody& body, const base::Clock& clock) {
    // Needs no shared state, so a bad name is refused without waiting for the lock.
    if (auto bad = check_service(body.service)) return std::unexpected(api_error_from_page_error(std::move(*bad)));

    std::lock_guard hold(secret_store_lock);
    // Trimming serves this test only: a label of spaces is refused, but an accepted label goes on
    // with its outer spaces intact.
    if (base::utf8::trim(body.label).empty())
        return std::unexpected(api_error_from_page_error(PageError::invalid_folder_name("label cannot be empty")));
    // No fields at all is allowed here; 64 pass and 65 are refused.
    if (body.fields.size() > kMaxFields)
        return std::unexpected(
            api_error_from_page_error(PageError::secret_block(fmt::format("too many fields (max {})", kMaxFields))));
    for (const auto& [name, value] : body.fields)
        if (value.size() > kMaxValueBytes)
            return std::unexpected(api_error_from_page_error(
                PageError::secret_block(fmt::format("field value too large (max {} bytes)", kMaxValueBytes))));

    std::optional<pages::Page> existing;
    // The service page's lock from its read to the write, so an edit of it meanwhile is kept.
    pages::PageLock page_lock;
    // The first matching page in listing order is used, should several carry the service's title.
    for (const auto& e : pages::list_vault_pages(vault_dir)) {
        if (!is_service_page(e, body.service)) continue;
        // The lock comes before the load, so the content edited below cannot be older than the
        // lock.
        page_lock = pages::lock_page(vault_dir, e.path);
        auto page = pages::load_page(vault_dir, e.path);
        NUVREL_CHECK_MAP(page, api_error_from_page_error);
        existing = std::move(*page);
        break;
    }
    const bool whole = existing && existing->meta.encrypted;
    // Stays empty for a new service, so the block is then added to an empty body.
    base::SecretString working;
    if (existing) {
        auto opened = decrypt_for_edit(whole, existing->content, key);
        NUVREL_CHECK_MAP(opened, api_error_from_page_error);
        working = base::SecretString(*opened);
        // The opened text was copied into the secret string above, so the ordinary string is wiped
        // at once.
        base::secure_zero(opened->data(), opened->size());
    }

    std::vector<pages::SecretField> fields;
    fields.reserve(body.fields.size());
    // The map hands the fields over in ascending name order, not in the order the client sent
    // them.
    for (const auto& [name, value] : body.fields) fields.push_back({name, value});
    auto edited = pages::upsert_secret_block(working.view(), body.label, fields, {}, true);
    if (!edited)
        return std::unexpected(
            api_error_from_page_error(PageError::secret_block(std::string(secret_block_error_text(edited.error())))));
    auto sealed = encrypt_after_edit(whole, edited->body, key);
    // Wiped before the sealing result is checked, because that check returns early on failure and
    // would leave the plain body in memory.
    base::secure_zero(edited->body.data(), edited->body.size());
    NUVREL_CHECK_MAP(sealed, api_error_from_page_error);

    const std::vector<std::string> tags = store_tag_list(body);
    // Oversized front matter could not be read back: refused before a new page exists.
    pages::PageMeta planned;
    if (existing) {
        planned = existing->meta;
    } else {
        // A filler id: the planned front matter is rendered as a test and dropped, and the write
        // uses what create_new_page put on disk.
        planned.id = std::string(36, '0');
        planned.title = body.service;
        planned.folder = std::string(kServiceFolder);
        planned.created_at = base::UtcDateTime::now(clock);
    }
    apply_store_changes(planned, tags, body.agent_ns, clock);
    // Only a front-matter refusal ends the store here. Other rendering errors are left to
    // write_secret_page, which renders again and reports them.
    if (auto r = pages::render_page_text(planned, *sealed);
        !r && r.error().kind() == pages::PageErrorKind::InvalidFrontmatter)
        return std::unexpected(ApiError{400, ApiErrorCode::BadRequest, r.error().to_string(), std::nullopt});

    std::string path;
    if (existing) {
        path = existing->path;
    } else {
        // The page starts with an empty body; the sealed block arrives with the write below. Its
        // path is taken from the result and can be locked only once it is known.
        auto created = pages::create_new_page(vault_dir, body.service, kServiceFolder, "", false, clock);
        NUVREL_CHECK_MAP(created, api_error_from_page_error);
        path = std::move(created->path);
        page_lock = pages::lock_page(vault_dir, path);
    }
    auto written = write_secret_page(vault_dir, path, *sealed, tags, body.agent_ns, clock);
    NUVREL_CHECK_MAP(written, api_error_from_page_error);

    // Warnings are worked out after the write has succeeded, so they accompany a store and never
    // prevent one.
    std::vector<FieldPair> pairs;
    for (const auto& [name, value] : body.fields) pairs.emplace_back(name, value.view());
    return StoredSecret{std::move(*written), autofill_warnings(pairs)};
}

// The content is the sealed body as written, so values do not come back in plain form.
Response store_secret_reply(const StoredSecret& stored, const StoreSecretBody& body) {
    J j = pages::page_meta_object(stored.page.meta);
    j["content"] = stored.page.content;
    j["path"] = stored.page.path;
    if (!stored.warnings.empty()) j["warnings"] = stored.warnings;
    J refs = J::object();
    for (auto& [name, ref] : build_secret_references(body.fields, stored.page.path, body.label)) refs[name] = ref;
    j["references"] = std::move(refs);
    return json_reply(j);
}

Response api_store_secret(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(body, json_body_as(in.req, read_store_secret_body));
    // The body is parsed before the scope is judged, so a Notes client with a malformed body gets
    // the body's error, not this one.
    if (who->scope == ClientScope::Notes)
        return api_error_response(
            {403, ApiErrorCode::ScopeInsufficient, "Notes token cannot store secrets", std::nullopt});
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(ReplyForm::Json)));
    // The page is marked as the namespace's, default included: a limited client writes only its own.
    if (auto no = check_memory_namespace(*who, body.agent_ns))
        return api_error_response({no->status, ApiErrorCode::ScopeInsufficient, std::move(no->message), std::nullopt});
    // The key is fetched only after the scope and namespace checks have passed.
    NUVREL_ROUTE_TRY(key, master_key_or(in, vault_locked(ReplyForm::Json)));
    auto stored = store_secret(dir, key, body, vault_clock(in));
    if (!stored) return api_error_response(std::move(stored).error());
    return reply_once_indexed(in.ctx.host, stored->page, store_secret_reply(*stored, body));
}

std::vector<SecretBlockEntry> list_secret_blocks(const fs::path& vault_dir) {
    std::vector<SecretBlockEntry> out;
    // The vault folder is judged like any folder of the walk.
    const fs::path normal = vault_dir.lexically_normal();
    // A trailing slash leaves an empty last component: "/data/vault/" has no filename, so its
    // parent "/data/vault" supplies "vault".
    const std::string own = (normal.has_filename() ? normal : normal.parent_path()).filename().string();
    if (own.starts_with('.')) return out;
    pages::walk_page_files(vault_dir, [&](const pages::WalkedFile& file) {
        std::error_code ec;
        // symlink_status looks at the link itself, not its target. A file whose status cannot be
        // read is skipped as well.
        if (fs::is_symlink(fs::symlink_status(file.absolute, ec)) || ec) return;
        auto text = pages::read_walked_file(file.absolute);
        if (!text) return;
        auto page = pages::parse_page_text(*text);
        if (!page) return;
        // Reads the body as stored, without decrypting. A block that is never closed is still
        // listed, but as not encrypted.
        for (auto& block : pages::locate_secret_blocks(page->body))
            out.push_back({std::move(block.label), block.closed && block.encrypted, page->meta.title, file.relative,
                           page->meta.folder, page->meta.tags, page->meta.created_at});
    });
    return out;
}

// One hit in any of the texts is enough: "mail" is found at index 5 of "work mail", the lowered
// form of "Work Mail". An empty needle matches every entry.
bool secret_entry_matches(std::string_view needle, const SecretBlockEntry& e) {
    auto has = [needle](std::string_view text) { return base::utf8::to_lower(text).find(needle) != std::string::npos; };
    if (has(e.label) || has(e.page_title) || has(e.folder)) return true;
    return std::any_of(e.tags.begin(), e.tags.end(), has);
}

Response api_list_secrets(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    std::optional<std::string> q;
    QueryReader query(in.req);
    query.optional("q", q);
    NUVREL_ROUTE_CHECK(query.finish());
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(ReplyForm::Text)));
    const std::optional<std::string> needle = q ? std::optional(base::utf8::to_lower(*q)) : std::nullopt;
    const bool secrets = who->scope == ClientScope::Secrets;
    J out = J::array();
    for (const auto& e : list_secret_blocks(dir)) {
        if (needle && !secret_entry_matches(*needle, e)) continue;
        // Entries outside the client's namespace are left out silently; the request itself still
        // succeeds.
        if (!namespace_allowed(*who, e.page_path, e.folder)) continue;
        J j;
        j["label"] = e.label;
        // Other scopes do not get this key at all, rather than getting it as false.
        if (secrets) j["encrypted"] = e.encrypted;
        j["page_title"] = e.page_title;
        j["page_path"] = e.page_path;
        j["folder"] = e.folder;
        j["tags"] = e.tags;
        j["created_at"] = e.created_at.to_rfc3339();
        j["reference_prefix"] = secret_reference_prefix(e.page_path, e.label);
        out.push_back(std::move(j));
    }
    return json_reply(out);
}

Response api_read_secret(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(segment, path_param(in, "path_or_id"));
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(ReplyForm::Json)));
    auto path = resolve_page_ref(dir, segment);
    if (!path) return api_error_response(std::move(path).error());
    // Checked twice: here by path alone, before the page is loaded, and again below once its front
    // matter has given the folder.
    if (auto no = check_namespace_api(*who, *path, "")) return api_error_response(std::move(*no));
    auto page = pages::load_page(dir, *path);
    if (!page) return page_failure(std::move(page).error(), ReplyForm::Json);
    if (auto no = check_namespace_api(*who, page->path, page->meta.folder)) return api_error_response(std::move(*no));

    J items = J::array();
    // The master key is requested in this branch only, so label reads never ask for it.
    if (who->scope == ClientScope::Secrets) {
        NUVREL_ROUTE_TRY(key, master_key_or(in, vault_locked(ReplyForm::Json)));
        auto opened = pages::open_page_for_reply(std::move(*page), std::optional<base::SecretBytes>(std::move(key)));
        if (!opened)
            return api_error_response(
                {500, ApiErrorCode::InternalError, "Decrypt failed: " + opened.error().to_string(), std::nullopt});
        for (const auto& block : pages::parse_secret_blocks(opened->content)) {
            // A name given twice keeps its first place and its last value.
            J fields = J::object();
            // The sorted map puts references in name order, while fields keep the block's order:
            // fields b, a give references a, b.
            std::map<std::string, std::string> refs;
            for (const auto& f : block.fields) {
                fields[f.key] = std::string(f.value.view());
                refs.emplace(f.key, secret_reference_for(*path, block.label, f.key));
            }
            J references = J::object();
            for (auto& [name, ref] : refs) references[name] = std::move(ref);
            J item;
            item["label"] = block.label;
            item["fields"] = std::move(fields);
            item["references"] = std::move(references);
            items.push_back(std::move(item));
        }
        base::secure_zero(opened->content.data(), opened->content.size());
    } else {
        // The page was moved from only in the other branch, so its stored content is still intact
        // here.
        for (const auto& label : pages::list_secret_labels(page->content)) {
            J item;
            item["label"] = label;
            item["fields"] = J{{"redacted", true}};
            items.push_back(std::move(item));
        }
    }
    J reply;
    reply["items"] = std::move(items);
    // The reply text has to be made before the wipe below, or it would carry zero bytes in place
    // of the values.
    Response r = json_reply(reply);
    // The values were copied into the JSON tree; wipe them before the tree goes.
    for (auto& item : reply["items"])
        for (auto& [k, v] : item["fields"].items())
            if (v.is_string()) {
                // A reference reaches the string inside the tree; fetching it by value would wipe
                // only a copy.
                auto& s = v.get_ref<std::string&>();
                base::secure_zero(s.data(), s.size());
            }
    return r;
}

}  // namespace nuvrel::api
