#include "history/commit.hpp"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "history/git_raii.hpp"
#include "history/utf8_text.hpp"

namespace nuvrel::history {
namespace {

using namespace detail;

bool has_private_prefix(std::string_view path) {
    for (auto p : kPrivatePrefixes)
        if (path.starts_with(p)) return true;
    return false;
}

struct StagePayload {
    std::string workdir;  // with trailing '/', empty for a bare repository
};

// 1 skips the path: a directory (not a symbolic link) holding its own ".git" of any kind.
int skip_nested_repo(const char* path, const char* /*matched*/, void* payload) {
    const auto* p = static_cast<const StagePayload*>(payload);
    if (p->workdir.empty() || path == nullptr) return 0;
    // Private folders are dropped from the index anyway; not hashing them keeps commits cheap.
    if (has_private_prefix(path)) return 1;
    std::string full = p->workdir + path;
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    full += "/.git";
    struct stat dot {};
    return ::lstat(full.c_str(), &dot) == 0 ? 1 : 0;
}

// Seconds east of UTC for the local zone at that instant, as the library's "now" signature has.
int local_offset_minutes(std::time_t t) {
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<int>(tm.tm_gmtoff / 60);
}

}  // namespace

std::string update_message(std::string_view title, std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    // to_time_t may round; the message wants whole seconds not later than the instant.
    if (std::chrono::system_clock::from_time_t(t) > when) --t;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::string msg = "Update: ";
    msg.append(title);
    msg += " \u2014 ";
    msg += buf;
    return msg;
}

std::expected<void, GitError> stage_all(git_repository* repo, git_index* index) {
    StagePayload payload;
    if (const char* wd = git_repository_workdir(repo)) {
        payload.workdir = wd;
        if (!payload.workdir.empty() && payload.workdir.back() != '/') payload.workdir += '/';
    }
    char star[] = "*";
    char* specs[] = {star};
    git_strarray paths{specs, 1};
    if (git_index_add_all(index, &paths, GIT_INDEX_ADD_DEFAULT, skip_nested_repo, &payload) != 0)
        return std::unexpected(last_git_error());
    return {};
}

std::expected<void, GitError> unstage_private_paths(git_index* index) {
    std::vector<std::string> doomed;
    const std::size_t n = git_index_entrycount(index);
    for (std::size_t i = 0; i < n; ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        if (e == nullptr || e->path == nullptr) continue;
        std::string_view path = e->path;
        if (!is_valid_utf8(path)) continue;
        if (has_private_prefix(path)) doomed.emplace_back(path);
    }
    for (const auto& path : doomed) (void)git_index_remove_bypath(index, path.c_str());
    return {};
}

std::expected<std::optional<std::string>, GitError> commit_all(const std::filesystem::path& vault,
                                                                std::string_view title,
                                                                const base::Clock& clock) {
    auto repo = open_vault_repo(vault);
    if (!repo) return std::unexpected(repo.error());

    git_index* raw_index = nullptr;
    if (git_repository_index(&raw_index, repo->get()) != 0) return std::unexpected(last_git_error());
    Index index{raw_index};

    if (auto r = stage_all(repo->get(), index.get()); !r) return std::unexpected(r.error());

    char star[] = "*";
    char* specs[] = {star};
    git_strarray paths{specs, 1};
    if (git_index_update_all(index.get(), &paths, nullptr, nullptr) != 0) return std::unexpected(last_git_error());

    if (auto r = unstage_private_paths(index.get()); !r) return std::unexpected(r.error());

    git_oid tree_id;
    if (git_index_write(index.get()) != 0 || git_index_write_tree(&tree_id, index.get()) != 0)
        return std::unexpected(last_git_error());
    git_tree* raw_tree = nullptr;
    if (git_tree_lookup(&raw_tree, repo->get(), &tree_id) != 0) return std::unexpected(last_git_error());
    Tree tree{raw_tree};

    Commit parent;
    git_reference* raw_head = nullptr;
    const int head_rc = git_repository_head(&raw_head, repo->get());
    Reference head_ref{raw_head};
    if (head_rc == 0) {
        git_object* peeled = nullptr;
        if (git_reference_peel(&peeled, head_ref.get(), GIT_OBJECT_COMMIT) != 0) return std::unexpected(last_git_error());
        parent.reset(reinterpret_cast<git_commit*>(peeled));
        git_tree* raw_head_tree = nullptr;
        if (git_commit_tree(&raw_head_tree, parent.get()) != 0) return std::unexpected(last_git_error());
        Tree head_tree{raw_head_tree};
        // Equal tree ids cannot differ; the diff is needed only when they do.
        if (git_oid_equal(git_tree_id(head_tree.get()), &tree_id)) return std::optional<std::string>{};
        git_diff* raw_diff = nullptr;
        if (git_diff_tree_to_tree(&raw_diff, repo->get(), head_tree.get(), tree.get(), nullptr) != 0)
            return std::unexpected(last_git_error());
        Diff diff{raw_diff};
        if (git_diff_num_deltas(diff.get()) == 0) return std::optional<std::string>{};
    } else if (head_rc != GIT_EUNBORNBRANCH && head_rc != GIT_ENOTFOUND) {
        // A HEAD that exists but cannot be read must not start a second, parentless history.
        return std::unexpected(last_git_error());
    }

    const auto now = clock.now();
    const std::string message = update_message(title, now);
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    git_signature* raw_sig = nullptr;
    if (git_signature_new(&raw_sig, std::string(kSignatureName).c_str(), std::string(kSignatureEmail).c_str(), secs,
                          local_offset_minutes(secs)) != 0)
        return std::unexpected(last_git_error());
    Signature sig{raw_sig};

    const git_commit* parents[1] = {parent.get()};
    git_oid commit_id;
    if (git_commit_create(&commit_id, repo->get(), "HEAD", sig.get(), sig.get(), nullptr, message.c_str(), tree.get(),
                          parent ? 1 : 0, parents) != 0)
        return std::unexpected(last_git_error());
    return std::optional<std::string>{oid_hex(commit_id)};
}

}  // namespace nuvrel::history
