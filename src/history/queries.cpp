/*
 * Answers questions about past commits through libgit2: lists of commits, a page's text at one
 * commit, and a page before and after one commit. The two lists share one walk from HEAD, in which
 * a visitor sees a commit at a time and says whether to go on. The other calls parse the given id,
 * look up that commit and read the page from its tree and, for a diff, from its first parent's
 * tree as well. Page paths pass through tree_path before any lookup, and a path it refuses is
 * treated like a page that is absent.
 */
#include "history/queries.hpp"

#include <cstdint>

#include "base/expected.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "history/git_raii.hpp"

namespace nuvrel::history {
namespace {

using namespace detail;

// RFC 3339 years 0000 to 9999.
constexpr std::int64_t kMinSeconds = -62'167'219'200;
constexpr std::int64_t kMaxSeconds = 253'402'300'799;

std::string commit_timestamp(const git_commit* c) {
    const std::int64_t t = git_commit_time(c);
    // A time outside the four-digit years has no RFC 3339 form, so the current time stands in;
    // such a commit shows a different timestamp from one call to the next.
    if (t < kMinSeconds || t > kMaxSeconds) return base::UtcDateTime::now().to_rfc3339();
    return base::UtcDateTime::from_unix(t).to_rfc3339();
}

std::string raw_message(const git_commit* c) {
    const char* m = git_commit_message_raw(c);
    // A std::string must not be built from a null pointer, so a null message becomes an empty one.
    return m ? std::string(m) : std::string();
}

CommitInfo commit_info(const git_commit* c) {
    std::string msg = raw_message(c);
    // One invalid byte empties the whole message here, whereas git_commit_diff keeps the readable
    // part through utf8::lossy.
    if (!base::utf8::is_valid(msg)) msg.clear();
    return CommitInfo{oid_hex(*git_commit_id(c)), std::move(msg), commit_timestamp(c)};
}

// Tree lookups take '/' or '\'; an empty or absolute path names nothing.
std::optional<std::string> tree_path(std::string_view path) {
    std::string p(path);
    // Slashes are turned before the checks below, so "\notes\a.md" is refused as absolute just
    // like "/notes/a.md", while "notes\a.md" becomes "notes/a.md".
    for (char& ch : p)
        if (ch == '\\') ch = '/';
    if (p.empty() || p.front() == '/') return std::nullopt;
    if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
        return std::nullopt;  // a drive-letter path from another system
    return p;
}

// The entry at the path, or none; a failure other than "not there" is none as well, as the
// library reports a missing path that way.
TreeEntry entry_at(const git_tree* tree, const std::optional<std::string>& path) {
    if (!path) return {};
    git_tree_entry* e = nullptr;
    // The entry found by path is a copy that the caller must free, unlike one borrowed from the
    // tree, hence the owning TreeEntry.
    if (git_tree_entry_bypath(&e, tree, path->c_str()) != 0) return {};
    return TreeEntry{e};
}

std::expected<Revwalk, GitError> walk_from_head(git_repository* repo) {
    git_revwalk* raw = nullptr;
    if (git_revwalk_new(&raw, repo) != 0) return std::unexpected(last_git_error());
    Revwalk walk{raw};
    // Order follows commit time, with no topological sort asked for. Pushing HEAD fails when its
    // branch has no commit yet, so a repository without commits gives the logs an error and not an
    // empty list.
    if (git_revwalk_sorting(walk.get(), GIT_SORT_TIME) != 0 || git_revwalk_push_head(walk.get()) != 0)
        return std::unexpected(last_git_error());
    return walk;
}

// The vault's history from HEAD, newest first.
struct LogWalk {
    // Declared before the walk so that it is destroyed after it: members go in reverse order, and
    // the walk must be freed while its repository is still open.
    Repo repo;
    Revwalk walk;
};

std::expected<LogWalk, GitError> walk_vault_log(const std::filesystem::path& vault) {
    NUVREL_TRY(repo, open_vault_repo(vault));
    NUVREL_TRY(walk, walk_from_head(repo.get()));
    return LogWalk{std::move(repo), std::move(walk)};
}

// Each commit of the walk while `visit` answers true.
template <class Visit>
std::expected<void, GitError> each_commit(LogWalk& log, Visit visit) {
    // An error from `visit` stops the walk and is passed on, false ends it successfully, and true
    // moves to the next commit. The commit is owned by one round of the loop, so `visit` must copy
    // what it wants to keep.
    git_oid id;
    for (;;) {
        const int rc = git_revwalk_next(&id, log.walk.get());
        // Running out of commits is the normal end of the walk, not a failure.
        if (rc == GIT_ITEROVER) return {};
        if (rc != 0) return std::unexpected(last_git_error());
        auto c = lookup_commit(log.repo.get(), id);
        NUVREL_CHECK(c);
        auto more = visit(c->get());
        NUVREL_CHECK(more);
        if (!*more) return {};
    }
}

std::expected<Tree, GitError> commit_tree(const git_commit* c) {
    git_tree* t = nullptr;
    if (git_commit_tree(&t, c) != 0) return std::unexpected(last_git_error());
    return Tree{t};
}

std::expected<git_oid, GitError> parse_oid(std::string_view text) {
    git_oid id;
    // The length is passed because a string_view need not end in a NUL. Fewer than 40 digits are
    // accepted and filled up with zeros: "abcd1234" becomes those eight digits and 32 zeros, and
    // is not looked up as an abbreviation.
    if (git_oid_fromstrn(&id, text.data(), text.size()) != 0)
        return std::unexpected(GitError::message("invalid OID '" + std::string(text) + "': " + last_error_text()));
    return id;
}

// The vault's commit that `oid` names, with the repository it is read from.
struct VaultCommit {
    // Comes first for the same reason as in LogWalk: the commit must be freed before its
    // repository.
    Repo repo;
    Commit commit;
};

std::expected<VaultCommit, GitError> vault_commit(const std::filesystem::path& vault, std::string_view oid) {
    NUVREL_TRY(repo, open_vault_repo(vault));
    NUVREL_TRY(id, parse_oid(oid));
    NUVREL_TRY(c, lookup_commit(repo.get(), id));
    return VaultCommit{std::move(repo), std::move(c)};
}

// The tree of a commit's first parent; the commit must have one.
std::expected<Tree, GitError> first_parent_tree(const git_commit* c) {
    git_commit* raw_parent = nullptr;
    // Parent 0 is the branch a merge was made on, so a merge is compared with that side alone. A
    // root commit makes this call fail, which is why callers test the parent count first.
    if (git_commit_parent(&raw_parent, c, 0) != 0) return std::unexpected(last_git_error());
    Commit parent{raw_parent};
    return commit_tree(parent.get());
}

std::expected<std::string, GitError> blob_bytes(git_repository* repo, const git_tree_entry* e) {
    git_blob* raw = nullptr;
    // If the path names a folder, its entry holds a tree id and this lookup fails, so the caller
    // gets an error and not "no page".
    if (git_blob_lookup(&raw, repo, git_tree_entry_id(e)) != 0) return std::unexpected(last_git_error());
    Blob blob{raw};
    const auto* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
    // The size comes from the blob, not from a terminator, so NUL bytes inside the content are
    // kept.
    return std::string(data, static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

// The page's text in a tree, none when absent; decoding failures carry `decode_prefix`.
std::expected<std::optional<std::string>, GitError> text_in_tree(git_repository* repo, const git_tree* tree,
                                                                 const std::optional<std::string>& path,
                                                                 const std::string& decode_prefix) {
    TreeEntry e = entry_at(tree, path);
    // An absent page is a success without a value; errors are left for blobs that cannot be read
    // or are not UTF-8.
    if (!e) return std::optional<std::string>{};
    auto bytes = blob_bytes(repo, e.get());
    NUVREL_CHECK(bytes);
    if (auto err = base::utf8::utf8_error(*bytes)) return std::unexpected(GitError::message(decode_prefix + *err));
    return std::optional<std::string>{std::move(*bytes)};
}

}  // namespace

std::expected<std::vector<CommitInfo>, GitError> git_log(const std::filesystem::path& vault,
                                                         std::optional<std::size_t> max_count) {
    NUVREL_TRY(log, walk_vault_log(vault));
    const std::size_t limit = max_count.value_or(kDefaultLogLimit);
    std::vector<CommitInfo> out;
    // The visitor adds a commit before it compares the count, so a limit of 0 has to leave here.
    // The repository has been opened and HEAD pushed by then, so their failures are still
    // reported.
    if (limit == 0) return out;
    NUVREL_CHECK(each_commit(log, [&](git_commit* c) -> std::expected<bool, GitError> {
        out.push_back(commit_info(c));
        // With a limit of 2 the first commit gives 1 < 2 and the walk goes on; the second gives 2
        // < 2, which is false, and it stops.
        return out.size() < limit;
    }));
    return out;
}

std::expected<std::vector<CommitInfo>, GitError> git_file_log(const std::filesystem::path& vault, std::string_view path,
                                                              std::optional<std::size_t> max_count) {
    NUVREL_TRY(log, walk_vault_log(vault));
    const std::size_t limit = max_count.value_or(kDefaultLogLimit);
    // A refused path matches no entry in any commit, so the whole history is walked and the list
    // comes back empty.
    const auto tpath = tree_path(path);
    std::vector<CommitInfo> out;
    NUVREL_CHECK(each_commit(log, [&](git_commit* c) -> std::expected<bool, GitError> {
        auto tree = commit_tree(c);
        NUVREL_CHECK(tree);
        TreeEntry current = entry_at(tree->get(), tpath);

        bool include;
        // A root commit has nothing to be compared with; it counts as adding the page if its tree
        // has it.
        if (git_commit_parentcount(c) == 0) {
            include = static_cast<bool>(current);
        } else {
            auto ptree = first_parent_tree(c);
            NUVREL_CHECK(ptree);
            TreeEntry before = entry_at(ptree->get(), tpath);
            // Equal content has an equal object id, so no text is read. A change of file mode
            // alone leaves the id as it was and is not listed. With the page on one side only, it
            // was added or removed. Renames are not followed: the old path shows a removal.
            if (current && before)
                include = !git_oid_equal(git_tree_entry_id(current.get()), git_tree_entry_id(before.get()));
            else
                include = static_cast<bool>(current) != static_cast<bool>(before);
        }
        // A commit that left the page alone does not count towards the limit, so finding even one
        // match may take the walk back to the root.
        if (!include) return true;
        out.push_back(commit_info(c));
        return out.size() < limit;
    }));
    return out;
}

std::expected<std::optional<std::string>, GitError> read_file_at_commit(const std::filesystem::path& vault,
                                                                        std::string_view oid, std::string_view path) {
    NUVREL_TRY(vc, vault_commit(vault, oid));
    auto tree = commit_tree(vc.commit.get());
    NUVREL_CHECK(tree);
    return text_in_tree(vc.repo.get(), tree->get(), tree_path(path),
                        "UTF-8 decode failed for '" + std::string(path) + "': ");
}

std::expected<std::optional<std::string>, GitError> git_file_at_commit(const std::filesystem::path& vault,
                                                                       std::string_view oid, std::string_view path) {
    return read_file_at_commit(vault, oid, path);
}

std::expected<CommitDiff, GitError> git_commit_diff(const std::filesystem::path& vault, std::string_view oid,
                                                    std::string_view path) {
    NUVREL_TRY(vc, vault_commit(vault, oid));
    const git_commit* c = vc.commit.get();

    CommitDiff d;
    d.oid = std::string(oid);
    // Bad bytes in the message are replaced, but a page that is not UTF-8, in the commit or in its
    // parent, fails the whole diff.
    d.message = base::utf8::lossy(raw_message(c));
    d.timestamp = commit_timestamp(c);

    const auto tpath = tree_path(path);
    const std::string decode_prefix = "UTF-8 decode: ";
    auto tree = commit_tree(c);
    NUVREL_CHECK(tree);
    auto current = text_in_tree(vc.repo.get(), tree->get(), tpath, decode_prefix);
    NUVREL_CHECK(current);
    d.current_content = std::move(*current);

    // For a root commit parent_content stays unset, the same answer as for a page its parent did
    // not have.
    if (git_commit_parentcount(c) > 0) {
        auto ptree = first_parent_tree(c);
        NUVREL_CHECK(ptree);
        auto before = text_in_tree(vc.repo.get(), ptree->get(), tpath, decode_prefix);
        NUVREL_CHECK(before);
        d.parent_content = std::move(*before);
    }
    return d;
}

}  // namespace nuvrel::history
