/*
 * Applies a bundle of incoming commits to a vault's repository and renders the outcome as JSON.
 * apply_bundle takes the commit lock, stores the pack, checks the incoming tree and passes the tip
 * to advance_to_incoming, which fills an unborn history, fast-forwards or merges. Those three
 * routes end in checkout_then_move, which writes the work tree first and moves the branch last, so
 * a refusal leaves the branch where it was. Conflicts the merge cannot settle go to the newest
 * edit, and each choice is recorded as a trailer in the merge message, from which a device that
 * later fast-forwards over the merge learns what was decided.
 */
#include "sync/apply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/expected.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "history/git_state.hpp"
#include "history/owner_git.hpp"
#include "history/work_tree_files.hpp"
#include "pages/meta_reader.hpp"
#include "pages/page.hpp"
#include "sync/bundle.hpp"
#include "sync/fresh_checkout.hpp"
#include "sync/git_handles.hpp"
#include "sync/log_targets.hpp"

namespace nuvrel::sync {

using namespace detail;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPrivateDir = ".securenotes";
// The text before the first line break also serves as the reflog summary in merge_histories.
constexpr std::string_view kCleanMergeMessage = "Merge sync: both histories kept, no page had to be chosen\n\n";
constexpr std::string_view kTrailerKey = "Nuvrel-Resolved:";

// What advancing to the incoming tip came to.
struct Advance {
    // Advanced also covers a tip that was already in the local history, where nothing moved.
    // Merged means that a merge commit was made here, with or without conflicts.
    enum class Kind { Advanced, Refused, Merged } kind = Kind::Advanced;
    std::vector<std::string> paths;             // Refused
    std::vector<ResolvedConflict> resolutions;  // Merged
};

// An unborn HEAD or a failed walk counts as 0. apply_bundle takes the count before and after, and
// the difference becomes commits_applied.
std::uint64_t count_head_commits(git_repository* repo) {
    git_revwalk* raw = nullptr;
    if (git_revwalk_new(&raw, repo) != 0) return 0;
    Revwalk walk{raw};
    if (git_revwalk_push_head(walk.get()) != 0) return 0;
    std::uint64_t n = 0;
    git_oid id{};
    while (git_revwalk_next(&id, walk.get()) == 0) ++n;
    return n;
}

// Matches the folder itself and what lies below it; the slash in the prefix keeps a sibling such
// as .securenotes2 out.
bool is_private_path(std::string_view path) {
    return path == kPrivateDir || path.starts_with(".securenotes/");
}

// Lists tracked files with staged or unstaged changes. Untracked files are not reported here: only
// those standing where the target puts a file matter, and the checkout finds them itself.
std::expected<std::vector<std::string>, SyncError> list_uncommitted_paths(git_repository* repo) {
    git_status_options opts;
    git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION);
    opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    opts.flags = 0;  // untracked, ignored and unchanged entries left out
    git_status_list* raw = nullptr;
    if (git_status_list_new(&raw, repo, &opts) != 0) return std::unexpected(last_git_error());
    StatusList list{raw};
    // The mask takes bits 0 to 4 for the index and 8 to 11 for the work tree. Bit 7, a new file in
    // the work tree, is outside it, so an untracked file does not count.
    constexpr unsigned kCounted = 0x0F1F;  // index new/modified/deleted/renamed/type change, work tree changes
    std::vector<std::string> paths;
    const std::size_t n = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < n; ++i) {
        const git_status_entry* e = git_status_byindex(list.get(), i);
        if (e == nullptr || (static_cast<unsigned>(e->status) & kCounted) == 0) continue;
        // A file changed both in the index and in the work tree is one entry with two deltas; the
        // staged one names it where there is one.
        const git_diff_delta* d = e->head_to_index ? e->head_to_index : e->index_to_workdir;
        const char* path = d ? d->old_file.path : nullptr;
        // Changes in the private folder must not hold up an apply. The checkout keeps the local
        // folder even when the branch moves to a commit with another one, so the index can go on
        // differing from HEAD there.
        if (path == nullptr || !base::utf8::is_valid(path) || is_private_path(path)) continue;
        paths.emplace_back(path);
    }
    return paths;
}

// This lookup and the two below hand the raw object to an owning handle at once, so callers can
// return early without freeing anything.
std::expected<Tree, SyncError> lookup_tree(git_repository* repo, const git_oid& id) {
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, repo, &id) != 0) return std::unexpected(last_git_error());
    return Tree{raw};
}

std::expected<Tree, SyncError> commit_tree(const git_commit* c) {
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, c) != 0) return std::unexpected(last_git_error());
    return Tree{raw};
}

std::expected<Commit, SyncError> lookup_commit(git_repository* repo, const git_oid& id) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, &id) != 0) return std::unexpected(last_git_error());
    return Commit{raw};
}

// The tree to check out: `target` with its private folder replaced by the baseline's, so the
// checkout never writes, creates or removes anything under it.
std::expected<Tree, SyncError> target_keeping_private(git_repository* repo, const git_tree* target,
                                                      const git_tree* baseline) {
    const git_tree_entry* incoming = git_tree_entry_byname(target, kPrivateDir);
    const git_tree_entry* local = baseline ? git_tree_entry_byname(baseline, kPrivateDir) : nullptr;
    // The mode is compared as well as the id, since a tree entry is only the same when both agree.
    const bool same = incoming && local && git_oid_equal(git_tree_entry_id(incoming), git_tree_entry_id(local)) &&
                      git_tree_entry_filemode(incoming) == git_tree_entry_filemode(local);
    // With no folder on either side, or the same one on both, the target already serves and no new
    // tree object is written.
    if ((!incoming && !local) || same) return lookup_tree(repo, *git_tree_id(target));
    git_treebuilder* raw = nullptr;
    if (git_treebuilder_new(&raw, repo, target) != 0) return std::unexpected(last_git_error());
    TreeBuilder tb{raw};
    // The builder starts as a copy of the target's entries. Removing a name that is not there is
    // an error in libgit2, hence the test for `incoming`.
    if (incoming && git_treebuilder_remove(tb.get(), kPrivateDir) != 0) return std::unexpected(last_git_error());
    // With the baseline's own entry put back, the checkout sees no difference under the folder.
    // Where the baseline has none, the incoming folder is simply left out of the tree.
    if (local && git_treebuilder_insert(nullptr, tb.get(), kPrivateDir, git_tree_entry_id(local),
                                        git_tree_entry_filemode(local)) != 0)
        return std::unexpected(last_git_error());
    git_oid id{};
    if (git_treebuilder_write(&id, tb.get()) != 0) return std::unexpected(last_git_error());
    return lookup_tree(repo, id);
}

