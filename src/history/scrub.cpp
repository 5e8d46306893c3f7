/*
 * Removes given values from the recent versions of one page by rewriting the branch's commits and
 * deleting the objects they replace. The entry point flushes pending commits and takes the commit
 * lock, then the first-parent history is sorted into clean newer versions and a run that holds a
 * value. Several conditions refuse the work before anything changes. Otherwise the repository is
 * copied to the old-repository folder, a new chain is built and checked, the branch is moved, and
 * the replaced objects are pruned. A failure after the copy puts the old repository back; success
 * deletes the copy, because it still holds the values.
 */
#include "history/scrub.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <unordered_set>
#include <vector>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "history/git_raii.hpp"
#include "history/log_targets.hpp"
#include "history/owner_git.hpp"
#include "history/repo_folder.hpp"
#include "pages/vault_files.hpp"

namespace nuvrel::history {

namespace fs = std::filesystem;
using namespace detail;

namespace {

using Values = std::vector<std::string_view>;

// Object ids as their 20 raw bytes.
using IdSet = std::unordered_set<std::string>;
// The length is passed because raw id bytes may contain zeros, which would end a C string early.
// oid_of is the inverse and expects a key made here.
std::string key_of(const git_oid& id) {
    return std::string(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ);
}
git_oid oid_of(const std::string& key) {
    git_oid id;
    std::memcpy(id.id, key.data(), GIT_OID_RAWSZ);
    return id;
}

// A plain, case-sensitive substring test: a value inside a longer word counts too. With no values
// the answer is false.
bool holds_value(std::string_view text, const Values& values) {
    for (auto v : values)
        if (text.find(v) != std::string_view::npos) return true;
    return false;
}

// Handles the values one after another, each on the result of the one before, so a longer value
// that contains a shorter one is matched whole only if it comes first. A value must not be empty:
// it would match at every position and `from` would never advance.
std::string replace_values(std::string text, const Values& values) {
    for (auto v : values) {
        std::string out;
        std::size_t from = 0;
        // For the text "k=abcdef;" and the value "abcdef", `at` is 2: "k=" is copied, the
        // replacement added, and `from` becomes 8. The next search finds nothing and the tail ";"
        // is appended after the loop.
        for (std::size_t at; (at = text.find(v, from)) != std::string::npos; from = at + v.size()) {
            out.append(text, from, at - from);
            out += kScrubReplacement;
        }
        out.append(text, from, std::string::npos);
        // The old buffer still holds the value, so it is wiped before the assignment releases it.
        base::secure_zero(text.data(), text.size());
        text = std::move(out);
    }
    return text;
}

// The message as text; one that is not UTF-8 counts as empty.
std::string text_message(const ::git_commit* c) {
    // The raw form keeps leading newlines, so a message without any value is carried into the
    // rewritten commit unchanged.
    const char* m = git_commit_message_raw(c);
    std::string msg = m ? m : "";
    if (!base::utf8::is_valid(msg)) msg.clear();
    return msg;
}

// Empty for a root commit and also when the parent cannot be loaded; callers see both as the end
// of the chain.
Commit first_parent(const ::git_commit* c) {
    ::git_commit* p = nullptr;
    if (git_commit_parentcount(c) == 0 || git_commit_parent(&p, c, 0) != 0) return {};
    return Commit{p};
}

// The blob id at the path in the commit's tree, if any.
std::optional<git_oid> blob_id_at(const ::git_commit* c, const std::string& path) {
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, c) != 0) return std::nullopt;
    Tree tree{raw};
    // A lookup by path returns an entry that the caller owns, hence the TreeEntry guard. The
    // lookup by name in replace_tree_path returns one borrowed from its tree and must not be
    // freed.
    git_tree_entry* e = nullptr;
    if (git_tree_entry_bypath(&e, tree.get(), path.c_str()) != 0) return std::nullopt;
    TreeEntry entry{e};
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::nullopt;
    return *git_tree_entry_id(entry.get());
}

// None for an id that is not a readable blob and for content that is not UTF-8. The callers treat
// such a version as holding no value.
std::optional<std::string> blob_text(git_repository* repo, const git_oid& id) {
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repo, &id) != 0) return std::nullopt;
    Blob blob{raw};
    std::string text(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                     static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    if (!base::utf8::is_valid(text)) return std::nullopt;
    return text;
}

// The page's text at the commit; none when anything on the way cannot be read.
std::optional<std::string> read_blob_at_commit(git_repository* repo, const ::git_commit* c, const std::string& path) {
    auto id = blob_id_at(c, path);
    if (!id) return std::nullopt;
    return blob_text(repo, *id);
}

