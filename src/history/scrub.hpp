#pragma once
// Removing values that leaked into a page's recent versions from the repository for good, in
// the narrow case where that can be done safely; otherwise nothing changes and the reply says why.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "history/git_error.hpp"
#include "history/git_state.hpp"

namespace nuvrel::history {

inline constexpr std::string_view kScrubReplacement = "[moved into a secret]";
inline constexpr std::size_t kScrubMinValueChars = 8;
inline constexpr std::size_t kScrubVersionLimit = 30;
inline constexpr std::int64_t kScrubMaxAgeSeconds = 86'400;
inline constexpr std::size_t kScrubMaxValues = 64;
inline constexpr std::size_t kScrubMaxValueBytes = 4096;

// Reasons of a "left_in_history" reply.
inline constexpr std::string_view kNotOnBranch = "the vault's history is not on a branch";
inline constexpr std::string_view kMergeInTheWay = "a merged version is in the way";
inline constexpr std::string_view kOlderThanADay = "the value is in a version older than a day";
inline constexpr std::string_view kBeyondTheRun = "the value is also in an older version, beyond the recent run";
inline constexpr std::string_view kOtherReference = "the value is also reachable from another reference";
inline constexpr std::string_view kStillInPage = "the page itself still holds the value";
std::string too_many_versions_reason();  // "the value is in more than 30 recent versions"

struct ScrubResult {
    enum class Kind { Clean, Rewrote, LeftInHistory };
    Kind kind = Kind::Clean;
    std::size_t commits = 0;            // Rewrote: commits rewritten
    std::size_t remaining_objects = 0;  // Rewrote: replaced objects still in the repository
    std::string reason;                 // LeftInHistory

    friend bool operator==(const ScrubResult&, const ScrubResult&) = default;
};

// The argument rule for `values`: at most 64 texts of at most 4 KiB each. Answers the
// reason when it is broken.
std::optional<std::string> check_scrub_values(std::span<const base::SecretString> values);

// Rewrites the recent versions of the page at `path` ('/'-separated) so that every value of at
// least 8 characters becomes "[moved into a secret]", in the page and in the commit messages,
// moves the branch and deletes every replaced object that nothing else reaches, loose or
// packed. Runs after flushing the change batch, under the commit lock; the repository as it
// was stays in ".git.old" until the result is checked and comes back on any failure.
std::expected<ScrubResult, GitError> git_scrub_page_history(const std::filesystem::path& vault, std::string_view path,
                                                            std::span<const base::SecretString> values,
                                                            GitState& state);

}  // namespace nuvrel::history