// Called by libgit2 for each conflict of a checkout, with the caller's vector as payload.
// Returning 0 lets it go on, so the caller gets the full list of paths and not just the first.
int note_conflict(git_checkout_notify_t why, const char* path, const git_diff_file*, const git_diff_file*,
                  const git_diff_file*, void* payload) {
    if (why == GIT_CHECKOUT_NOTIFY_CONFLICT && path != nullptr)
        static_cast<std::vector<std::string>*>(payload)->push_back(base::utf8::lossy(path));
    return 0;
}

// Moves `name` from `expected` to `to`; refuses when it moved meanwhile.
std::expected<void, SyncError> move_ref(git_repository* repo, const char* name, const git_oid& to,
                                        const git_oid& expected, const std::string& reflog) {
    git_reference* raw = nullptr;
    // The 1 allows an existing reference to be overwritten, and `expected` limits that to the
    // value the checkout was prepared against. A commit made meanwhile therefore gives an error
    // instead of being dropped from the branch.
    if (git_reference_create_matching(&raw, repo, name, &to, 1, &expected, reflog.c_str()) != 0)
        return std::unexpected(last_git_error());
    git_reference_free(raw);
    return {};
}

// Where the branch goes once its tree is checked out.
struct RefMove {
    std::string ref;  // full name
    // Not always the commit whose tree is checked out exactly: its private folder may differ from
    // the one kept in the work tree.
    git_oid to{};
    std::optional<git_oid> from;  // none: an unborn history, whose HEAD is then set to `ref`
    std::string reflog;
};

// The library's checkout of `tree` against `baseline`, or only its look at the work tree
// (`dry_run`): the paths in the way, or none.
std::expected<std::vector<std::string>, SyncError> library_checkout_tree(git_repository* repo, const git_tree* tree,
                                                                         const git_tree* baseline, bool dry_run) {
    std::vector<std::string> conflicts;
    git_checkout_options opts;
    git_checkout_options_init(&opts, GIT_CHECKOUT_OPTIONS_VERSION);
    // The safe strategy gives up on a conflict rather than overwrite the owner's changes; a dry
    // run goes through the same comparison and writes no file.
    opts.checkout_strategy = GIT_CHECKOUT_SAFE | (dry_run ? GIT_CHECKOUT_DRY_RUN : 0);
    // The options field is a plain pointer, so the const has to be cast away; the tree serves only
    // for comparison.
    opts.baseline = const_cast<git_tree*>(baseline);
    opts.notify_flags = GIT_CHECKOUT_NOTIFY_CONFLICT;
    opts.notify_cb = note_conflict;
    opts.notify_payload = &conflicts;
    const int rc = git_checkout_tree(repo, reinterpret_cast<const git_object*>(tree), &opts);
    if (rc == GIT_ECONFLICT) {
        // Callers take an empty list as success, so a conflict reported without any path must
        // still put something in it.
        if (conflicts.empty()) conflicts.push_back(last_error_text());
        return conflicts;
    }
    if (rc != 0) return std::unexpected(last_git_error());
    return std::vector<std::string>{};
}

// Lets failures from the history module pass through NUVREL_CHECK_MAP as sync errors, keeping
// their text.
SyncError from_history(const history::GitError& e) {
    return SyncError::git(e.text);
}