// The tree in which the entry at the path names the new blob, file modes kept; every tree it
// replaces is listed, deeper ones first.
std::expected<git_oid, GitError> replace_tree_path(git_repository* repo, const git_tree* tree,
                                                   std::span<const std::string> segments, const git_oid& blob,
                                                   std::vector<git_oid>& replaced_trees) {
    // Recursion goes down one segment per call and builds new trees on the way back up. For
    // "a/b.md" the root call recurses into tree "a", which gets the new blob and is written; the
    // root is then written with "a" naming that new tree. The old "a" is listed before the old
    // root.
    if (segments.empty()) return std::unexpected(GitError::message("empty path"));
    const git_tree_entry* entry = git_tree_entry_byname(tree, segments.front().c_str());
    if (entry == nullptr) return std::unexpected(GitError::message(segments.front() + " is not in the tree"));
    git_treebuilder* raw_builder = nullptr;
    // The builder starts as a copy of the tree, so the sibling entries survive and only the one
    // entry is exchanged.
    if (git_treebuilder_new(&raw_builder, repo, tree) != 0) return std::unexpected(last_git_error());
    TreeBuilder builder{raw_builder};
    // The mode is read from the existing entry, so an executable file or a folder entry stays what
    // it was.
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    git_oid child = blob;
    if (segments.size() > 1) {
        git_tree* raw_sub = nullptr;
        if (git_tree_lookup(&raw_sub, repo, git_tree_entry_id(entry)) != 0) return std::unexpected(last_git_error());
        Tree sub{raw_sub};
        // An entry in the middle of the path that is not a folder has already failed the tree
        // lookup above, so the recursion works on real trees.
        auto deeper = replace_tree_path(repo, sub.get(), segments.subspan(1), blob, replaced_trees);
        if (!deeper) return deeper;
        child = *deeper;
    }
    if (git_treebuilder_insert(nullptr, builder.get(), segments.front().c_str(), &child, mode) != 0)
        return std::unexpected(last_git_error());
    replaced_trees.push_back(*git_tree_id(tree));
    git_oid out;
    if (git_treebuilder_write(&out, builder.get()) != 0) return std::unexpected(last_git_error());
    return out;
}

// "notes/day.md" gives "notes" and "day.md"; a path without a slash gives itself. There is always
// at least one segment, and segments are not checked for being empty.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const auto at = path.find('/', from);
        out.emplace_back(path.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) break;
        from = at + 1;
    }
    return out;
}

// What starts a walk of everything a repository keeps: the commits to walk from, and objects
// named directly (tags, and trees or blobs that a reference names).
struct Roots {
    // May hold the same commit several times, for example when several references and log entries
    // name it; the revision walk still visits it once.
    std::vector<git_oid> commits;
    // Tag objects are listed here as well as the trees and blobs, because a tag is an object of
    // its own that must survive the pruning.
    std::vector<git_oid> objects;
};

// Follows a named object through its tags into the roots.
void add_root(git_repository* repo, const git_oid& start, Roots& roots) {
    git_oid id = start;
    // A tag may point at another tag, so the loop peels one layer per turn, and the bound keeps a
    // long chain from running on. An annotated tag on a commit puts the tag in `objects` and the
    // commit in `commits`.
    for (int depth = 0; depth < 64; ++depth) {
        git_object* raw = nullptr;
        // An id that cannot be looked up is passed over without an error, since a reference log
        // may name objects that are long gone.
        if (git_object_lookup(&raw, repo, &id, GIT_OBJECT_ANY) != 0) return;
        Object obj{raw};
        const auto type = git_object_type(obj.get());
        if (type == GIT_OBJECT_COMMIT) {
            roots.commits.push_back(id);
            return;
        }
        roots.objects.push_back(id);
        if (type != GIT_OBJECT_TAG) return;
        id = *git_tag_target_id(reinterpret_cast<git_tag*>(obj.get()));
    }
}

void add_reflog_roots(git_repository* repo, const char* name, Roots& roots) {
    git_reflog* raw = nullptr;
    if (git_reflog_read(&raw, repo, name) != 0) return;
    Reflog log{raw};
    const std::size_t n = git_reflog_entrycount(log.get());
    for (std::size_t i = 0; i < n; ++i) {
        const git_reflog_entry* e = git_reflog_entry_byindex(log.get(), i);
        // Both sides of each entry count, since either may be the last thing that names a commit.
        // The entry that creates a reference has an all-zero old id, which names no object.
        for (const git_oid* id : {git_reflog_entry_id_old(e), git_reflog_entry_id_new(e)})
            if (id != nullptr && !git_oid_is_zero(id)) add_root(repo, *id, roots);
    }
}

