#pragma once
// Bringing a received bundle into the vault: initialise, fast-forward or merge page by page by
// newest edit. Files under ".securenotes" are never taken from another device.
// An incoming file larger than the largest attachment sealed (kMaxIncomingFileBytes) is refused
// before checkout, and refs/sync/incoming is removed on every way out.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "crypto/sealed.hpp"
#include "pages/page.hpp"
#include "sync/sync_error.hpp"

namespace nuvrel::history {
class GitState;
}

namespace nuvrel::sync {

// One path both sides changed, decided by the later `updated_at`.
struct ResolvedConflict {
    std::string path;
    std::string title;
    std::string kept_updated_at;
    std::string lost_updated_at;
    bool mine_lost = false;

    friend bool operator==(const ResolvedConflict&, const ResolvedConflict&) = default;
};

struct ApplyResult {
    std::vector<std::string> messages;  // one text when refused
    std::vector<ResolvedConflict> conflicts;
    std::uint32_t commits_applied = 0;
    // refused: tracked files have uncommitted changes (the bundle's objects are stored), or the
    // owner's git is at work in the repository (history/owner_git.hpp; nothing is stored)
    bool blocked = false;
};

struct ApplyOptions {
    // When given: its pending batch is committed first, and its commit lock is held throughout,
    // so no history commit runs between the uncommitted-change test and the checkout.
    history::GitState* git = nullptr;
    const base::Clock* clock = nullptr;  // merge commit time; null: the system clock
    // The library's checkout into an unborn history too: the reference the fast first checkout
    // (sync/fresh_checkout.hpp) is held to.
    bool library_checkout = false;
};

inline constexpr std::string_view kIncomingRef = "refs/sync/incoming";
// The largest file a vault writes outside .securenotes: its largest attachment, sealed.
inline constexpr std::uint64_t kMaxIncomingFileBytes = pages::kMaxAttachmentBytes + crypto::kSealedAttachmentOverhead;
inline constexpr std::string_view kBlockedPrefix = "uncommitted local changes would be overwritten: ";
// A bundle whose history shares no commit with HEAD's (a history reset on one side).
inline constexpr std::string_view kUnrelatedHistory =
    "the account's history shares no commit with this vault's; nothing was applied";

std::expected<ApplyResult, SyncError> apply_bundle(const std::filesystem::path& vault,
                                                   std::span<const std::uint8_t> bundle,
                                                   const ApplyOptions& options = {});

// {"messages":…,"conflicts":[{"path","title","kept_updated_at","lost_updated_at","mine_lost"}],
//  "commits_applied":…,"blocked":…}
std::string apply_result_json(const ApplyResult& result);

// Where "mine_lost" stands in a conflict's object: after "title" (the pull reply, as in a merge
// notice) or last (the apply reply).
enum class LossField { AfterTitle, Last };
// [{"path","title","kept_updated_at","lost_updated_at"} with "mine_lost" where `loss` puts it].
nlohmann::ordered_json resolved_conflicts_json(std::span<const ResolvedConflict> conflicts, LossField loss);

// A trailer line read back: side "local" (the merging device's version kept) or "incoming".
struct ResolvedTrailer {
    std::string side;
    ResolvedConflict record;  // mine_lost false
};

// The message of a merge commit written by this device for these records.
std::string build_merge_message(std::span<const ResolvedConflict> records);
std::vector<ResolvedTrailer> parse_resolved_trailers(std::string_view message);

}  // namespace nuvrel::sync