// Checks `target` out over the work tree as it stands against `baseline` (none: an unborn
// history), then moves the reference. A tracked file that differs from the baseline where the
// target changes it, or an untracked one where the target puts a file, stops the checkout
// before anything is written: those paths are returned. Nothing under the private folder is
// touched. Files are written whole (history/work_tree_files.hpp), under a marker naming the
// checkout until the reference has moved and what it wrote is flushed (on another thread), so that
// one cut short is undone, now or, after a kill, as the vault next opens, and one a kill or a
// crash of the system caught after the move is finished then, over the owner's later edits;
// where only the library can write them, it does.
// Into an unborn history the files are written without the library's look at the work tree
// where nothing stands in their way, unless `library_checkout` asks for the library's checkout.
std::expected<std::vector<std::string>, SyncError> checkout_then_move(git_repository* repo, const git_tree* target,
                                                                      const git_tree* baseline, const RefMove& move,
                                                                      bool library_checkout = false) {
    // A bare repository has no work tree path, and the string built from that path below needs
    // one, so this check comes first.
    if (git_repository_is_bare(repo)) return std::unexpected(SyncError::other("repository has no working tree"));
    auto tree = target_keeping_private(repo, target, baseline);
    NUVREL_CHECK(tree);
    const std::string vault = git_repository_workdir(repo);
    history::CheckoutMarker marker;
    marker.from = move.from;
    // The marker names the tree really checked out, which is not the tree of `to` when the private
    // folder was swapped. A repair working from the commit's own tree would touch that folder.
    marker.tree = *git_tree_id(tree->get());
    marker.to = move.to;
    marker.ref = move.ref;
    // Has to be looked up before the checkout, which creates an index where there was none.
    marker.index_absent = !fs::exists(fs::path(git_repository_path(repo)) / "index");
    // The marker goes down before the first file is written; a process killed in between would
    // otherwise leave changed files with no record of what they came from.
    NUVREL_CHECK_MAP(history::write_checkout_marker(repo, marker), from_history);
    // From here an early return takes back what was written, unless it was disarmed first. That
    // happens in two places: in drop_marker, when no file was touched, and once the reference has
    // moved.
    struct Undo {
        std::string vault;
        bool armed = true;
        ~Undo() {
            if (armed) history::undo_interrupted_checkout(vault);
        }
    } undo{vault};
    // Nothing was written: there is nothing to undo.
    auto drop_marker = [&] {
        history::remove_checkout_marker(repo);
        undo.armed = false;
    };

    // What the checkout writes, flushed once the branch has moved.
    history::CheckoutWrites writes;
    // The library does not report which files it wrote, so for its checkouts the paths that differ
    // between the two trees are collected as the ones to flush.
    const auto library_writes = [&] { return history::add_paths_between(repo, baseline, tree->get(), writes); };
    bool written = false;
    if (baseline == nullptr && !library_checkout) {
        // A false result means that these files could not be written this way, and control goes on
        // to the library's look at the work tree below. An error returns with the undo still
        // armed.
        auto fresh = checkout_into_unborn(repo, tree->get(), writes);
        NUVREL_CHECK(fresh);
        written = *fresh;
    }
    // Collected before the library's real checkout, so that a failure to list the paths comes
    // before that checkout has written anything.
    if (!written && library_checkout) NUVREL_CHECK_MAP(library_writes(), from_history);
    if (!written) {
        // One call with two uses: a dry run by default, the real checkout when `library_checkout`
        // is set. Only in the second case are the files in place afterwards, and the block that
        // writes them below is skipped.
        auto conflicts = library_checkout_tree(repo, tree->get(), baseline, !library_checkout);
        // A dry run that failed wrote nothing, so there is nothing to undo. A real checkout that
        // failed may have written some files, and the undo stays armed for it.
        if (!conflicts && !library_checkout) drop_marker();
        NUVREL_CHECK(conflicts);
        if (!conflicts->empty()) {
            // Conflicts are found before any file is written, in a dry run and in a real checkout
            // alike, so the marker can simply go.
            drop_marker();
            return conflicts;
        }
    }
    if (!written && !library_checkout) {
        // An empty result means that only the library can write this change; a filled one carries
        // the list of written files needed for the flush.
        auto change = history::write_tree_change(repo, baseline, tree->get());
        NUVREL_CHECK_MAP(change, from_history);
        if (*change) {
            // The index has to follow the files before the branch moves. If it kept the old
            // entries, the new files would show up as uncommitted changes and the next apply would
            // be refused.
            NUVREL_CHECK_MAP(history::write_index_of_change(repo, **change), from_history);
            writes = std::move((*change)->writes);
        } else {
            NUVREL_CHECK_MAP(library_writes(), from_history);
            // The dry run has already passed, but a file may have changed since, so the result is
            // checked again. This return leaves the undo armed, unlike the one after the dry run.
            auto conflicts = library_checkout_tree(repo, tree->get(), baseline, false);
            NUVREL_CHECK(conflicts);
            if (!conflicts->empty()) return conflicts;
        }
    }

    if (move.from) {
        // If the branch is no longer at `from`, this fails and the undo puts the files back, so
        // the work tree does not end up ahead of its branch.
        NUVREL_CHECK(move_ref(repo, move.ref.c_str(), move.to, *move.from, move.reflog));
    } else {
        git_reference* raw = nullptr;
        if (git_reference_create(&raw, repo, move.ref.c_str(), &move.to, 1, move.reflog.c_str()) != 0)
            return std::unexpected(last_git_error());
        git_reference_free(raw);
        // HEAD is pointed at the branch only once the branch exists. Until then the history still
        // counts as unborn.
        if (git_repository_set_head(repo, move.ref.c_str()) != 0) return std::unexpected(last_git_error());
    }
    // The branch now names the new commit, so undoing the files from here on would leave them
    // behind it. This comes before the flush takes over the marker.
    undo.armed = false;
    // The marker outlives this call and goes only after the flush, because a crash before that
    // could still lose file contents the branch already relies on.
    history::flush_then_remove_checkout_marker(repo, std::move(writes), move.ref);
    return std::vector<std::string>{};
}

// One side of a conflict, copied out of the merge index.
struct Side {
    // False when this side has no such file, which in a conflict means that it deleted the file or
    // never had it.
    bool present = false;
    git_index_entry entry{};
    std::string path;

    static Side of(const git_index_entry* e) {
        Side s;
        if (e == nullptr) return s;
        s.present = true;
        s.entry = *e;
        s.path = e->path ? e->path : "";
        // The path pointer belongs to the merge index, whose conflict entries are removed during
        // the resolution. The text is kept in `path`, and the pointer is set again from there when
        // the entry is added back.
        s.entry.path = nullptr;
        return s;
    }
};

struct ConflictSides {
    Side ancestor, local, incoming;
};

// Finds out when one side last edited the page. Only Markdown files that can be read supply
// content; other files and deleted ones go in without it, with the time of that side's commit.
pages::PageStamp side_stamp(git_repository* repo, const std::string& path, const Side& side, const git_commit* c) {
    std::optional<std::string_view> content;
    // Declared outside the block because `content` is a view into the blob's memory and is still
    // read in the return statement.
    Blob blob;
    if (side.present && path.ends_with(".md")) {
        git_blob* raw = nullptr;
        if (git_blob_lookup(&raw, repo, &side.entry.id) == 0) {
            blob.reset(raw);
            content = std::string_view(static_cast<const char*>(git_blob_rawcontent(raw)),
                                       static_cast<std::size_t>(git_blob_rawsize(raw)));
        }
    }
    return pages::read_page_meta_from_content(path, content, git_commit_time(c));
}

struct Resolution {
    ResolvedConflict record;
    // Points into the ConflictSides passed to resolve_by_newest_edit, so it is valid only as long
    // as the caller keeps those.
    const Side* keep = nullptr;  // none: the kept side deleted the path
};