// Every reference and its log, except the names in `skip` (the branch being rewritten).
std::expected<Roots, GitError> reference_roots(git_repository* repo, std::string_view skip) {
    Roots roots;
    git_reference_iterator* raw_iter = nullptr;
    // The iterator lists what lies under refs/, not HEAD itself. objects_to_keep therefore adds
    // HEAD and its log on its own.
    if (git_reference_iterator_new(&raw_iter, repo) != 0) return std::unexpected(last_git_error());
    RefIterator iter{raw_iter};
    for (;;) {
        git_reference* raw_ref = nullptr;
        const int rc = git_reference_next(&raw_ref, iter.get());
        if (rc == GIT_ITEROVER) break;
        if (rc != 0) return std::unexpected(last_git_error());
        Reference ref{raw_ref};
        const std::string name = git_reference_name(ref.get());
        // The skipped branch's log is left out too, because rewrite_and_prune deletes it. An empty
        // `skip` matches no reference name, so then everything is taken.
        if (name == skip) continue;
        git_reference* raw_resolved = nullptr;
        if (git_reference_resolve(&raw_resolved, ref.get()) != 0) continue;  // a link to nothing
        Reference resolved{raw_resolved};
        // A link to the branch follows it; it reaches nothing of its own.
        if (git_reference_name(resolved.get()) != skip) add_root(repo, *git_reference_target(resolved.get()), roots);
        add_reflog_roots(repo, name.c_str(), roots);
    }
    return roots;
}

// Walks every commit reachable from the roots (each one once).
template <class OnCommit>
std::expected<void, GitError> walk_commits(git_repository* repo, const Roots& roots, OnCommit on_commit) {
    // Unlike the first-parent walk, this one follows all parents of a merge. An error from the
    // callback ends the walk and is passed on.
    if (roots.commits.empty()) return {};
    git_revwalk* raw = nullptr;
    if (git_revwalk_new(&raw, repo) != 0) return std::unexpected(last_git_error());
    Revwalk walk{raw};
    for (const auto& id : roots.commits)
        if (git_revwalk_push(walk.get(), &id) != 0) return std::unexpected(last_git_error());
    git_oid id;
    for (;;) {
        const int rc = git_revwalk_next(&id, walk.get());
        if (rc == GIT_ITEROVER) return {};
        if (rc != 0) return std::unexpected(last_git_error());
        auto c = lookup_commit(repo, id);
        NUVREL_CHECK(c);
        if (auto r = on_commit(c->get()); !r) return r;
    }
}

// Whether anything the roots reach holds a value at the path (or is one of the run's commits).
std::expected<bool, GitError> roots_reach_value(git_repository* repo, const Roots& roots, const IdSet& run,
                                                const std::string& path, const Values& values) {
    IdSet seen_blobs;
    bool found = false;
    auto blob_holds = [&](const git_oid& blob) {
        // A blob seen before answers false even if it held a value, which is fine: its first visit
        // has already set `found`.
        if (!seen_blobs.insert(key_of(blob)).second) return false;
        auto text = blob_text(repo, blob);
        return text && holds_value(*text, values);
    };
    auto r = walk_commits(repo, roots, [&](const ::git_commit* c) -> std::expected<void, GitError> {
        // The walk can only be ended early by an error, so once the answer is known the remaining
        // commits are passed over without reading them.
        if (found) return {};
        // A run commit reached from elsewhere blocks the scrub without its text being read, since
        // by definition it holds a value. A reference to one of the newer commits is caught the
        // same way, as the run lies among its ancestors.
        if (run.contains(key_of(*git_commit_id(c)))) {
            found = true;
            return {};
        }
        if (auto blob = blob_id_at(c, path); blob && blob_holds(*blob)) found = true;
        return {};
    });
    NUVREL_CHECK(r);
    for (const auto& id : roots.objects) {
        if (found) break;
        git_object* raw = nullptr;
        if (git_object_lookup(&raw, repo, &id, GIT_OBJECT_ANY) != 0) continue;
        Object obj{raw};
        if (git_object_type(obj.get()) == GIT_OBJECT_BLOB) {
            // A blob named directly has no path, so its text is checked whatever file it came
            // from. Tags need no branch here, because add_root has already listed what they point
            // at.
            found = blob_holds(id);
        } else if (git_object_type(obj.get()) == GIT_OBJECT_TREE) {
            git_tree_entry* e = nullptr;
            if (git_tree_entry_bypath(&e, reinterpret_cast<git_tree*>(obj.get()), path.c_str()) == 0) {
                TreeEntry entry{e};
                found = blob_holds(*git_tree_entry_id(entry.get()));
            }
        }
    }
    return found;
}

// The C callback cannot capture variables, so this carries them; `keep` is borrowed and must
// outlive the walk.
struct TreeWalk {
    git_repository* repo;
    IdSet* keep;
};

// The return value steers a pre-order walk: 0 goes on, a positive number skips the subtree below
// the entry, and a negative one would abort. Blobs and trees are both recorded by the insert.
int keep_tree_entry(const char* /*root*/, const git_tree_entry* entry, void* payload) {
    auto* w = static_cast<TreeWalk*>(payload);
    // A subtree seen before was walked whole already.
    if (!w->keep->insert(key_of(*git_tree_entry_id(entry))).second && git_tree_entry_type(entry) == GIT_OBJECT_TREE)
        return 1;
    return 0;
}

