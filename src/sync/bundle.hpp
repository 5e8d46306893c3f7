#pragma once
// Sync bundles: the git bundle format, version 2 ("# v2 git bundle"), with one packfile.
// Making a bundle reads the vault's repository and writes nothing to it.
// A snapshot copies the entries of the repository's packs (sync/pack_copy.hpp); an incremental
// bundle packs through libgit2's pack builder, its delta search on every core.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/sync_error.hpp"

struct git_repository;

namespace nuvrel::sync {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kBundleSignature = "# v2 git bundle";
// Bounds of what a received header may hold.
inline constexpr std::size_t kMaxBundleHeader = 64 * 1024;
inline constexpr std::size_t kMaxBundleRefs = 10'000;

// HEAD and every direct reference and every object they reach; no prerequisite.
std::expected<Bytes, SyncError> create_snapshot_bundle(const std::filesystem::path& vault);
// The same bundle handed to `sink` a piece at a time as it is made, never whole in memory; a sink
// that answers false stops it (an Other error). What it has taken by a failure is not a bundle.
std::expected<void, SyncError> write_snapshot_bundle(const std::filesystem::path& vault,
                                                     const std::function<bool(std::span<const std::uint8_t>)>& sink);
// HEAD's commits since `basis` (the whole history without one); empty when nothing is new.
std::expected<Bytes, SyncError> create_incremental_bundle(const std::filesystem::path& vault,
                                                          const std::optional<std::string>& basis);
// HEAD's commit as 40 hex digits; none when HEAD is unborn or has no direct target.
std::expected<std::optional<std::string>, SyncError> head_commit_oid(const std::filesystem::path& vault);

// The common writer: refs are (commit id, reference name) in header order, tips the commits
// to walk, basis the commit whose history is left out and named as prerequisite.
std::expected<Bytes, SyncError> write_bundle(git_repository* repo,
                                             const std::vector<std::pair<std::string, std::string>>& refs,
                                             const std::vector<std::string>& tips,
                                             const std::optional<std::string>& basis);

struct BundleRef {
    std::string oid;  // 40 hex digits as parsed
    std::string name;
};

struct BundleHeader {
    std::vector<std::string> prerequisites;  // 40 hex digits each
    std::vector<BundleRef> refs;
    std::size_t pack_offset = 0;  // the packfile begins here
};

// Reads the header of a received bundle (which must not be empty); errors are Other texts.
std::expected<BundleHeader, SyncError> read_bundle_header(std::span<const std::uint8_t> bundle);

}  // namespace nuvrel::sync