// Picks one side whole; no lines are mixed. Both outcomes are recorded, so that the losing edit
// can be reported with its time.
Resolution resolve_by_newest_edit(git_repository* repo, const std::string& path, const ConflictSides& sides,
                                  const git_commit* local_commit, const git_commit* incoming_commit) {
    const auto mine = side_stamp(repo, path, sides.local, local_commit);
    const auto theirs = side_stamp(repo, path, sides.incoming, incoming_commit);
    // With local at 200 and incoming at 150 the local page is kept and mine_lost is false; with
    // both at 200 the incoming page is kept and mine_lost is true.
    const bool keep_local = mine.updated_at > theirs.updated_at;  // a tie goes to the incoming side
    const auto& kept = keep_local ? mine : theirs;
    const auto& lost = keep_local ? theirs : mine;
    const Side& kept_side = keep_local ? sides.local : sides.incoming;
    Resolution r;
    r.record.path = base::utf8::lossy(path);
    // A deleted page has no content to take a title from, so when the deletion wins, the title of
    // the losing side tells the owner which page it was.
    r.record.title = kept_side.present ? kept.title : lost.title;
    r.record.kept_updated_at = kept.updated_at_text;
    r.record.lost_updated_at = lost.updated_at_text;
    r.record.mine_lost = !keep_local;
    // Without an entry to keep, the caller adds nothing back to the index, and the page is absent
    // from the merged tree.
    r.keep = kept_side.present ? &kept_side : nullptr;
    return r;
}

// Builds the merge entirely in the object database, then checks it out. Until checkout_then_move
// succeeds, the new commit is not named by any reference, so a refused merge changes nothing on
// the branch.
std::expected<Advance, SyncError> merge_histories(git_repository* repo, const git_oid& tip, const base::Clock& clock) {
    git_reference* head_raw = nullptr;
    if (git_repository_head(&head_raw, repo) != 0) return std::unexpected(last_git_error());
    Reference head{head_raw};
    const char* head_name = git_reference_name(head.get());
    if (head_name == nullptr || !base::utf8::is_valid(head_name))
        return std::unexpected(SyncError::git("HEAD's reference name is not valid UTF-8"));
    git_object* peeled = nullptr;
    if (git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT) != 0) return std::unexpected(last_git_error());
    // The cast holds because the peel asked for a commit and would have failed on anything else.
    Commit local{reinterpret_cast<git_commit*>(peeled)};
    const git_oid local_id = *git_commit_id(local.get());
    auto incoming = lookup_commit(repo, tip);
    NUVREL_CHECK(incoming);
    git_oid base_id{};
    // Histories without a common commit were already refused in advance_to_incoming, which calls
    // this function.
    if (git_merge_base(&base_id, repo, &local_id, &tip) != 0) return std::unexpected(last_git_error());
    auto base = lookup_commit(repo, base_id);
    NUVREL_CHECK(base);
    auto base_tree = commit_tree(base->get());
    auto local_tree = commit_tree(local.get());
    auto incoming_tree = commit_tree(incoming->get());
    NUVREL_CHECK(base_tree);
    NUVREL_CHECK(local_tree);
    NUVREL_CHECK(incoming_tree);

    git_merge_options mopts;
    git_merge_options_init(&mopts, GIT_MERGE_OPTIONS_VERSION);
    git_index* idx_raw = nullptr;
    // Merges into an index in memory; the repository's own index stays as it is. Edits to separate
    // parts of one file are combined here, and only what still conflicts goes on to the choice by
    // newest edit.
    if (git_merge_trees(&idx_raw, repo, base_tree->get(), local_tree->get(), incoming_tree->get(), &mopts) != 0)
        return std::unexpected(last_git_error());
    Index index{idx_raw};

    std::vector<ResolvedConflict> records;
    if (git_index_has_conflicts(index.get())) {
        // The conflicts are copied out before any is resolved, since removing entries would change
        // the index under its own iterator. The inner block also ends the iterator before that
        // work starts.
        std::vector<ConflictSides> conflicts;
        {
            git_index_conflict_iterator* it_raw = nullptr;
            if (git_index_conflict_iterator_new(&it_raw, index.get()) != 0) return std::unexpected(last_git_error());
            ConflictIterator it{it_raw};
            const git_index_entry *a = nullptr, *o = nullptr, *t = nullptr;
            int rc = 0;
            while ((rc = git_index_conflict_next(&a, &o, &t, it.get())) == 0)
                conflicts.push_back(ConflictSides{Side::of(a), Side::of(o), Side::of(t)});
            // Running out of entries is the normal end. Another code means the list is incomplete,
            // and resolving only part of it would lose track of the rest.
            if (rc != GIT_ITEROVER) return std::unexpected(last_git_error());
        }
        for (const auto& c : conflicts) {
            // The path comes from the local side if it has the file, then from the incoming one,
            // and from the ancestor when both are without it.
            const Side* named = c.local.present ? &c.local : c.incoming.present ? &c.incoming : &c.ancestor;
            if (!named->present) return std::unexpected(SyncError::other("conflict without a path"));
            const std::string path = named->path;
            auto r = resolve_by_newest_edit(repo, path, c, local.get(), incoming->get());
            // Takes out all the conflict stages of the path. One left behind would make writing
            // the tree fail, since libgit2 refuses an index with conflicts.
            if (git_index_conflict_remove(index.get(), path.c_str()) != 0) return std::unexpected(last_git_error());
            if (r.keep) {
                // A copy, because its path and stage are changed here. The path text stays in the
                // Side, which outlives the call that adds the entry.
                git_index_entry e = r.keep->entry;
                e.path = r.keep->path.c_str();
                // The entry still has the stage of its side in the conflict; stage 0 marks it as
                // an ordinary, resolved file.
                GIT_INDEX_ENTRY_STAGE_SET(&e, 0);
                if (git_index_add(index.get(), &e) != 0) return std::unexpected(last_git_error());
            }
            records.push_back(std::move(r.record));
        }
    }

    git_oid tree_id{};
    // The merged index belongs to no repository, so the one to store the tree in has to be named.
    if (git_index_write_tree_to(&tree_id, index.get(), repo) != 0) return std::unexpected(last_git_error());
    auto merged_tree = lookup_tree(repo, tree_id);
    NUVREL_CHECK(merged_tree);
    auto sig = vault_signature(clock);
    NUVREL_CHECK(sig);
    const std::string message = build_merge_message(records);
    // The order matters: trailers say "local" for the first parent and "incoming" for the second,
    // and collect_arrived_resolutions reads them that way on other devices.
    const git_commit* parents[] = {local.get(), incoming->get()};
    git_oid merge_id{};
    // Written without moving any reference: the branch moves only once the checkout succeeded.
    if (git_commit_create(&merge_id, repo, nullptr, sig->get(), sig->get(), nullptr, message.c_str(),
                          merged_tree->get(), 2, parents) != 0)
        return std::unexpected(last_git_error());

    // Only the first line goes into the reflog, such as "Merge sync: 2 pages resolved by newest
    // edit"; the trailers stay in the commit.
    const std::string summary = message.substr(0, message.find('\n'));
    // Measured against the local tree, so the files written are those where the merge differs from
    // what this device already has.
    auto blocked = checkout_then_move(repo, merged_tree->get(), local_tree->get(),
                                      RefMove{head_name, merge_id, local_id, "commit (merge): " + summary});
    NUVREL_CHECK(blocked);
    if (!blocked->empty()) return Advance{Advance::Kind::Refused, std::move(*blocked), {}};
    return Advance{Advance::Kind::Merged, {}, std::move(records)};
}