std::expected<void, GitError> keep_tree(git_repository* repo, const git_oid& tree_id, IdSet& keep) {
    // The walk reports entries below the tree but not the tree itself, so its own id is added by
    // hand. An id already present means its content is recorded too, which saves walking the
    // unchanged folders of each commit again.
    if (!keep.insert(key_of(tree_id)).second) return {};
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, repo, &tree_id) != 0) return std::unexpected(last_git_error());
    Tree tree{raw};
    TreeWalk w{repo, &keep};
    if (git_tree_walk(tree.get(), GIT_TREEWALK_PRE, keep_tree_entry, &w) < 0) return std::unexpected(last_git_error());
    return {};
}

// Everything that must stay: what HEAD, every reference and every reference log reach, and
// what the index names.
std::expected<IdSet, GitError> objects_to_keep(git_repository* repo, git_index* index) {
    // This must run after the branch has moved, its logs are deleted and the index is rewritten.
    // Run earlier, it would still reach the old chain and nothing replaced could be deleted.
    auto roots = reference_roots(repo, "");
    NUVREL_CHECK(roots);
    git_oid head;
    if (git_reference_name_to_id(&head, repo, "HEAD") == 0) add_root(repo, head, *roots);
    add_reflog_roots(repo, "HEAD", *roots);
    IdSet keep;
    auto r = walk_commits(repo, *roots, [&](const ::git_commit* c) -> std::expected<void, GitError> {
        keep.insert(key_of(*git_commit_id(c)));
        return keep_tree(repo, *git_commit_tree_id(c), keep);
    });
    NUVREL_CHECK(r);
    for (const auto& id : roots->objects) {
        git_object* raw = nullptr;
        // An unreadable object is an error here, while roots_reach_value passes over it: what is
        // missing from this set may be deleted.
        if (git_object_lookup(&raw, repo, &id, GIT_OBJECT_ANY) != 0) return std::unexpected(last_git_error());
        Object obj{raw};
        if (git_object_type(obj.get()) == GIT_OBJECT_TREE) {
            NUVREL_CHECK(keep_tree(repo, id, keep));
        } else {
            keep.insert(key_of(id));
        }
    }
    // Blobs that are staged but in no commit are reachable through the index alone.
    const std::size_t n = git_index_entrycount(index);
    for (std::size_t i = 0; i < n; ++i)
        if (const git_index_entry* e = git_index_get_byindex(index, i)) keep.insert(key_of(e->id));
    return keep;
}

// Loose objects lie in a folder named by the first two hex digits: an id beginning "ab12" is the
// file "12..." in "ab". False means that no loose file was removed; the object may still be in a
// pack.
bool remove_loose_object(const fs::path& objects_dir, const git_oid& id) {
    const std::string hex = oid_hex(id);
    const fs::path file = objects_dir / hex.substr(0, 2) / hex.substr(2);
    if (!path_exists(file)) return false;
    std::error_code ec;
    return fs::remove(file, ec) && !ec;
}

// One new pack of everything kept; the packs before it go, with the caches that name their
// objects (commit graphs, the multi-pack index, the pack list).
std::expected<void, GitError> repack(git_repository* repo, const IdSet& keep, const fs::path& objects_dir) {
    // All other packs are deleted afterwards, so an object that lives only in a pack and is not in
    // `keep` is gone for good. `keep` must therefore be complete before this is called.
    git_packbuilder* raw = nullptr;
    if (git_packbuilder_new(&raw, repo) != 0) return std::unexpected(last_git_error());
    Packbuilder pb{raw};
    for (const auto& k : keep) {
        const git_oid id = oid_of(k);
        if (git_packbuilder_insert(pb.get(), &id, nullptr) != 0) return std::unexpected(last_git_error());
    }
    const fs::path pack_dir = objects_dir / "pack";
    // The new pack is on disk before any old one is removed, so a failed write leaves the old
    // packs as they were.
    if (git_packbuilder_write(pb.get(), pack_dir.c_str(), 0, nullptr, nullptr) != 0)
        return std::unexpected(last_git_error());
    const std::string keep_stem = std::string("pack-") + git_packbuilder_name(pb.get());
    std::error_code ec;
    // Paths are collected first and removed later, so the folder does not change while it is being
    // listed.
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(pack_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The dot after the stem limits the match to the new pack's own files. If the new pack has
        // the same name as an existing one, that file is kept as well.
        const bool ours = name.starts_with(keep_stem + ".");
        // The prefix takes in the side files of a pack, such as its index, along with the pack.
        // Other names in the folder are left alone.
        if (!ours && (name.starts_with("pack-") || name.starts_with("multi-pack-index"))) doomed.push_back(it->path());
    }
    if (ec) return std::unexpected(GitError::message(os_text(ec)));
    // The index of a pack goes last, so a pack is never listed without its data.
    std::stable_partition(doomed.begin(), doomed.end(), [](const fs::path& p) { return p.extension() != ".idx"; });
    for (const auto& p : doomed)
        if (fs::remove(p, ec); ec) return std::unexpected(GitError::message(os_text(ec)));
    fs::remove(objects_dir / "info" / "packs", ec);
    return {};
}

