#include "sync/sync_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/json_nlohmann.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace nuvrel::sync {

namespace fs = std::filesystem;
namespace json = base::json;
using ordered_json = nlohmann::ordered_json;

namespace {

std::expected<MergeNotice, json::JsonError> read_notice(const json::Value& v) {
    MergeNotice n;
    json::ObjectReader r(v, "struct MergeNotice", true);
    r.required("id", n.id);
    r.required("at", n.at);
    r.required("version", n.version);
    r.required("path", n.path);
    r.required("title", n.title);
    r.required("mine_lost", n.mine_lost);
    r.required("kept_updated_at", n.kept_updated_at);
    r.required("lost_updated_at", n.lost_updated_at);
    r.required("dismissed", n.dismissed);
    NUVREL_CHECK(r.finish());
    return n;
}

std::expected<SyncStateV2, json::JsonError> read_state(const json::Value& v) {
    SyncStateV2 s;
    json::ObjectReader r(v, "struct SyncStateV2", true);
    r.required("sync_version", s.sync_version);
    r.required("backend", s.backend);
    r.required("group_id", s.group_id);
    r.required("device_id", s.device_id);
    r.optional("last_synced_commit", s.last_synced_commit);
    r.required("last_synced_version", s.last_synced_version);
    r.required("server_url", s.server_url);
    r.optional("extra", s.extra);
    r.optional("merge_notices", s.merge_notices, json::array_of(read_notice));
    r.optional("restore_key_published", s.restore_key_published);
    r.optional("vault_id", s.vault_id);
    NUVREL_CHECK(r.finish());
    return s;
}

}  // namespace

fs::path sync_state_path(const fs::path& vault) {
    return vault / ".securenotes" / "sync.json";
}

std::expected<SyncStateV2, SyncError> parse_sync_state(std::string_view text) {
    auto r = json::read_text(text, read_state);
    if (!r) return std::unexpected(SyncError::json(r.error().to_string()));
    return std::move(*r);
}

std::expected<std::optional<SyncStateV2>, SyncError> read_sync_state(const fs::path& vault) {
    const fs::path path = sync_state_path(vault);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::optional<SyncStateV2>{};
    auto text = base::read_file(path);
    NUVREL_CHECK_MAP(text, SyncError::io);
    if (!base::utf8::is_valid(*text))
        return std::unexpected(SyncError::io(base::IoError::other("stream did not contain valid UTF-8")));
    auto s = parse_sync_state(*text);
    NUVREL_CHECK(s);
    return std::optional<SyncStateV2>(std::move(*s));
}

ordered_json merge_notices_json(std::span<const MergeNotice> notices) {
    ordered_json list = ordered_json::array();
    for (const auto& n : notices) {
        ordered_json o = ordered_json::object();
        o["id"] = n.id;
        o["at"] = n.at;
        o["version"] = n.version;
        o["path"] = n.path;
        o["title"] = n.title;
        o["mine_lost"] = n.mine_lost;
        o["kept_updated_at"] = n.kept_updated_at;
        o["lost_updated_at"] = n.lost_updated_at;
        o["dismissed"] = n.dismissed;
        list.push_back(std::move(o));
    }
    return list;
}

std::string sync_state_text(const SyncStateV2& s) {
    ordered_json j = ordered_json::object();
    j["sync_version"] = s.sync_version;
    j["backend"] = s.backend;
    j["group_id"] = s.group_id;
    j["device_id"] = s.device_id;
    j["last_synced_commit"] = s.last_synced_commit ? ordered_json(*s.last_synced_commit) : ordered_json(nullptr);
    j["last_synced_version"] = s.last_synced_version;
    j["server_url"] = s.server_url;
    if (s.extra) j["extra"] = json::to_nlohmann(*s.extra);
    if (!s.merge_notices.empty()) j["merge_notices"] = merge_notices_json(s.merge_notices);
    if (s.restore_key_published) j["restore_key_published"] = *s.restore_key_published;
    if (s.vault_id) j["vault_id"] = *s.vault_id;
    return base::json::pretty(j);
}

std::expected<void, SyncError> write_sync_state(const fs::path& vault, const SyncStateV2& state) {
    std::error_code ec;
    fs::create_directories(vault / ".securenotes", ec);
    if (ec) return std::unexpected(SyncError::io(base::IoError::from_error_code(ec)));
    if (auto w = base::atomic_write(sync_state_path(vault), sync_state_text(state)); !w)
        return std::unexpected(SyncError::other("I/O error: " + w.error().to_string()));
    return {};
}

void record_merge_notices(SyncStateV2& state, std::uint64_t version, std::span<const ResolvedConflict> resolved,
                          const base::UtcDateTime& now) {
    if (resolved.empty()) return;
    std::uint64_t next = 1;
    for (const auto& n : state.merge_notices) next = std::max(next, n.id + 1);
    const std::string at = now.to_rfc3339_offset();
    for (const auto& r : resolved) {
        state.merge_notices.push_back(MergeNotice{next++, at, version, r.path, r.title, r.mine_lost, r.kept_updated_at,
                                                  r.lost_updated_at, false});
    }
    auto& list = state.merge_notices;
    while (list.size() > kMaxMergeNotices) {
        auto it = std::find_if(list.begin(), list.end(), [](const MergeNotice& n) { return n.dismissed; });
        list.erase(it != list.end() ? it : list.begin());
    }
}

}  // namespace nuvrel::sync