// Goes from the cheapest answer to the costliest: unborn branch, unrelated histories, nothing new,
// uncommitted changes, fast-forward, and last a real merge. The first that fits returns.
std::expected<Advance, SyncError> advance_to_incoming(git_repository* repo, const git_oid& tip,
                                                      const base::Clock& clock, bool library_checkout) {
    auto tip_commit = lookup_commit(repo, tip);
    git_reference* head_raw = nullptr;
    const int rc = git_repository_head(&head_raw, repo);
    if (rc == GIT_EUNBORNBRANCH) {
        NUVREL_CHECK(tip_commit);
        auto tree = commit_tree(tip_commit->get());
        NUVREL_CHECK(tree);
        // With no baseline and no `from`, checkout_then_move treats this as a first fill and
        // points HEAD at the branch afterwards. This is the one route on which `library_checkout`
        // has an effect.
        auto blocked = checkout_then_move(repo, tree->get(), nullptr,
                                          RefMove{"refs/heads/main", tip, std::nullopt, "sync: init from bundle"},
                                          library_checkout);
        NUVREL_CHECK(blocked);
        if (!blocked->empty()) return Advance{Advance::Kind::Refused, std::move(*blocked), {}};
        return Advance{};
    }
    if (rc != 0) return std::unexpected(last_git_error());
    Reference head{head_raw};
    // Two histories without a common commit have nothing to merge from: refused before HEAD or
    // the work tree move.
    if (git_object* peeled = nullptr; git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT) == 0) {
        const git_oid local_id = *git_object_id(peeled);
        git_object_free(peeled);
        git_oid base_id{};
        // Only a definite "no common commit" is refused here. Equal ids skip the search.
        if (git_oid_cmp(&local_id, &tip) != 0 && git_merge_base(&base_id, repo, &local_id, &tip) == GIT_ENOTFOUND)
            return std::unexpected(SyncError::other(std::string(kUnrelatedHistory)));
    }

    git_annotated_commit* ann_raw = nullptr;
    if (git_annotated_commit_lookup(&ann_raw, repo, &tip) != 0) return std::unexpected(last_git_error());
    Annotated ann{ann_raw};
    const git_annotated_commit* heads[] = {ann.get()};
    git_merge_analysis_t analysis{};
    git_merge_preference_t preference{};
    if (git_merge_analysis(&analysis, &preference, repo, heads, 1) != 0) return std::unexpected(last_git_error());
    // Comes before the look for uncommitted changes, so that a bundle with nothing new is not
    // reported as blocked while the owner is editing.
    if (analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) return Advance{};

    auto dirty = list_uncommitted_paths(repo);
    NUVREL_CHECK(dirty);
    // Refuses on any tracked change outside the private folder, even in a file the incoming
    // commits leave alone. The checkout's own test would stop only for paths the target changes.
    if (!dirty->empty()) return Advance{Advance::Kind::Refused, std::move(*dirty), {}};

    if (analysis & GIT_MERGE_ANALYSIS_FASTFORWARD) {
        NUVREL_CHECK(tip_commit);
        git_object* peeled = nullptr;
        // Peeled again because the object from the check above was freed there.
        if (git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT) != 0) return std::unexpected(last_git_error());
        Commit local{reinterpret_cast<git_commit*>(peeled)};
        auto local_tree = commit_tree(local.get());
        auto tree = commit_tree(tip_commit->get());
        NUVREL_CHECK(local_tree);
        NUVREL_CHECK(tree);
        // The branch takes the incoming commit as it is, with no new commit made. Its old id goes
        // along as `from`, so a commit made meanwhile makes the move fail.
        auto blocked = checkout_then_move(
            repo, tree->get(), local_tree->get(),
            RefMove{git_reference_name(head.get()), tip, *git_commit_id(local.get()), "sync: fast-forward"});
        NUVREL_CHECK(blocked);
        if (!blocked->empty()) return Advance{Advance::Kind::Refused, std::move(*blocked), {}};
        return Advance{};
    }
    // Neither up to date nor a fast-forward: both sides have commits the other lacks.
    return merge_histories(repo, tip, clock);
}

// True when `ancestor` is `commit` or lies in its history.
std::expected<bool, SyncError> is_same_or_descendant(git_repository* repo, const git_oid& commit,
                                                     const git_oid& ancestor) {
    // libgit2 does not count a commit as its own descendant, so equal ids are answered first.
    if (git_oid_equal(&commit, &ancestor)) return true;
    const int rc = git_graph_descendant_of(repo, &commit, &ancestor);
    if (rc < 0) return std::unexpected(last_git_error());
    return rc == 1;
}