// A commit graph caches commits by id and could still list deleted ones. Git works without it, so
// a failed or needless removal is ignored.
void drop_commit_graphs(const fs::path& objects_dir) {
    std::error_code ec;
    fs::remove(objects_dir / "info" / "commit-graph", ec);
    fs::remove_all(objects_dir / "info" / "commit-graphs", ec);
}

struct Walked {
    std::vector<Commit> newer;  // clean versions above the run, newest first
    std::vector<Commit> run;    // versions holding a value, newest first
    // When this is set the walk stopped early, so the two lists are incomplete and must not be
    // rewritten.
    std::optional<std::string> refusal;
};

// Sorts the versions from the newest down. Clean, value, value, clean gives one newer commit and a
// run of two; the last clean one sets `beyond`, and the walk goes on to the root only to look for
// the value again. Clean, value, clean, value is refused, since just one unbroken run is
// rewritten. A version without the page counts as clean.
std::expected<Walked, GitError> walk_first_parents(git_repository* repo, const ::git_commit* head,
                                                   const std::string& path, const Values& values,
                                                   std::int64_t now_secs) {
    Walked w;
    bool beyond = false;
    ::git_commit* raw = nullptr;
    // The caller keeps its own handle on the head, so the walk starts from a duplicate that the
    // lists can own like any other commit.
    if (git_commit_dup(&raw, const_cast<::git_commit*>(head)) != 0) return std::unexpected(last_git_error());
    Commit c{raw};
    while (c) {
        // Each rewritten commit gets at most one parent, so rewriting a merge would lose its other
        // side. Merges older than the run are not rewritten and do not matter.
        if (!beyond && git_commit_parentcount(c.get()) >= 2) {
            w.refusal = std::string(kMergeInTheWay);
            return w;
        }
        const auto text = read_blob_at_commit(repo, c.get(), path);
        const bool holds = text && holds_value(*text, values);
        // Taken before `c` is moved into a list, after which it can no longer be asked for its
        // parent.
        Commit parent = first_parent(c.get());
        bool appended = false;
        if (holds) {
            if (beyond) {
                w.refusal = std::string(kBeyondTheRun);
                return w;
            }
            // The committer's time counts. An age of exactly the limit passes, and a commit dated
            // in the future has a negative age and passes too.
            if (now_secs - static_cast<std::int64_t>(git_commit_time(c.get())) > kScrubMaxAgeSeconds) {
                w.refusal = std::string(kOlderThanADay);
                return w;
            }
            w.run.push_back(std::move(c));
            appended = true;
        } else if (beyond || !w.run.empty()) {
            // Commits below the run stay as they are, so they are not stored and do not count
            // towards the limit.
            beyond = true;
        } else {
            w.newer.push_back(std::move(c));
            appended = true;
        }
        // Newer and run versions count together, because both get new ids. Exactly the limit is
        // still accepted.
        if (appended && w.newer.size() + w.run.size() > kScrubVersionLimit) {
            w.refusal = too_many_versions_reason();
            return w;
        }
        c = std::move(parent);
    }
    return w;
}

struct Rewrite {
    git_oid new_head{};
    std::size_t commits = 0;
    std::vector<git_oid> replaced;  // commits, then trees, then blobs, as listed
};

