/*
 * Turns share log entries into JSON and back, and keeps them in one encrypted store file. Two
 * write paths meet at that file: an append goes through append_to_store, which copies the old
 * elements without interpreting them, while a mark goes through rewrite_store and needs the whole
 * log as typed entries. Both use the same file name and so the same lock. entry_value and
 * read_share_log_entry are the two halves of the format and have to change together.
 */
#include "records/share_log.hpp"

#include "base/expected.hpp"
#include "base/json_fields.hpp"
#include "base/secret.hpp"
#include "records/list_store.hpp"
#include "records/store.hpp"
#include "records/untyped_append.hpp"

namespace nuvrel::records {

namespace fs = std::filesystem;
namespace json = base::json;

namespace share_log_detail {
namespace {

constexpr std::string_view kShareLogFile = "share-log.json";

json::Value entry_value(const ShareLogEntry& e) {
    return json::Value::object({
        {"timestamp", json::Value::string(e.timestamp), {}},
        {"item_title", json::Value::string(e.item_title), {}},
        {"page_path", json::Value::string(e.page_path), {}},
        {"share_type", json::Value::string(e.share_type), {}},
        {"recipient", json::Value::string(e.recipient), {}},
        {"expires_at", text_or_null(e.expires_at), {}},
        {"accessed", json::Value::boolean(e.accessed), {}},
        {"revoked", json::Value::boolean(e.revoked), {}},
        {"share_id", text_or_null(e.share_id), {}},
    });
}

json::Value list_value(const std::vector<ShareLogEntry>& list) {
    std::vector<json::Value> items;
    items.reserve(list.size());
    for (const auto& e : list) items.push_back(entry_value(e));
    return json::Value::array(std::move(items));
}

std::optional<std::vector<ShareLogEntry>> parse_log(std::string_view text) {
    return parse_list(text, read_share_log_entry);
}

}  // namespace
}  // namespace share_log_detail

std::expected<ShareLogEntry, json::JsonError> read_share_log_entry(const json::Value& v) {
    return json::read_record<ShareLogEntry>(v, "struct ShareLogEntry", true, [](auto& rd, auto& e) {
        // The names here match the keys entry_value writes. If a required key were renamed on one
        // side alone, the typed read would refuse entries the append has just stored.
        rd.required("timestamp", e.timestamp);
        rd.required("item_title", e.item_title);
        rd.required("page_path", e.page_path);
        rd.required("share_type", e.share_type);
        rd.required("recipient", e.recipient);
        rd.optional("expires_at", e.expires_at);
        rd.required("accessed", e.accessed);
        rd.required("revoked", e.revoked);
        rd.optional("share_id", e.share_id);
    });
}

std::vector<ShareLogEntry> load_share_log(const fs::path& vault_dir, std::span<const std::uint8_t> key) {
    auto text = read_store_text(vault_dir, share_log_detail::kShareLogFile, StoreForm{key});
    if (!text) return {};
    // The text moves into a SecretString and the ordinary string is wiped before parsing starts,
    // so no return path below can leave that first copy behind.
    const base::SecretString plain(*text);
    base::secure_zero(text->data(), text->size());
    // A log that fails to parse looks the same to the caller as a missing one: both give an empty
    // list.
    return share_log_detail::parse_log(plain.view()).value_or(std::vector<ShareLogEntry>{});
}

std::string share_log_json(const std::vector<ShareLogEntry>& list) {
    return json_text(share_log_detail::list_value(list), JsonLayout::Compact);
}

std::expected<void, base::IoError> append_share_log_entry(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                                          const ShareLogEntry& entry) {
    return append_to_store(vault_dir, share_log_detail::kShareLogFile, share_log_detail::entry_value(entry),
                           kShareLogCap, JsonLayout::Compact, StoreForm{key});
}

std::expected<void, base::IoError> mark_share(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                              std::string_view share_id, ShareMark mark) {
    return rewrite_store(
        vault_dir, share_log_detail::kShareLogFile,
        [&](const std::string* current) -> std::optional<std::string> {
            std::vector<ShareLogEntry> list;
            if (current) {
                // Written back typed, so a log the typed read refuses is kept aside rather than
                // replaced by an empty one.
                auto read = share_log_detail::parse_log(*current);
                // Refusing makes rewrite_store set the file aside and call this lambda again with
                // null. The second call skips the parse and leaves the list empty, so "[]" is
                // stored and no entry is marked.
                if (!read) return std::nullopt;
                list = std::move(*read);
            }
            for (auto& e : list) {
                // An entry without a share id never matches, not even an empty share_id. The loop
                // runs on after a match, so entries that repeat an id are all marked, and a flag
                // is only ever set to true here.
                if (!e.share_id || *e.share_id != share_id) continue;
                (mark == ShareMark::Accessed ? e.accessed : e.revoked) = true;
            }
            // The frame takes an ordinary string and wipes it once sealed.
            return std::string(secret_json_text(share_log_detail::list_value(list), JsonLayout::Compact).view());
        },
        StoreForm{key});
}

}  // namespace nuvrel::records