// The decisions of merges that arrived by fast-forward, seen from this device.
std::expected<std::vector<ResolvedConflict>, SyncError> collect_arrived_resolutions(
    git_repository* repo, const std::optional<git_oid>& previous, const git_oid& now) {
    std::vector<ResolvedConflict> out;
    // Without an earlier HEAD there is no past of this device to compare the merges with, and with
    // an unchanged one nothing arrived.
    if (!previous || git_oid_equal(&*previous, &now)) return out;
    git_revwalk* raw = nullptr;
    if (git_revwalk_new(&raw, repo) != 0) return std::unexpected(last_git_error());
    Revwalk walk{raw};
    // Walks the commits reachable from the new HEAD but not from the old one, parents before
    // children, so the decisions come out in the order they were made.
    if (git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_REVERSE) != 0 ||
        git_revwalk_push(walk.get(), &now) != 0 || git_revwalk_hide(walk.get(), &*previous) != 0)
        return std::unexpected(last_git_error());
    git_oid id{};
    for (;;) {
        const int rc = git_revwalk_next(&id, walk.get());
        if (rc == GIT_ITEROVER) break;
        if (rc != 0) return std::unexpected(last_git_error());
        auto c = lookup_commit(repo, id);
        NUVREL_CHECK(c);
        // The merges written by merge_histories have two parents, and the side names in their
        // trailers make sense only for those.
        if (git_commit_parentcount(c->get()) != 2) continue;
        const char* msg = git_commit_message(c->get());
        if (msg == nullptr || !base::utf8::is_valid(msg)) continue;
        auto trailers = parse_resolved_trailers(msg);
        if (trailers.empty()) continue;
        // Asks on which parent's side this device's earlier HEAD lies. That side of the merge
        // holds the edits this device already had.
        auto g = is_same_or_descendant(repo, *git_commit_parent_id(c->get(), 0), *previous);
        NUVREL_CHECK(g);
        auto h = is_same_or_descendant(repo, *git_commit_parent_id(c->get(), 1), *previous);
        NUVREL_CHECK(h);
        const std::string_view my_side = *g ? "local" : *h ? "incoming" : "local";
        const bool told = *g != *h;  // only then does the merge say anything about this device
        for (auto& t : trailers) {
            // A trailer names the side that was kept. If the earlier HEAD lies under the second
            // parent only, my_side is "incoming"; a trailer saying "local" then means this
            // device's edit lost, and one saying "incoming" that it won. With HEAD under both
            // parents or neither, no loss is reported.
            t.record.mine_lost = told && t.side != my_side;
            out.push_back(std::move(t.record));
        }
    }
    return out;
}

// Stores the pack without touching any reference, so its objects are in the repository but not yet
// part of a history.
std::expected<void, SyncError> write_pack_into_odb(git_repository* repo, std::span<const std::uint8_t> pack) {
    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo) != 0) return std::unexpected(last_git_error());
    Odb odb{odb_raw};
    git_odb_writepack* wp = nullptr;
    if (git_odb_write_pack(&wp, odb.get(), nullptr, nullptr) != 0) return std::unexpected(last_git_error());
    // Frees the writer on each return, and before `odb` is released, because it is declared later.
    struct Free {
        git_odb_writepack* w;
        ~Free() { w->free(w); }
    } free_wp{wp};
    git_indexer_progress stats{};
    if (wp->append(wp, pack.data(), pack.size(), &stats) != 0)
        return std::unexpected(SyncError::other("packfile write failed: Write error"));
    // Appending only feeds the data in; the objects can be looked up once the commit has finished
    // the pack and its index.
    if (wp->commit(wp, &stats) != 0)
        return std::unexpected(SyncError::other("packfile commit failed: " + last_error_text()));
    return {};
}

// The first file of the tree to be checked out that is larger than any page or attachment a
// vault holds, read from the object headers alone so nothing is inflated; the private folder
// is never checked out and is passed over.
struct Oversized {
    std::string path;
    std::size_t size = 0;
};

// An empty optional means that no file is too large. The walk stops at the first one that is, so
// the path reported need not be the largest.
std::expected<std::optional<Oversized>, SyncError> find_oversized_file(git_repository* repo, const git_oid& tip) {
    auto commit = lookup_commit(repo, tip);
    NUVREL_CHECK(commit);
    auto tree = commit_tree(commit->get());
    NUVREL_CHECK(tree);
    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo) != 0) return std::unexpected(last_git_error());
    Odb odb{odb_raw};
    // libgit2 takes a plain function pointer, so the callback cannot capture anything, and what it
    // needs and finds travels in this struct.
    struct Walk {
        git_odb* odb;
        std::optional<Oversized> found;
        std::optional<SyncError> error;
    } walk{odb.get(), std::nullopt, std::nullopt};
    auto visit = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
        auto* w = static_cast<Walk*>(payload);
        const char* name = git_tree_entry_name(entry);
        const git_object_t type = git_tree_entry_type(entry);
        // In a pre-order walk 1 skips a folder and 0 goes into it. Only a private folder at the
        // root is skipped; one of the same name further down is checked like any other.
        if (type == GIT_OBJECT_TREE) return (*root == '\0' && std::string_view(name) == kPrivateDir) ? 1 : 0;
        if (type != GIT_OBJECT_BLOB) return 0;
        std::size_t size = 0;
        git_object_t kind{};
        if (git_odb_read_header(&size, &kind, w->odb, git_tree_entry_id(entry)) != 0) {
            w->error = last_git_error();
            return -1;
        }
        // A file of exactly the limit passes; one byte more stops the walk.
        if (size <= kMaxIncomingFileBytes) return 0;
        w->found = Oversized{base::utf8::lossy(std::string(root) + name), size};
        return -1;
    };
    const int rc = git_tree_walk(tree->get(), GIT_TREEWALK_PRE, visit, &walk);
    // A read error and an oversized file both end the walk with -1, so the two are looked at
    // before `rc`, which cannot tell them apart.
    if (walk.error) return std::unexpected(*walk.error);
    if (walk.found) return walk.found;
    if (rc != 0) return std::unexpected(last_git_error());
    return std::optional<Oversized>{};
}