// Builds the new chain oldest first, as each commit needs its new parent's id. With newer E, run D
// and C, and base B, the order is C, D, E: C' goes on B, D' on C', and E' on D'. The run must not
// be empty. Only new objects are written; no reference moves.
std::expected<Rewrite, GitError> rewrite_chain(git_repository* repo, const Walked& w, const std::string& path,
                                               const Values& values) {
    const std::vector<std::string> segments = split_path(path);
    Commit base = first_parent(w.run.back().get());
    std::optional<git_oid> new_parent;
    // Stays empty when the run reaches the root commit; the first rewritten commit then becomes
    // the new root.
    if (base) new_parent = *git_commit_id(base.get());

    std::vector<const ::git_commit*> order;
    for (auto it = w.run.rbegin(); it != w.run.rend(); ++it) order.push_back(it->get());
    for (auto it = w.newer.rbegin(); it != w.newer.rend(); ++it) order.push_back(it->get());
    IdSet run_ids;
    for (const auto& c : w.run) run_ids.insert(key_of(*git_commit_id(c.get())));

    Rewrite out;
    std::vector<git_oid> commits, trees, blobs;
    for (const ::git_commit* c : order) {
        git_tree* raw_tree = nullptr;
        if (git_commit_tree(&raw_tree, c) != 0) return std::unexpected(last_git_error());
        Tree tree{raw_tree};
        // Commits above the run keep their tree and change only in parent and, where a value
        // occurs, in message.
        git_oid tree_id = *git_tree_id(tree.get());
        if (run_ids.contains(key_of(*git_commit_id(c)))) {
            std::string text = replace_values(read_blob_at_commit(repo, c, path).value_or(""), values);
            if (auto old = blob_id_at(c, path)) blobs.push_back(*old);
            git_oid blob;
            const int rc = git_blob_create_from_buffer(&blob, repo, text.data(), text.size());
            // Wiped before the result is looked at, so the text is cleared on the failing path as
            // well.
            base::secure_zero(text.data(), text.size());
            if (rc != 0) return std::unexpected(last_git_error());
            auto replaced_tree = replace_tree_path(repo, tree.get(), segments, blob, trees);
            NUVREL_CHECK(replaced_tree);
            tree_id = *replaced_tree;
        }
        git_tree* raw_new_tree = nullptr;
        if (git_tree_lookup(&raw_new_tree, repo, &tree_id) != 0) return std::unexpected(last_git_error());
        Tree new_tree{raw_new_tree};
        // Titles reach the messages, so the values go there too.
        const std::string message = replace_values(text_message(c), values);
        Commit parent;
        if (new_parent) {
            auto p = lookup_commit(repo, *new_parent);
            NUVREL_CHECK(p);
            parent = std::move(*p);
        }
        const ::git_commit* parents[1] = {parent.get()};
        git_oid made;
        // The null reference name keeps every branch where it is, and the null encoding stands for
        // UTF-8, which text_message ensures. Author and committer are taken over with their times,
        // so the versions keep their dates.
        if (git_commit_create(&made, repo, nullptr, git_commit_author(c), git_commit_committer(c), nullptr,
                              message.c_str(), new_tree.get(), parent ? 1 : 0, parents) != 0)
            return std::unexpected(last_git_error());
        commits.push_back(*git_commit_id(c));
        new_parent = made;
        ++out.commits;
    }
    // Without a commit made, `new_parent` would be the base or empty, and the line below would
    // name the wrong head or read an empty optional.
    if (out.commits == 0) return std::unexpected(GitError::message("nothing was rewritten"));
    out.new_head = *new_parent;
    out.replaced = std::move(commits);
    out.replaced.insert(out.replaced.end(), trees.begin(), trees.end());
    out.replaced.insert(out.replaced.end(), blobs.begin(), blobs.end());
    return out;
}

// The new chain before anything points at it.
std::expected<void, GitError> check_chain(git_repository* repo, const Rewrite& rw, const std::optional<git_oid>& base,
                                          const ::git_commit* old_head, const std::string& path, const Values& values) {
    auto head = lookup_commit(repo, rw.new_head);
    NUVREL_CHECK(head);
    std::size_t count = 0;
    Commit c = std::move(*head);
    while (c) {
        // The base and everything older are unchanged, so counting stops there. In the example of
        // C, D and E on B, three commits are counted before B is met. Without a base the count
        // itself ends the walk.
        if (base && git_oid_equal(git_commit_id(c.get()), &*base)) break;
        if (!base && count == rw.commits) break;
        const auto text = read_blob_at_commit(repo, c.get(), path);
        if ((text && holds_value(*text, values)) || holds_value(text_message(c.get()), values))
            return std::unexpected(
                GitError::message("the rewritten history still holds the value; nothing was changed"));
        ++count;
        c = first_parent(c.get());
    }
    if (count != rw.commits)
        return std::unexpected(GitError::message("the rewritten history has the wrong length; nothing was changed"));
    auto new_head = lookup_commit(repo, rw.new_head);
    NUVREL_CHECK(new_head);
    // The same replacement applied to the old head gives the expected text. If the head was
    // already clean this is its text unchanged, and a page missing from both heads compares as two
    // empty texts.
    const std::string want = replace_values(read_blob_at_commit(repo, old_head, path).value_or(""), values);
    if (read_blob_at_commit(repo, new_head->get(), path).value_or("") != want)
        return std::unexpected(GitError::message("the newest rewritten version does not match; nothing was changed"));
    return {};
}

// A refusal is a normal result and not an error. It is given only before the backup is made, so
// the repository is untouched.
ScrubResult left(std::string reason) {
    return ScrubResult{ScrubResult::Kind::LeftInHistory, 0, 0, std::move(reason)};
}

