#include "history/commit.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "history/git_raii.hpp"
#include "history/index_writer.hpp"
#include "history/loose_object.hpp"
#include "history/owner_git.hpp"
#include "history/repo_folder.hpp"
#include "history/stage_scan.hpp"
#include "history/tree_update.hpp"
#include "history/work_tree_files.hpp"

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

}  // namespace

std::string update_message(std::string_view title, std::chrono::system_clock::time_point when) {
    std::string msg = "Update: ";
    msg.append(title);
    msg += " \u2014 ";
    msg += base::UtcDateTime::from_time_point(when).format("%Y-%m-%d %H:%M:%S");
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
    const auto take = [&](const git_index_entry* e) {
        if (e == nullptr || e->path == nullptr) return;
        std::string_view path = e->path;
        // The prefix test first: it is cheap and rarely true. An entry that is not valid UTF-8 stays.
        if (has_private_prefix(path) && base::utf8::is_valid(path)) doomed.emplace_back(path);
    };
    if ((git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) == 0) {
        // Entries are in byte order of their paths: each folder's entries are one run, found
        // by halving instead of a look at every entry.
        for (auto prefix : kPrivatePrefixes) {
            const std::string p(prefix);
            std::size_t lo = 0, hi = n;
            while (lo < hi) {
                const std::size_t mid = lo + (hi - lo) / 2;
                const git_index_entry* e = git_index_get_byindex(index, mid);
                if (e != nullptr && e->path != nullptr && std::strcmp(e->path, p.c_str()) < 0)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            for (; lo < n; ++lo) {
                const git_index_entry* e = git_index_get_byindex(index, lo);
                if (e == nullptr || e->path == nullptr || !std::string_view(e->path).starts_with(prefix)) break;
                take(e);
            }
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) take(git_index_get_byindex(index, i));
    }
    for (const auto& path : doomed) (void)git_index_remove_bypath(index, path.c_str());
    return {};
}

std::expected<void, GitError> stage_vault(git_repository* repo, git_index* index) {
    if (auto r = stage_all(repo, index); !r) return r;
    char star[] = "*";
    char* specs[] = {star};
    git_strarray paths{specs, 1};
    if (git_index_update_all(index, &paths, nullptr, nullptr) != 0) return std::unexpected(last_git_error());
    return unstage_private_paths(index);
}

std::expected<std::string, GitError> full_stage_tree_id(const std::filesystem::path& vault) {
    auto repo = open_vault_repo(vault);
    NUVREL_CHECK(repo);
    NUVREL_TRY(index, repo_index(repo->get()));
    NUVREL_CHECK(stage_vault(repo->get(), index.get()));
    git_oid tree_id;
    if (git_index_write_tree(&tree_id, index.get()) != 0) return std::unexpected(last_git_error());
    // The index on disk stays as it was.
    return oid_hex(tree_id);
}

namespace {

// Identity of a file as written: a replaced file (new inode) or a rewritten one differs.
struct FileSig {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    friend bool operator==(const FileSig&, const FileSig&) = default;
};

FileSig file_sig(const struct stat& st) {
    return FileSig{st.st_dev, st.st_ino, st.st_size,
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

FileSig file_sig(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    return file_sig(st);
}

// A folder's identity; its times change with every file written into it.
bool same_folder(const FileSig& a, const FileSig& b) {
    return a.ino != 0 && a.dev == b.dev && a.ino == b.ino;
}

}  // namespace

struct CommitCache::Impl {
    std::filesystem::path vault;
    Repo repo;
    Index index;
    FileSig git_dir{};
    FileSig index_file{};
    std::optional<git_oid> tree;  // the tree the in-memory index stood for after the last commit
    TreeWatch watch;              // stands for the in-memory index after the last commit
    TreeBytes trees;              // trees the last commits read or wrote, by id
    IndexWriter writer;           // follows what the library's writer would write for `index`
    IndexWrites writes = IndexWrites::own;
    IndexWriteComparison comparison;
    bool deferred = false;  // the writer's thread is writing the index file

    // A write left to the writer's thread, waited for: the cache then stands for the file it
    // wrote, or, when it failed, for none (the next commit reads the file again).
    void settle() {
        if (!deferred) return;
        deferred = false;
        const bool ok = writer.finish_write().has_value();
        const struct stat* st = writer.written_file();
        index_file = ok && st != nullptr ? file_sig(*st) : FileSig{};
    }
};

CommitCache::CommitCache() : impl_(std::make_unique<Impl>()) {}
CommitCache::~CommitCache() = default;

void CommitCache::clear() {
    impl_->settle();
    impl_->trees.clear();
    impl_->index.reset();
    impl_->repo.reset();
    impl_->tree.reset();
    impl_->watch.reset();
    impl_->writer.library_read();
}

void CommitCache::settle_index_file() {
    impl_->settle();
}

TreeWatch::Staging CommitCache::last_staging() const {
    return impl_->watch.last_staging();
}

void CommitCache::set_index_writes(IndexWrites mode) {
    impl_->writes = mode;
}

CommitCache::IndexWriteComparison CommitCache::index_write_comparison() const {
    return impl_->comparison;
}

namespace {

// Repository and index for one commit: the cached pair when it still stands for what is on disk.
struct Session {
    git_repository* repo = nullptr;
    git_index* index = nullptr;
    std::optional<git_oid> base_tree;
    Repo owned_repo;
    Index owned_index;
};

std::expected<Session, GitError> open_session(const std::filesystem::path& vault, CommitCache::Impl* cache) {
    Session s;
    if (cache != nullptr && cache->repo && cache->vault == vault &&
        same_folder(file_sig(vault / ".git"), cache->git_dir)) {
        s.repo = cache->repo.get();
        s.index = cache->index.get();
        if (file_sig(std::filesystem::path(git_repository_path(s.repo)) / "index") == cache->index_file) {
            s.base_tree = cache->tree;
        } else {
            cache->writer.library_read();
            if (git_index_read(s.index, 1) != 0) {
                cache->repo.reset();
                cache->index.reset();
                return std::unexpected(last_git_error());
            }
        }
        return s;
    }
    if (cache != nullptr) {
        cache->index.reset();
        cache->repo.reset();
        cache->tree.reset();
        cache->watch.reset();
        cache->writer.library_read();
    }
    auto repo = open_vault_repo(vault);
    NUVREL_CHECK(repo);
    NUVREL_TRY(index, repo_index(repo->get()));
    s.repo = repo->get();
    s.index = index.get();
    if (cache != nullptr) {
        cache->vault = vault;
        cache->git_dir = file_sig(vault / ".git");
        cache->repo = std::move(*repo);
        cache->index = std::move(index);
        // Once for the open repository, not in the commits that each write a few objects.
        make_loose_folders(cache->repo.get());
    } else {
        s.owned_repo = std::move(*repo);
        s.owned_index = std::move(index);
    }
    return s;
}

// The change from the last tree to the new one, from the paths just staged; none when that
// cannot be exact. Read from the index, so that building the tree needs the index no more.
struct TreeChange {
    Tree base;
    std::vector<git_tree_update> updates;  // pointing into the staged lists
};

std::optional<TreeChange> tree_change(git_repository* repo, git_index* index, const git_oid& base,
                                      const StagedPaths& staged) {
    if (staged.full) return std::nullopt;
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, repo, &base) != 0) return std::nullopt;
    TreeChange change{Tree{raw}, {}};
    std::vector<git_tree_update>& updates = change.updates;
    updates.reserve(staged.removed.size() + staged.added.size());
    for (const auto& path : staged.removed) {
        git_tree_update u{};
        u.action = GIT_TREE_UPDATE_REMOVE;
        u.path = path.c_str();
        updates.push_back(u);
    }
    for (const auto& path : staged.added) {
        const git_index_entry* e = git_index_get_bypath(index, path.c_str(), 0);
        if (e == nullptr) return std::nullopt;
        git_tree_update u{};
        u.action = GIT_TREE_UPDATE_UPSERT;
        u.id = e->id;
        u.filemode = static_cast<git_filemode_t>(e->mode);
        u.path = path.c_str();
        updates.push_back(u);
    }
    return change;
}

// The new tree from the last one and the change; none when the library cannot build it.
std::optional<git_oid> updated_tree(git_repository* repo, const TreeChange& change, TreeBytes* kept) {
    if (change.updates.empty()) return *git_tree_id(change.base.get());
    if (kept)
        if (auto replaced = replace_in_tree(repo, *git_tree_id(change.base.get()), change.updates, *kept))
            return replaced;
    git_oid out;
    if (git_tree_create_updated(&out, repo, change.base.get(), change.updates.size(), change.updates.data()) != 0)
        return std::nullopt;
    return out;
}

// From this many entries, the index file is written on the writer's thread after the commit:
// checksumming and writing it would be most of the commit. Below, it is written before the commit
// answers, so that git run beside finds it at once.
constexpr std::size_t kDeferredIndexEntries = 4096;

// The index file after a commit, by our writer where it can stand in for the library's.
std::expected<void, GitError> write_index(git_repository* repo, git_index* index, CommitCache::Impl& c,
                                          bool without_conflicts) {
    if (c.writes == CommitCache::IndexWrites::own && c.writer.can_write(index, without_conflicts))
        return c.writer.write(repo, index);
    std::optional<std::string> planned;
    if (c.writes == CommitCache::IndexWrites::library_compared && c.writer.can_write(index))
        if (auto bytes = c.writer.planned_bytes(repo, index)) planned = std::move(*bytes);
    c.writer.before_library_write(repo, index);
    if (git_index_write(index) != 0) {
        c.writer.library_read();
        return std::unexpected(last_git_error());
    }
    if (planned) {
        ++c.comparison.compared;
        const auto written = base::read_file(git_index_path(index));
        if (!written || *written != *planned) ++c.comparison.differed;
    }
    c.writer.after_library_write(index);
    return {};
}

}  // namespace

std::expected<std::optional<std::string>, GitError> commit_all(const std::filesystem::path& vault,
                                                               std::string_view title, const base::Clock& clock,
                                                               CommitCache* cache) {
    CommitCache::Impl* c = cache ? cache->impl_.get() : nullptr;
    if (c) c->settle();
    NUVREL_CHECK(check_owner_git(vault));
    // A sync checkout cut short is put back first: committed, it would pass for local changes.
    if (undo_interrupted_checkout(vault) && cache) cache->clear();
    const std::filesystem::path index_path = vault / kGitDir / "index";
    const FileSig index_at_start = file_sig(index_path);
    auto session = open_session(vault, c);
    NUVREL_CHECK(session);
    // Anything that fails below leaves the cache unusable; it is rebuilt from disk next time.
    struct Invalidate {
        CommitCache::Impl* c;
        bool armed = true;
        ~Invalidate() {
            if (armed && c) {
                c->index.reset();
                c->repo.reset();
                c->tree.reset();
                c->watch.reset();
                c->writer.library_read();
            }
        }
    } invalidate{c};
    git_repository* repo = session->repo;
    git_index* index = session->index;

    // Same outcome as stage_all plus update-all, without hashing or diffing unchanged files.
    // The watch reports changes against the index the last commit left; any other index
    // (read again from disk, or a first commit) needs the whole walk.
    TreeWatch* watch = c ? &c->watch : nullptr;
    if (watch && !session->base_tree) watch->reset();
    auto staged = stage_changes(repo, index, watch, clock.steady_now());
    NUVREL_CHECK(staged);
    const std::size_t entries_before = git_index_entrycount(index);
    NUVREL_CHECK(unstage_private_paths(index));
    if (git_index_entrycount(index) != entries_before) staged->full = true;

    // Building the tree from the whole index costs a pass over every entry; when the index is
    // the one the last tree was made from, only the staged paths need to go into it.
    // A watched staging leaves an index without conflicts (stage_changes).
    const bool without_conflicts = watch && watch->last_staging() == TreeWatch::Staging::watched;
    std::optional<TreeChange> change;
    if (session->base_tree && (without_conflicts || !git_index_has_conflicts(index)))
        change = tree_change(repo, index, *session->base_tree, *staged);

    git_oid tree_id;
    std::optional<git_oid> quick;
    if (change) quick = updated_tree(repo, *change, c ? &c->trees : nullptr);
    if (quick) {
        tree_id = *quick;
    } else if (git_index_write_tree(&tree_id, index) != 0) {
        return std::unexpected(last_git_error());
    }
    // A git that took the index meanwhile may be writing the work tree just read (a checkout): a
    // tree of two branches. One that took it later finds this tree whole.
    if (path_exists(vault / kGitDir / "index.lock") || file_sig(index_path) != index_at_start) {
        auto owner = owner_git_at_work(vault, StaleLocks::keep);
        return std::unexpected(GitError::owner_git(
            owner ? std::move(owner->message)
                  : std::string("a git of the owner changed the index during a commit; the commit is tried again")));
    }
    // A large vault's index file is written on the writer's thread once the commit is made; the
    // next use of the cache waits for it.
    bool defer = false;
    if (c) {
        // What the library did to its tree cache above: followed for the paths the lists name,
        // unknown once it built a tree from the whole index or removed entries on its own.
        if (quick && !staged->others_removed) {
            for (const auto& path : staged->removed) c->writer.entry_changed(path);
            for (const auto& path : staged->added) c->writer.entry_changed(path);
        } else {
            c->writer.tree_cache_unknown();
        }
        defer = quick && !staged->others_removed && c->writes == CommitCache::IndexWrites::own &&
                git_index_entrycount(index) >= kDeferredIndexEntries && c->writer.can_write(index, without_conflicts);
        if (!defer) {
            NUVREL_CHECK(write_index(repo, index, *c, without_conflicts));
            c->index_file = file_sig(std::filesystem::path(git_repository_path(repo)) / "index");
        }
    } else if (git_index_write(index) != 0) {
        return std::unexpected(last_git_error());
    }
    if (c) c->tree = tree_id;
    // Started once nothing can fail any more.
    const auto write_deferred = [&] {
        if (!defer) return;
        c->writer.start_write(repo, index, /*in_background=*/true);
        c->deferred = true;
    };
    git_tree* raw_tree = nullptr;
    if (git_tree_lookup(&raw_tree, repo, &tree_id) != 0) return std::unexpected(last_git_error());
    Tree tree{raw_tree};

    Commit parent;
    git_reference* raw_head = nullptr;
    const int head_rc = git_repository_head(&raw_head, repo);
    Reference head_ref{raw_head};
    if (head_rc == 0) {
        git_object* peeled = nullptr;
        if (git_reference_peel(&peeled, head_ref.get(), GIT_OBJECT_COMMIT) != 0)
            return std::unexpected(last_git_error());
        parent.reset(reinterpret_cast<git_commit*>(peeled));
        git_tree* raw_head_tree = nullptr;
        if (git_commit_tree(&raw_head_tree, parent.get()) != 0) return std::unexpected(last_git_error());
        Tree head_tree{raw_head_tree};
        // Trees written from an index are canonical: equal ids mean no change, and different
        // ids always show as a change, so the tree-to-tree diff would only re-read both trees.
        if (git_oid_equal(git_tree_id(head_tree.get()), &tree_id)) {
            write_deferred();
            invalidate.armed = false;
            return std::optional<std::string>{};
        }
    } else if (head_rc != GIT_EUNBORNBRANCH && head_rc != GIT_ENOTFOUND) {
        // A HEAD that exists but cannot be read must not start a second, parentless history.
        return std::unexpected(last_git_error());
    }

    const std::string message = update_message(title, clock.now());
    auto sig = vault_signature(clock);
    NUVREL_CHECK(sig);

    const git_commit* parents[1] = {parent.get()};
    git_oid commit_id;
    if (git_commit_create(&commit_id, repo, "HEAD", sig->get(), sig->get(), nullptr, message.c_str(), tree.get(),
                          parent ? 1 : 0, parents) != 0)
        return std::unexpected(last_git_error());
    write_deferred();
    invalidate.armed = false;
    return std::optional<std::string>{oid_hex(commit_id)};
}

}  // namespace nuvrel::history