// Removes the incoming reference on every way out of the apply: left behind, the next snapshot
// would carry the commit it names, and all it brought, back to the account.
struct IncomingRefRemover {
    git_repository* repo;
    ~IncomingRefRemover() {
        git_reference* raw = nullptr;
        // No such reference means there is nothing to remove, as when creating it failed.
        if (git_reference_lookup(&raw, repo, std::string(kIncomingRef).c_str()) != 0) return;
        // A destructor cannot return an error, and the apply's own result should stand, so a
        // failure is only logged.
        if (git_reference_delete(raw) != 0)
            base::log::warn(kEngineTarget, "[sync] {} could not be removed: {}", kIncomingRef, last_error_text());
        git_reference_free(raw);
    }
};

}  // namespace

// Writes a summary line, then one trailer per conflict with tabs between its parts: the key, the
// kept side, the time of the kept edit, the time of the lost edit, the path and the title.
// parse_resolved_trailers depends on this order.
std::string build_merge_message(std::span<const ResolvedConflict> records) {
    if (records.empty()) return std::string(kCleanMergeMessage);
    std::string m = "Merge sync: " + std::to_string(records.size()) + " page" + (records.size() == 1 ? "" : "s") +
                    " resolved by newest edit\n";
    for (const auto& r : records) {
        std::string title = r.title;
        // A line break in a title would cut its trailer in two, and the parser would drop or
        // misread the rest. Spaces keep each record on one line.
        std::replace_if(
            title.begin(), title.end(), [](char ch) { return ch == '\t' || ch == '\n' || ch == '\r'; }, ' ');
        m += "\n";
        m += kTrailerKey;
        m += "\t";
        // Names the side that was kept, from the merging device's view; if its own edit lost, the
        // incoming one was kept.
        m += r.mine_lost ? "incoming" : "local";
        m += "\t" + r.kept_updated_at + "\t" + r.lost_updated_at + "\t" + r.path + "\t" + title;
    }
    m += "\n";
    return m;
}

// Reads back what build_merge_message wrote. Lines that do not fit the form are passed over
// without an error, since a commit message can hold any text.
std::vector<ResolvedTrailer> parse_resolved_trailers(std::string_view message) {
    std::vector<ResolvedTrailer> out;
    std::size_t start = 0;
    while (start < message.size()) {
        std::size_t nl = message.find('\n', start);
        std::string_view line =
            message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // A carriage return is dropped only where a line break follows it; at the very end of the
        // message it stays part of the line.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A last line without a line break moves `start` to the end, so it is still read and the
        // loop then stops.
        start = nl == std::string_view::npos ? message.size() : nl + 1;
        if (line.size() <= 15 || !line.starts_with(kTrailerKey)) continue;
        std::string_view rest = line.substr(kTrailerKey.size());
        while (!rest.empty() && rest.front() == '\t') rest.remove_prefix(1);
        std::vector<std::string_view> fields;
        // Stops after four tabs, because the title comes last and is taken whole: "local", two
        // times, a path and "a", tab, "b" give the title "a", tab, "b".
        while (fields.size() < 4) {
            const std::size_t tab = rest.find('\t');
            if (tab == std::string_view::npos) break;
            fields.push_back(rest.substr(0, tab));
            rest.remove_prefix(tab + 1);
        }
        fields.push_back(rest);  // the last field keeps any further tabs
        // A line with too few parts or an unknown side is skipped whole rather than filled in
        // halfway.
        if (fields.size() < 5 || (fields[0] != "incoming" && fields[0] != "local")) continue;
        // The trailer holds only what the message says. Whether this device lost depends on its
        // own history, so collect_arrived_resolutions sets mine_lost.
        ResolvedTrailer t;
        t.side = std::string(fields[0]);
        t.record.kept_updated_at = std::string(fields[1]);
        t.record.lost_updated_at = std::string(fields[2]);
        t.record.path = std::string(fields[3]);
        t.record.title = std::string(fields[4]);
        out.push_back(std::move(t));
    }
    return out;
}

