/*
 * Reads, writes and updates the sync record kept in the vault. Two field tables describe the JSON
 * once for both directions: reading goes from file to text check to table, and writing goes from
 * table to text to atomic replacement. Adding merge notices changes only the record in memory, so
 * the caller must write it afterwards to keep them.
 */
#include "sync/sync_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/json_fields.hpp"
#include "base/json_nlohmann.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace nuvrel::sync {

namespace fs = std::filesystem;
namespace json = base::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Also used by merge_notices_json, so a changed name or order here alters both the file and that
// reply.
constexpr json::Record kMergeNotice{
    "struct MergeNotice",
    json::kObjectOrArray,
    json::field("id", &MergeNotice::id),
    json::field("at", &MergeNotice::at),
    json::field("version", &MergeNotice::version),
    json::field("path", &MergeNotice::path),
    json::field("title", &MergeNotice::title),
    json::field("mine_lost", &MergeNotice::mine_lost),
    json::field("kept_updated_at", &MergeNotice::kept_updated_at),
    json::field("lost_updated_at", &MergeNotice::lost_updated_at),
    json::field("dismissed", &MergeNotice::dismissed),
};

// The writing half of the "extra" codec: it turns the value as read into the JSON type the writer
// uses.
ordered_json extra_value(const json::Value& extra) {
    return json::to_nlohmann(extra);
}

// The commit of the last sync is written as null when none; the fields after the server's address
// only when they hold something.
constexpr json::Record kSyncState{
    "struct SyncStateV2",
    json::kObjectOrArray,
    json::field("sync_version", &SyncStateV2::sync_version),
    json::field("backend", &SyncStateV2::backend),
    json::field("group_id", &SyncStateV2::group_id),
    json::field("device_id", &SyncStateV2::device_id),
    json::field("last_synced_commit", &SyncStateV2::last_synced_commit, json::Presence::Optional),
    json::field("last_synced_version", &SyncStateV2::last_synced_version),
    json::field("server_url", &SyncStateV2::server_url),
    json::field("extra", &SyncStateV2::extra, json::Presence::SkipEmpty, json::Codec{json::Plain{}, extra_value}),
    json::field("merge_notices", &SyncStateV2::merge_notices, json::Presence::SkipEmpty, json::list_of(kMergeNotice)),
    json::field("restore_key_published", &SyncStateV2::restore_key_published, json::Presence::SkipEmpty),
    json::field("vault_id", &SyncStateV2::vault_id, json::Presence::SkipEmpty),
};

// Gives the table's member call the shape of a plain function, which read_text takes as an
// argument.
std::expected<SyncStateV2, json::JsonError> read_state(const json::Value& v) {
    return kSyncState.read(v);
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
    // A failed stat for whatever reason means not configured, whereas a file that is there but
    // cannot be read is an error below.
    if (::stat(path.c_str(), &st) != 0) return std::optional<SyncStateV2>{};
    auto text = base::read_file(path);
    NUVREL_CHECK_MAP(text, SyncError::io);
    // Checked before parsing, so bad bytes are reported as an Io error rather than a Json one.
    if (!base::utf8::is_valid(*text))
        return std::unexpected(SyncError::io(base::IoError::other("stream did not contain valid UTF-8")));
    auto s = parse_sync_state(*text);
    NUVREL_CHECK(s);
    return std::optional<SyncStateV2>(std::move(*s));
}

ordered_json merge_notices_json(std::span<const MergeNotice> notices) {
    return kMergeNotice.objects(notices);
}

std::string sync_state_text(const SyncStateV2& s) {
    return base::json::pretty(kSyncState.object(s));
}

std::expected<void, SyncError> write_sync_state(const fs::path& vault, const SyncStateV2& state) {
    std::error_code ec;
    // A folder that already exists is no error here. The file cannot be written without it, so
    // this comes first.
    fs::create_directories(vault / ".securenotes", ec);
    if (ec) return std::unexpected(SyncError::io(base::IoError::from_error_code(ec)));
    // A failed write is of kind Other with its own "I/O error: " prefix, while a failed folder
    // creation above is of kind Io.
    if (auto w = base::atomic_write(sync_state_path(vault), sync_state_text(state)); !w)
        return std::unexpected(SyncError::other("I/O error: " + w.error().to_string()));
    return {};
}

void record_merge_notices(SyncStateV2& state, std::uint64_t version, std::span<const ResolvedConflict> resolved,
                          const base::UtcDateTime& now) {
    // With nothing resolved the list is left as it is, not even trimmed.
    if (resolved.empty()) return;
    std::uint64_t next = 1;
    // New ids start one above the highest still in the list: 3, 7 and 5 give 8, and an empty list
    // gives 1. Order in the list does not matter.
    for (const auto& n : state.merge_notices) next = std::max(next, n.id + 1);
    // Taken once, so all notices of one call carry the same time.
    const std::string at = now.to_rfc3339_offset();
    for (const auto& r : resolved) {
        state.merge_notices.push_back(MergeNotice{next++, at, version, r.path, r.title, r.mine_lost, r.kept_updated_at,
                                                  r.lost_updated_at, false});
    }
    auto& list = state.merge_notices;
    // One notice goes per pass. With 102 notices and one dismissed, the first pass removes that
    // one and the second the front one. New notices are not spared: 150 added to an empty list
    // leave ids 51 to 150.
    while (list.size() > kMaxMergeNotices) {
        auto it = std::find_if(list.begin(), list.end(), [](const MergeNotice& n) { return n.dismissed; });
        list.erase(it != list.end() ? it : list.begin());
    }
}

}  // namespace nuvrel::sync