// Everything after the backup copy exists: the rewrite, the branch move and the deletions.
std::expected<ScrubResult, GitError> rewrite_and_prune(git_repository* repo, const fs::path& vault, const Walked& w,
                                                       const std::string& branch, const ::git_commit* old_head,
                                                       const std::string& path, const Values& values) {
    // Up to the branch move only unreferenced new objects are added. Any error from here on makes
    // scrub_locked put the backup back.
    auto rw = rewrite_chain(repo, w, path, values);
    NUVREL_CHECK(rw);
    std::optional<git_oid> base;
    if (Commit b = first_parent(w.run.back().get())) base = *git_commit_id(b.get());
    NUVREL_CHECK(check_chain(repo, *rw, base, old_head, path, values));

    git_reference* raw_branch = nullptr;
    if (git_reference_lookup(&raw_branch, repo, branch.c_str()) != 0) return std::unexpected(last_git_error());
    Reference branch_ref{raw_branch};
    git_reference* raw_moved = nullptr;
    // Moving the branch can itself log the old id, so both logs are deleted after the move and not
    // before it.
    if (git_reference_set_target(&raw_moved, branch_ref.get(), &rw->new_head, "history scrub") != 0)
        return std::unexpected(last_git_error());
    git_reference_free(raw_moved);
    (void)git_reflog_delete(repo, branch.c_str());
    (void)git_reflog_delete(repo, "HEAD");

    // The index must not hold on to a replaced version.
    auto head = lookup_commit(repo, rw->new_head);
    NUVREL_CHECK(head);
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, head->get()) != 0) return std::unexpected(last_git_error());
    Tree head_tree{raw_tree};
    NUVREL_TRY(index, repo_index(repo));
    // The index is replaced as a whole by the new head's tree, so earlier staging is lost; the
    // page files on disk are not touched.
    if (git_index_read_tree(index.get(), head_tree.get()) != 0 || git_index_write(index.get()) != 0)
        return std::unexpected(last_git_error());

    auto keep = objects_to_keep(repo, index.get());
    NUVREL_CHECK(keep);
    const fs::path objects_dir = fs::path(git_repository_path(repo)) / "objects";
    std::vector<git_oid> doomed;
    // Drops duplicates, since several commits may share a tree or a blob. It also keeps the ids
    // that `keep` protects, so the final count covers them as well.
    IdSet listed;
    for (const auto& id : rw->replaced)
        if (listed.insert(key_of(id)).second && !keep->contains(key_of(id))) doomed.push_back(id);
    // The result is ignored, because an object that was not loose is found by the pack check that
    // follows.
    for (const auto& id : doomed) (void)remove_loose_object(objects_dir, id);

    // A fresh view of the folder: the open one remembers objects it has read.
    {
        auto fresh = open_vault_repo(vault);
        NUVREL_CHECK(fresh);
        git_odb* raw_odb = nullptr;
        if (git_repository_odb(&raw_odb, fresh->get()) != 0) return std::unexpected(last_git_error());
        Odb odb{raw_odb};
        bool packed = false;
        // An object that still exists after its loose file was removed must be in a pack. Packs
        // cannot lose single objects, so they are rewritten as a whole, and only when needed.
        for (const auto& id : doomed) packed = packed || git_odb_exists(odb.get(), &id);
        if (packed) NUVREL_CHECK(repack(fresh->get(), *keep, objects_dir));
    }
    if (!doomed.empty()) drop_commit_graphs(objects_dir);

    // Nothing kept may be missing; what is left of the replaced objects is counted.
    auto fresh = open_vault_repo(vault);
    NUVREL_CHECK(fresh);
    git_odb* raw_fresh_odb = nullptr;
    if (git_repository_odb(&raw_fresh_odb, fresh->get()) != 0) return std::unexpected(last_git_error());
    Odb fresh_odb{raw_fresh_odb};
    for (const auto& k : *keep) {
        const git_oid id = oid_of(k);
        if (!git_odb_exists(fresh_odb.get(), &id))
            return std::unexpected(
                GitError::message("the rewritten repository is missing objects; the old history was kept"));
    }
    git_oid now_head;
    if (git_reference_name_to_id(&now_head, fresh->get(), "HEAD") != 0 || !git_oid_equal(&now_head, &rw->new_head))
        return std::unexpected(GitError::message("the branch did not move; the old history was kept"));
    std::size_t remaining = 0;
    // A replaced object can remain legitimately, for example an old blob that another kept file
    // shares; the caller is told the number and gets no error.
    for (const auto& k : listed) {
        const git_oid id = oid_of(k);
        if (git_odb_exists(fresh_odb.get(), &id)) ++remaining;
    }
    return ScrubResult{ScrubResult::Kind::Rewrote, rw->commits, remaining, {}};
}