// There are two ways not to succeed: an error when the bundle or the repository fails, and a
// result with `blocked` set when local work or the owner's git is in the way and a later try can
// succeed.
std::expected<ApplyResult, SyncError> apply_bundle(const fs::path& vault, std::span<const std::uint8_t> bundle,
                                                   const ApplyOptions& options) {
    if (bundle.empty()) return ApplyResult{};
    const base::Clock& clock = options.clock ? *options.clock : base::system_clock();

    // Page changes waiting in the batch are committed first; from then on no history commit
    // can run until the apply is done, and the history reopens what was changed underneath.
    std::unique_lock<std::mutex> commit_lock;
    // Declared after the lock, so it is destroyed first and the history forgets its open
    // repository while commits are still held off.
    struct Reopen {
        history::GitState* git;
        ~Reopen() {
            if (git) git->forget_open_repository();
        }
    } reopen{nullptr};
    if (options.git) {
        // Done before the lock is taken. A failure is only logged: tracked edits left uncommitted
        // are found later by list_uncommitted_paths, which then refuses the apply unless there was
        // nothing new.
        if (auto f = history::flush_git_batch(*options.git); !f)
            base::log::warn(kEngineTarget, "[sync] the pending change could not be committed before the apply: {}",
                            f.error().display());
        commit_lock = options.git->lock_commits();
        reopen.git = options.git;
    }
    // Nothing is applied while the owner's git is at work in the repository: its rebase or
    // checkout owns HEAD, the index and the work tree. The next pull tries again.
    // The incoming ref's lock too: a pull killed as it let the ref go leaves it behind.
    static constexpr std::string_view kIncomingLock[] = {"refs/sync/incoming.lock"};
    if (auto owner = history::owner_git_at_work(vault, history::StaleLocks::remove, kIncomingLock)) {
        ApplyResult held;
        held.messages.push_back(std::move(owner->message));
        held.blocked = true;
        return held;
    }
    // An apply cut short before is put back first: its files are no local change.
    history::undo_interrupted_checkout(vault);

    // The checkout's flush covers the work tree and the refs; the pack and the merge's objects
    // must be durable before a ref names them, so libgit2 flushes what it writes while the apply
    // holds the commit lock (no other writer of the repository runs meanwhile).
    struct FlushObjects {
        // The option applies to the whole library, not to one repository, so it is switched off
        // again on each way out of the apply.
        FlushObjects() { (void)git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1); }
        ~FlushObjects() { (void)git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 0); }
    } flush_objects;

    auto repo = open_repo(vault);
    NUVREL_CHECK(repo);
    // The count and the old HEAD must be read before anything moves; both are compared with the
    // state after the apply.
    const std::uint64_t before = count_head_commits(repo->get());
    auto previous = read_head(repo->get());
    NUVREL_CHECK(previous);

    auto header = read_bundle_header(bundle);
    NUVREL_CHECK(header);

    {
        git_odb* odb_raw = nullptr;
        if (git_repository_odb(&odb_raw, repo->get()) != 0) return std::unexpected(last_git_error());
        Odb odb{odb_raw};
        // The sender left these commits out on the assumption that this repository has them.
        // Without one of them the incoming history would have a gap, so this is checked before the
        // pack is stored.
        for (const auto& p : header->prerequisites) {
            auto id = parse_oid(p);
            // An id that cannot be parsed is reported in the same way as one that is absent.
            if (!id || !git_odb_exists(odb.get(), &*id))
                return std::unexpected(SyncError::other("bundle prerequisite missing: " + p));
        }
    }
    NUVREL_CHECK(write_pack_into_odb(repo->get(), bundle.subspan(header->pack_offset)));

    // Besides giving a clear message, this makes sure that there is a first reference to fall back
    // on just below.
    if (header->refs.empty()) return std::unexpected(SyncError::other("bundle has no refs"));
    auto tip_ref =
        std::find_if(header->refs.begin(), header->refs.end(), [](const BundleRef& r) { return r.name == "HEAD"; });
    // HEAD says which commit the sender was on; a bundle without it is taken at its first
    // reference.
    if (tip_ref == header->refs.end()) tip_ref = header->refs.begin();
    auto tip = parse_oid(tip_ref->oid);
    NUVREL_CHECK_MAP(tip, SyncError::git);

    // A small pack can inflate to any size: refused before a byte of it reaches the work tree.
    auto oversized = find_oversized_file(repo->get(), *tip);
    NUVREL_CHECK(oversized);
    if (*oversized)
        return std::unexpected(SyncError::other(
            fmt::format("the incoming file {} is {} bytes, more than the {} bytes of the largest file a vault writes; "
                        "nothing was applied",
                        (*oversized)->path, (*oversized)->size, kMaxIncomingFileBytes)));

    // Set up before the reference is created, so it also covers a failure right after that. It is
    // destroyed before `repo`, whose pointer it holds.
    const IncomingRefRemover incoming_ref{repo->get()};
    {
        git_reference* raw = nullptr;
        // The 1 lets this replace an incoming reference left over from an earlier apply.
        if (git_reference_create(&raw, repo->get(), std::string(kIncomingRef).c_str(), &*tip, 1,
                                 "sync: incoming bundle ref") != 0)
            return std::unexpected(last_git_error());
        git_reference_free(raw);
    }
    auto outcome = advance_to_incoming(repo->get(), *tip, clock, options.library_checkout);
    NUVREL_CHECK(outcome);

    ApplyResult result;
    switch (outcome->kind) {
        // Being blocked is an ordinary result, not an error: the message lists the paths in the
        // way, separated by commas, and commits_applied is left unset.
        case Advance::Kind::Refused: {
            std::string text(kBlockedPrefix);
            for (std::size_t i = 0; i < outcome->paths.size(); ++i) {
                if (i) text += ", ";
                text += outcome->paths[i];
            }
            result.messages.push_back(std::move(text));
            result.blocked = true;
            return result;
        }
        case Advance::Kind::Merged:
            result.conflicts = std::move(outcome->resolutions);
            break;
        case Advance::Kind::Advanced: {
            // A fast-forward can bring in merges made on another device, and their decisions are
            // reported here. If the tip was already known, HEAD has not moved and the list is
            // empty.
            auto now = read_head(repo->get());
            if (!now || !*now) return std::unexpected(SyncError::other("HEAD unset after apply"));
            auto arrived = collect_arrived_resolutions(repo->get(), *previous, **now);
            NUVREL_CHECK(arrived);
            result.conflicts = std::move(*arrived);
            break;
        }
    }
    const std::uint64_t after = count_head_commits(repo->get());
    // With 10 commits before, 3 incoming and the merge commit itself, the count after is 14 and
    // the result 4. A failed count gives 0, and the comparison keeps the unsigned subtraction from
    // wrapping.
    result.commits_applied = static_cast<std::uint32_t>(after > before ? after - before : 0);
    return result;
}

// The ordered JSON type keeps keys in the order they are added, so `loss` decides where mine_lost
// stands; the values are the same either way.
nlohmann::ordered_json resolved_conflicts_json(std::span<const ResolvedConflict> conflicts, LossField loss) {
    using J = nlohmann::ordered_json;
    J list = J::array();
    for (const auto& c : conflicts) {
        J o = J::object();
        o["path"] = c.path;
        o["title"] = c.title;
        if (loss == LossField::AfterTitle) o["mine_lost"] = c.mine_lost;
        o["kept_updated_at"] = c.kept_updated_at;
        o["lost_updated_at"] = c.lost_updated_at;
        if (loss == LossField::Last) o["mine_lost"] = c.mine_lost;
        list.push_back(std::move(o));
    }
    return list;
}

// The keys come out in the order written here, with mine_lost last in each conflict.
std::string apply_result_json(const ApplyResult& r) {
    using J = nlohmann::ordered_json;
    J j = J::object();
    j["messages"] = r.messages;
    j["conflicts"] = resolved_conflicts_json(r.conflicts, LossField::Last);
    j["commits_applied"] = r.commits_applied;
    j["blocked"] = r.blocked;
    return base::json::compact(j);
}

}  // namespace nuvrel::sync