// Up to the checks and the rewrite; `backed_up` tells whether ".git.old" holds the repository
// as it was (then the caller deletes it or puts it back).
std::expected<ScrubResult, GitError> scrub_repository(const fs::path& vault, const std::string& path,
                                                      const Values& values, GitState& state, bool& backed_up) {
    auto repo = open_vault_repo(vault);
    NUVREL_CHECK(repo);
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo->get()) != 0) return std::unexpected(last_git_error());
    Reference head_ref{raw_head};
    const std::string branch = git_reference_name(head_ref.get());
    // On a detached HEAD the resolved reference is named "HEAD" and fails this test. A branch
    // without a commit has already failed as an error above.
    if (!branch.starts_with("refs/heads/")) return left(std::string(kNotOnBranch));
    git_object* peeled = nullptr;
    if (git_reference_peel(&peeled, head_ref.get(), GIT_OBJECT_COMMIT) != 0) return std::unexpected(last_git_error());
    // Peeling hands over an owned object, and asking for a commit makes the cast valid.
    Commit head{reinterpret_cast<::git_commit*>(peeled)};
    const std::int64_t now_secs =
        std::chrono::duration_cast<std::chrono::seconds>(state.clock().now().time_since_epoch()).count();

    auto walked = walk_first_parents(repo->get(), head.get(), path, values, now_secs);
    NUVREL_CHECK(walked);
    if (walked->refusal) return left(*walked->refusal);
    // No version holds a value, so the default result is returned with nothing changed.
    if (walked->run.empty()) return ScrubResult{};

    // The next commit would bring the value back.
    if (auto file = pages::resolve_vault_relative_path(vault, path)) {
        if (auto disk = base::read_file(*file); disk) {
            const bool still = holds_value(*disk, values);
            base::secure_zero(disk->data(), disk->size());
            if (still) return left(std::string(kStillInPage));
        }
    }
    // What another reference reaches cannot be deleted, so the value would stay.
    IdSet run_ids;
    for (const auto& c : walked->run) run_ids.insert(key_of(*git_commit_id(c.get())));
    auto others = reference_roots(repo->get(), branch);
    NUVREL_CHECK(others);
    auto reached = roots_reach_value(repo->get(), *others, run_ids, path, values);
    NUVREL_CHECK(reached);
    if (*reached) return left(std::string(kOtherReference));

    const fs::path old_dir = vault / kOldGitDir;
    if (path_exists(old_dir)) NUVREL_CHECK_MAP(remove_tree(old_dir), GitError::message);
    if (auto r = copy_repository(vault / kGitDir, old_dir); !r) {
        (void)remove_tree(old_dir);
        return std::unexpected(GitError::message(r.error()));
    }
    // Set only after the copy is complete. Before this point a failure leaves the repository as it
    // was, and restoring from a partial copy would damage it.
    backed_up = true;
    return rewrite_and_prune(repo->get(), vault, *walked, branch, head.get(), path, values);
}

std::expected<ScrubResult, GitError> scrub_locked(const fs::path& vault, std::string_view path, const Values& values,
                                                  GitState& state) {
    if (values.empty()) return ScrubResult{};
    bool backed_up = false;
    std::expected<ScrubResult, GitError> done;
    try {
        // The flag is passed by reference so that it keeps its value when an exception is thrown
        // half-way, and the restore below still happens.
        done = scrub_repository(vault, std::string(path), values, state, backed_up);
    } catch (const std::exception& e) {
        done = std::unexpected(GitError::message(e.what()));
    }
    if (!backed_up) return done;
    // Needed on success and failure alike: the files under the repository folder have changed, and
    // a failure is about to replace them again.
    state.forget_open_repository();
    if (!done) {
        // If putting back fails too, that is only logged; the caller gets the error that stopped
        // the scrub, and the copy is not deleted here.
        if (auto back = put_back_old_repository(vault); !back)
            base::log::warn(kCommandsTarget, "[git] could not put the history back after a failed scrub: {}",
                            back.error());
        return done;
    }
    // The old copy still holds the value.
    NUVREL_CHECK_MAP(remove_tree(vault / kOldGitDir), GitError::message);
    // Reached only when the copy is gone. If it cannot be removed, the caller gets an error
    // although the rewritten history stays in place.
    return done;
}

}  // namespace

std::string too_many_versions_reason() {
    return fmt::format("the value is in more than {} recent versions", kScrubVersionLimit);
}

// Answers the first broken limit as text, or nothing when all values fit. The size is in bytes,
// and a value is named by its zero-based position so that its content never enters the message.
// git_scrub_page_history does not repeat this check.
std::optional<std::string> check_scrub_values(std::span<const base::SecretString> values) {
    if (values.size() > kScrubMaxValues)
        return fmt::format("at most {} values are accepted, got {}", kScrubMaxValues, values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i].size() > kScrubMaxValueBytes)
            return fmt::format("value {} is longer than {} bytes", i, kScrubMaxValueBytes);
    return std::nullopt;
}

std::expected<ScrubResult, GitError> git_scrub_page_history(const fs::path& vault, std::string_view path,
                                                            std::span<const base::SecretString> values,
                                                            GitState& state) {
    try {
        // Pending changes are flushed before the lock is taken, and a failed flush ends the scrub
        // before it starts.
        NUVREL_CHECK(flush_git_batch(state));
        // Held until the function returns, so the backup, the rewrite and a possible restore all
        // happen under the one lock.
        auto lock = state.lock_commits();
        // A detached HEAD alone has the scrub's own answer: nothing is rewritten off a branch.
        if (auto owner = owner_git_at_work(vault); owner && owner->name != "detached HEAD")
            return std::unexpected(GitError::owner_git(std::move(owner->message)));
        // These are views into the caller's secrets, not copies, so `values` must stay alive for
        // the whole call.
        Values taking_part;
        // Short values are left out silently, as they would match ordinary text. Characters are
        // counted, not bytes: "éé" counts as 2 although it takes 4 bytes. If none is left,
        // scrub_locked returns the default result.
        for (const auto& v : values)
            if (base::utf8::char_count(v.view()) >= kScrubMinValueChars) taking_part.push_back(v.view());
        return scrub_locked(vault, path, taking_part, state);
    } catch (const std::exception& e) {
        return std::unexpected(GitError::message(e.what()));
    }
}

}  // namespace nuvrel::history
