#include "history/work_tree_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "history/git_raii.hpp"
#include "history/log_targets.hpp"
#include "nuvrel_test_build.hpp"
#include "platform/cpus.hpp"
#include "platform/file_flush.hpp"

namespace nuvrel::history {

using namespace detail;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerName = "nuvrel-checkout";
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxPath = 3000;  // well inside every limit the library checks

bool exists_at(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

GitError os_error(const std::string& what, int err) {
    return GitError::git(what + ": " + std::strerror(err));
}

GitError io_error(const std::string& what, const base::IoError& e) {
    return GitError::git(what + ": " + e.to_string());
}

// A configuration value that is missing, or a false boolean.
bool config_unset_or_false(git_config* cfg, const char* name) {
    git_config_entry* e = nullptr;
    const int rc = git_config_get_entry(&e, cfg, name);
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        return true;
    }
    if (rc != 0) return false;
    int value = 1;
    const bool is_false = git_config_parse_bool(&value, e->value) == 0 && value == 0;
    git_config_entry_free(e);
    return is_false;
}

bool config_unset(git_config* cfg, const char* name) {
    git_config_entry* e = nullptr;
    const int rc = git_config_get_entry(&e, cfg, name);
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        return true;
    }
    if (rc == 0) git_config_entry_free(e);
    return false;
}

// Whether `file` exists in any folder of the library's search path for configuration `level`.
bool in_search_path(int level, const char* file) {
    git_buf buf = GIT_BUF_INIT;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &buf) != 0) return true;
    const std::string list(buf.ptr ? buf.ptr : "", buf.size);
    git_buf_dispose(&buf);
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t colon = std::min(list.find(':', start), list.size());
        const std::string dir = list.substr(start, colon - start);
        if (!dir.empty() && exists_at(dir + "/" + file)) return true;
        start = colon + 1;
    }
    return false;
}

bool plain_checkout_path(std::string_view path) {
    if (path.empty() || path.size() > kMaxPath) return false;
    int depth = 0;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        if (!plain_checkout_name(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start)))
            return false;
        if (slash == std::string_view::npos) return true;
        if (++depth > kMaxDepth) return false;
        start = slash + 1;
    }
}

bool regular_file_mode(std::uint32_t mode) {
    return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE;
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The full path of `folder` inside the work tree ("" the work tree itself).
std::string folder_in(const std::string& workdir, std::string_view folder) {
    if (!folder.empty()) return workdir + std::string(folder);
    return workdir.ends_with('/') && workdir.size() > 1 ? workdir.substr(0, workdir.size() - 1) : workdir;
}

// The folders of the work tree a run of files is written into, made where missing and held open
// from the work tree down, so that each file lands in the folder made or checked for it: anything
// but a folder on the way (a link, a file) is refused, and no write leads out of the vault. The
// files come in path order, so only the folders from the work tree down to the current one stay open.
class Folders {
public:
    // `made` takes each folder made and the one it was made in.
    Folders(std::string workdir, CheckoutWrites& made) : workdir_(std::move(workdir)), made_(made) {}

    // The open folder `folder` ("" the work tree itself).
    std::expected<int, GitError> open(std::string_view folder) {
        while (!chain_.empty() && !within(folder, chain_.back().path)) chain_.pop_back();
        if (chain_.empty()) {
            const int fd = ::open(workdir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return std::unexpected(os_error("failed to open '" + workdir_ + "'", errno));
            chain_.push_back({std::string(), base::FileHandle(fd)});
        }
        while (chain_.back().path.size() != folder.size()) {
            const std::string& at = chain_.back().path;
            const std::size_t start = at.empty() ? 0 : at.size() + 1;
            const std::string path(folder.substr(0, folder.find('/', start)));
            const std::string name = path.substr(start);
            const int parent = chain_.back().fd.fd();
            if (::mkdirat(parent, name.c_str(), 0755) == 0) {
                made_.folders.insert(folder_in(workdir_, path));
                made_.folders.insert(folder_in(workdir_, at));
            } else if (errno != EEXIST) {
                return std::unexpected(os_error("failed to make directory '" + workdir_ + path + "'", errno));
            }
            const int fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return std::unexpected(os_error("failed to make directory '" + workdir_ + path + "'", errno));
            chain_.push_back({path, base::FileHandle(fd)});
        }
        return chain_.back().fd.fd();
    }

private:
    static bool within(std::string_view folder, std::string_view above) {
        return above.empty() || folder == above || (folder.starts_with(above) && folder[above.size()] == '/');
    }
    struct Open {
        std::string path;
        base::FileHandle fd;
    };
    std::string workdir_;
    CheckoutWrites& made_;
    std::vector<Open> chain_;
};

// A checkout of this many files spreads them over a few writers, each taking runs of kRun.
constexpr std::size_t kSpreadFrom = 1000;
constexpr std::size_t kRun = 64;
constexpr std::size_t kMaxWriters = 4;

// The file's blob written whole under its name, and its stat taken.
std::expected<void, GitError> write_one(git_odb* odb, Folders& folders, const std::string& workdir, WorkTreeFile& f) {
    const std::size_t slash = f.path.rfind('/');
    NUVREL_TRY(dir, folders.open(std::string_view(f.path).substr(0, slash == std::string::npos ? 0 : slash)));
    const char* name = f.path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb, &f.id) != 0) return std::unexpected(last_git_error());
    const Handle<git_odb_object, git_odb_object_free> blob{raw};
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(git_odb_object_data(blob.get())),
                                              git_odb_object_size(blob.get()));
    const auto mode =
        f.mode == GIT_FILEMODE_BLOB_EXECUTABLE ? base::NewFileMode::executable : base::NewFileMode::ordinary;
    if (auto w = base::write_whole_file_at(dir, name, bytes, mode); !w)
        return std::unexpected(io_error("could not write '" + workdir + f.path + "'", w.error()));
    if (::fstatat(dir, name, &f.st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(os_error("failed to stat '" + workdir + f.path + "'", errno));
    return {};
}

// Hidden temporaries a cut-short writer left beside these paths (base::StagedFile's names).
void remove_stray_temporaries(const std::string& workdir, const std::vector<std::string>& paths) {
    std::unordered_map<std::string, std::vector<std::string>> names_by_folder;
    for (const auto& p : paths) {
        const std::size_t slash = p.rfind('/');
        names_by_folder[slash == std::string::npos ? "" : p.substr(0, slash)].push_back(
            slash == std::string::npos ? p : p.substr(slash + 1));
    }
    constexpr std::size_t kSuffix = 1 + 16 + 4;  // ".<16 hex digits>.tmp"
    for (const auto& [folder, names] : names_by_folder) {
        const std::string dir = folder.empty() ? workdir : workdir + folder + "/";
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) continue;
        std::vector<std::string> stray;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view n = e->d_name;
            if (n.size() < 1 + kSuffix || n.front() != '.' || !n.ends_with(".tmp")) continue;
            const std::string_view hex = n.substr(n.size() - kSuffix + 1, 16);
            if (n[n.size() - kSuffix] != '.' || !std::all_of(hex.begin(), hex.end(), [](char c) {
                    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                }))
                continue;
            const std::string_view stem = n.substr(1, n.size() - 1 - kSuffix);
            // A long name was cut to make room for the suffix.
            if (std::any_of(names.begin(), names.end(),
                            [&](const std::string& name) { return !stem.empty() && name.starts_with(stem); }))
                stray.emplace_back(n);
        }
        ::closedir(d);
        for (const auto& s : stray) ::unlink((dir + s).c_str());
    }
}

fs::path marker_path(git_repository* repo) {
    return fs::path(git_repository_path(repo)) / kMarkerName;
}

std::optional<CheckoutMarker> parse_marker(const std::string& text) {
    CheckoutMarker m;
    bool tree = false, to = false, ref = false, from = false;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, nl - start);
        start = nl + 1;
        const std::size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        const std::string key = line.substr(0, sp), value = line.substr(sp + 1);
        git_oid id{};
        const bool is_id = value.size() == GIT_OID_HEXSZ && git_oid_fromstr(&id, value.c_str()) == 0;
        if (key == "from" && value == "none") {
            from = true;
        } else if (key == "from" && is_id) {
            m.from = id;
            from = true;
        } else if (key == "tree" && is_id) {
            m.tree = id;
            tree = true;
        } else if (key == "to" && is_id) {
            m.to = id;
            to = true;
        } else if (key == "ref" && !value.empty()) {
            m.ref = value;
            ref = true;
        } else if (key == "index") {
            m.index_absent = value == "absent";
        } else if (key == "boot") {
            m.boot = value;
        }
    }
    if (!tree || !to || !ref || !from) return std::nullopt;
    return m;
}

std::expected<Tree, GitError> tree_of_commit(git_repository* repo, const git_oid& id) {
    NUVREL_TRY(commit, lookup_commit(repo, id));
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, commit.get()) != 0) return std::unexpected(last_git_error());
    return Tree{raw};
}

std::expected<Tree, GitError> lookup_tree(git_repository* repo, const git_oid& id) {
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, repo, &id) != 0) return std::unexpected(last_git_error());
    return Tree{raw};
}

std::expected<Tree, GitError> empty_tree(git_repository* repo) {
    git_treebuilder* raw = nullptr;
    if (git_treebuilder_new(&raw, repo, nullptr) != 0) return std::unexpected(last_git_error());
    TreeBuilder tb{raw};
    git_oid id{};
    if (git_treebuilder_write(&id, tb.get()) != 0) return std::unexpected(last_git_error());
    return lookup_tree(repo, id);
}

// What write_tree_change is to write and remove, nothing touched yet; none where the library
// must check out.
std::expected<std::optional<TreeChangeWritten>, GitError> plan_tree_change(git_repository* repo, const git_tree* from,
                                                                           const git_tree* to) {
    if (!nothing_filters(repo)) return std::optional<TreeChangeWritten>{};
    git_diff_options opts;
    git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
    git_diff* raw = nullptr;
    if (git_diff_tree_to_tree(&raw, repo, const_cast<git_tree*>(from), const_cast<git_tree*>(to), &opts) != 0)
        return std::unexpected(last_git_error());
    const Diff diff{raw};
    TreeChangeWritten out;
    const std::size_t n = git_diff_num_deltas(diff.get());
    for (std::size_t i = 0; i < n; ++i) {
        const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
        const bool gone = d->status == GIT_DELTA_DELETED;
        const bool comes = d->status == GIT_DELTA_ADDED || d->status == GIT_DELTA_MODIFIED;
        if (!gone && !comes) return std::optional<TreeChangeWritten>{};
        const git_diff_file& old_file = d->old_file;
        const git_diff_file& new_file = d->new_file;
        if (d->status != GIT_DELTA_ADDED && (!regular_file_mode(old_file.mode) || !plain_checkout_path(old_file.path)))
            return std::optional<TreeChangeWritten>{};
        if (gone) {
            out.removed.emplace_back(old_file.path);
            continue;
        }
        if (!regular_file_mode(new_file.mode) || !plain_checkout_path(new_file.path))
            return std::optional<TreeChangeWritten>{};
        WorkTreeFile f;
        f.path = new_file.path;
        f.id = new_file.id;
        f.mode = new_file.mode;
        out.written.push_back(std::move(f));
    }
    return std::optional<TreeChangeWritten>{std::move(out)};
}

// Removes the files, and the folders they leave empty; `writes` takes the folders that lost a name.
std::expected<void, GitError> remove_paths(const std::string& workdir, const std::vector<std::string>& removed,
                                           CheckoutWrites& writes) {
    std::set<std::string> left;
    for (const auto& p : removed) {
        const std::string full = workdir + p;
        if (::unlink(full.c_str()) == 0)
            writes.folders.insert(folder_in(workdir, parent_of(p)));
        else if (errno != ENOENT)
            return std::unexpected(os_error("could not remove '" + full + "'", errno));
        for (std::string parent = parent_of(p); !parent.empty(); parent = parent_of(parent)) left.insert(parent);
    }
    std::vector<std::string> emptied(left.begin(), left.end());
    std::sort(emptied.begin(), emptied.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& folder : emptied)
        if (::rmdir((workdir + folder).c_str()) == 0) writes.folders.insert(folder_in(workdir, parent_of(folder)));
    return {};
}

// The library's checkout of `to` over what stands in the work tree, against `baseline` (either
// none: the empty tree); only at `paths` when given.
std::expected<void, GitError> force_library_checkout(git_repository* repo, const git_tree* baseline, const git_tree* to,
                                                     const std::vector<std::string>* paths) {
    std::optional<Tree> none;
    if (!baseline || !to) {
        NUVREL_TRY(t, empty_tree(repo));
        none = std::move(t);
    }
    git_checkout_options opts;
    git_checkout_options_init(&opts, GIT_CHECKOUT_OPTIONS_VERSION);
    opts.checkout_strategy = GIT_CHECKOUT_FORCE;
    opts.baseline = const_cast<git_tree*>(baseline ? baseline : none->get());
    std::vector<char*> specs;
    if (paths) {
        for (const auto& p : *paths) specs.push_back(const_cast<char*>(p.c_str()));
        opts.paths = {specs.data(), specs.size()};
        opts.checkout_strategy |= GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
    }
    if (git_checkout_tree(repo, reinterpret_cast<const git_object*>(to ? to : none->get()), &opts) != 0)
        return std::unexpected(last_git_error());
    return {};
}

// The trees a marker's checkout goes between.
struct MarkedTrees {
    Tree tree;
    std::optional<Tree> from;  // none: an unborn history
    const git_tree* from_tree() const { return from ? from->get() : nullptr; }
};

std::expected<MarkedTrees, GitError> marked_trees(git_repository* repo, const CheckoutMarker& m) {
    NUVREL_TRY(tree, lookup_tree(repo, m.tree));
    MarkedTrees out{std::move(tree), std::nullopt};
    if (m.from) {
        NUVREL_TRY(from, tree_of_commit(repo, *m.from));
        out.from = std::move(from);
    }
    return out;
}

// The repository's index as the file on disk has it now, whatever the handle read before.
std::expected<Index, GitError> index_on_disk(git_repository* repo) {
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repo) != 0) return std::unexpected(last_git_error());
    Index index{raw};
    if (git_index_read(index.get(), 1) != 0) return std::unexpected(last_git_error());
    return index;
}

// Whether the index on disk has the change's entries: the tree's blobs at its paths, none at
// those it removed.
std::expected<bool, GitError> index_holds_change(git_repository* repo, const TreeChangeWritten& change) {
    NUVREL_TRY(index, index_on_disk(repo));
    for (const auto& p : change.removed)
        if (git_index_get_bypath(index.get(), p.c_str(), 0) != nullptr) return false;
    for (const WorkTreeFile& f : change.written) {
        const git_index_entry* e = git_index_get_bypath(index.get(), f.path.c_str(), 0);
        if (e == nullptr || !git_oid_equal(&e->id, &f.id) || e->mode != f.mode) return false;
    }
    return true;
}

// The machine's boot: a marker of another one outlived a crash of the system.
const std::string& boot_id() {
    static const std::string id = [] {
        auto text = base::read_file("/proc/sys/kernel/random/boot_id");
        std::string t = text ? *text : std::string();
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
        return t;
    }();
    return id;
}

using Stat = struct stat;

// A file as a tree has it at a path.
struct PathEntry {
    git_oid id{};
    std::uint32_t mode = 0;
};

// A path the marker's checkout changes: its entry in the tree it starts from and in the one it
// writes, none where that tree has no file.
struct MarkedPath {
    std::string path;
    std::optional<PathEntry> from, to;
};

std::expected<std::vector<MarkedPath>, GitError> marked_paths(git_repository* repo, const git_tree* from,
                                                              const git_tree* to) {
    git_diff_options opts;
    git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
    opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE;
    git_diff* raw = nullptr;
    if (git_diff_tree_to_tree(&raw, repo, const_cast<git_tree*>(from), const_cast<git_tree*>(to), &opts) != 0)
        return std::unexpected(last_git_error());
    const Diff diff{raw};
    std::vector<MarkedPath> out;
    for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
        const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
        // A checkout never writes into a submodule.
        if (d->old_file.mode == GIT_FILEMODE_COMMIT || d->new_file.mode == GIT_FILEMODE_COMMIT) continue;
        MarkedPath p;
        p.path = d->new_file.path;
        if (d->status != GIT_DELTA_ADDED) p.from = PathEntry{d->old_file.id, d->old_file.mode};
        if (d->status != GIT_DELTA_DELETED) p.to = PathEntry{d->new_file.id, d->new_file.mode};
        out.push_back(std::move(p));
    }
    return out;
}

// What stands at a path of the work tree. A folder is no file of a tree: the files in it are
// paths of their own.
class Found {
public:
    Found(git_repository* repo, const std::string& workdir, const std::string& path, bool file_modes)
        : repo_(repo), path_(path), full_(workdir + path), file_modes_(file_modes) {
        if (::lstat(full_.c_str(), &st_) != 0) {
            kind_ = errno == ENOENT || errno == ENOTDIR ? Kind::none : Kind::other;
            st_ = {};
        } else if (S_ISDIR(st_.st_mode)) {
            kind_ = Kind::none;
            st_ = {};
        } else {
            kind_ = S_ISREG(st_.st_mode) ? Kind::file : S_ISLNK(st_.st_mode) ? Kind::link : Kind::other;
        }
    }

    const struct stat& st() const { return st_; }

    // Whether it is the entry's file, or nothing where the entry is none.
    bool is(const std::optional<PathEntry>& e) {
        if (!e) return kind_ == Kind::none;
        if (e->mode == GIT_FILEMODE_LINK) return kind_ == Kind::link && blob_is(e->id);
        if (!regular_file_mode(e->mode) || kind_ != Kind::file) return false;
        if (file_modes_ && ((st_.st_mode & S_IXUSR) != 0) != (e->mode == GIT_FILEMODE_BLOB_EXECUTABLE)) return false;
        return blob_is(e->id);
    }

    // Whether it is a regular file no longer than the entry's, each of its bytes the entry's or
    // zero: what a file of the entry can be after a crash of the system, or cut short in place.
    bool part_of(const std::optional<PathEntry>& e) {
        if (!e || !regular_file_mode(e->mode) || kind_ != Kind::file) return false;
        git_blob* raw = nullptr;
        if (git_blob_lookup(&raw, repo_, &e->id) != 0) {
            git_error_clear();
            return false;
        }
        const Blob blob{raw};
        git_buf want = GIT_BUF_INIT;
        git_blob_filter_options opts;
        git_blob_filter_options_init(&opts, GIT_BLOB_FILTER_OPTIONS_VERSION);
        if (git_blob_filter(&want, blob.get(), path_.c_str(), &opts) != 0) {
            git_error_clear();
            return false;
        }
        const std::string_view expected(want.ptr ? want.ptr : "", want.size);
        bool part = false;
        if (static_cast<std::uint64_t>(st_.st_size) <= expected.size()) {
            auto have = base::read_regular_file(full_);
            part = have && have->size() <= expected.size();
            for (std::size_t i = 0; part && i < have->size(); ++i) part = (*have)[i] == expected[i] || (*have)[i] == 0;
        }
        git_buf_dispose(&want);
        return part;
    }

private:
    enum class Kind { none, file, link, other };

    bool blob_is(const git_oid& id) {
        if (!hashed_) {
            hashed_ = true;
            git_oid h{};
            int rc = -1;
            if (kind_ == Kind::file) {
                rc = git_repository_hashfile(&h, repo_, full_.c_str(), GIT_OBJECT_BLOB, path_.c_str());
            } else {
                std::error_code ec;
                const std::string target = fs::read_symlink(full_, ec).string();
                if (!ec) rc = git_odb_hash(&h, target.data(), target.size(), GIT_OBJECT_BLOB);
            }
            if (rc == 0) id_ = h;
            git_error_clear();
        }
        return id_ && git_oid_equal(&*id_, &id);
    }

    git_repository* repo_;
    std::string path_, full_;
    bool file_modes_;
    Kind kind_ = Kind::none;
    struct stat st_ {};
    bool hashed_ = false;
    std::optional<git_oid> id_;
};

// Whether a file can be written at the path: no folder there, and nothing but folders on the
// way to it.
bool room_for_file(const std::string& workdir, const std::string& path) {
    struct stat st {};
    if (::lstat((workdir + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    for (std::string parent = parent_of(path); !parent.empty(); parent = parent_of(parent)) {
        if (::lstat((workdir + parent).c_str(), &st) != 0) continue;
        if (!S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

// What resolving a marker came to.
struct Resolved {
    std::size_t rewritten = 0;
    std::vector<std::string> kept;  // the owner's files, left as they are
    bool wrote = false;             // any file or the index
    CheckoutWrites writes;          // every path of the checkout, for the flush before the marker goes
};

// Brings each path of the marker's checkout that still holds what the checkout left to the
// written tree (`finish`: its reference moved) or to the tree it started from; the owner's
// files stay, their index entries the tree's without a stat, so that the next commit looks at them.
std::expected<Resolved, GitError> resolve_checkout(git_repository* repo, const CheckoutMarker& m, bool finish) {
    NUVREL_TRY(trees, marked_trees(repo, m));
    const git_tree* start = trees.from_tree();
    const git_tree* written = trees.tree.get();
    const std::string workdir = git_repository_workdir(repo);
    NUVREL_TRY(paths, marked_paths(repo, start, written));
    {
        std::vector<std::string> names;
        for (const auto& p : paths) names.push_back(p.path);
        remove_stray_temporaries(workdir, names);
    }
    Resolved out;
    // What the checkout cut short wrote may not be on the disk yet, whether it is rewritten or not.
    for (const auto& p : paths) out.writes.path_in(workdir, p.path);
    CheckoutWrites covered;  // what the rewrites write, all of it in out.writes already
    if (paths.empty()) return out;
    NUVREL_TRY(plan, plan_tree_change(repo, start, written));
    const bool ours = plan.has_value();
    bool file_modes = true;
    {
        git_config* raw = nullptr;
        if (git_repository_config_snapshot(&raw, repo) == 0) {
            const Handle<git_config, git_config_free> cfg{raw};
            int v = 1;
            if (git_config_get_bool(&v, cfg.get(), "core.filemode") == 0) file_modes = v != 0;
        }
        git_error_clear();
    }
    // Our writes are whole within a boot; the library's and a crashed system's need not be. Once
    // the reference moved, every file had been written.
    const bool crashed = m.boot != boot_id();
    const bool parts = crashed || (!finish && !ours);
    const bool old_files = !finish || crashed;

    enum class Fate { in_place, rewrite, owners };
    std::vector<Fate> fates(paths.size());
    std::vector<struct stat> stats(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const MarkedPath& p = paths[i];
        Found found(repo, workdir, p.path, file_modes);
        const auto& target = finish ? p.to : p.from;
        const bool left = found.is(p.to) || (old_files && found.is(p.from)) || (parts && found.part_of(p.to));
        fates[i] = !left ? Fate::owners : found.is(target) ? Fate::in_place : Fate::rewrite;
        stats[i] = found.st();
    }

    std::vector<std::string> removed;
    std::vector<std::size_t> write_at;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (fates[i] != Fate::rewrite) continue;
        if (!(finish ? paths[i].to : paths[i].from)) removed.push_back(paths[i].path);
    }
    if (ours) {
        // Removals first: a folder that becomes a file, or a file a folder, needs the room.
        NUVREL_CHECK(remove_paths(workdir, removed, covered));
        std::vector<WorkTreeFile> files;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const auto& target = finish ? paths[i].to : paths[i].from;
            if (fates[i] != Fate::rewrite || !target) continue;
            // Something of the owner's stands in the way.
            if (!room_for_file(workdir, paths[i].path)) {
                fates[i] = Fate::owners;
                continue;
            }
            files.push_back(WorkTreeFile{paths[i].path, target->id, target->mode, {}});
            write_at.push_back(i);
        }
        NUVREL_CHECK(write_work_tree_files(repo, files, covered));
        for (std::size_t k = 0; k < files.size(); ++k) stats[write_at[k]] = files[k].st;
    } else {
        std::vector<std::string> rewrite;
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (fates[i] == Fate::rewrite) rewrite.push_back(paths[i].path);
        if (!rewrite.empty()) {
            NUVREL_CHECK(force_library_checkout(repo, finish ? start : written, finish ? written : start, &rewrite));
            for (std::size_t i = 0; i < paths.size(); ++i)
                if (fates[i] == Fate::rewrite && ::lstat((workdir + paths[i].path).c_str(), &stats[i]) != 0)
                    stats[i] = {};
        }
    }

    TreeChangeWritten index_change;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (fates[i] == Fate::rewrite) ++out.rewritten;
        if (fates[i] == Fate::owners) out.kept.push_back(paths[i].path);
        const auto& target = finish ? paths[i].to : paths[i].from;
        if (!target) {
            index_change.removed.push_back(paths[i].path);
            continue;
        }
        // An entry without a stat matches no file: the owner's is staged by the next commit.
        index_change.written.push_back(
            WorkTreeFile{paths[i].path, target->id, target->mode, fates[i] == Fate::owners ? Stat{} : stats[i]});
    }
    out.wrote = out.rewritten > 0;
    const std::string index_file = std::string(git_repository_path(repo)) + "index";
    if (!finish && m.index_absent) {
        if (::unlink(index_file.c_str()) == 0)
            out.wrote = true;
        else if (errno != ENOENT)
            return std::unexpected(os_error("could not remove '" + index_file + "'", errno));
        return out;
    }
    NUVREL_TRY(index_right, index_holds_change(repo, index_change));
    if (index_right && out.rewritten == 0 && out.kept.empty()) return out;
    NUVREL_CHECK(write_index_of_change(repo, index_change));
    out.wrote = true;
    return out;
}

// Whether the marker's reference is at the commit the checkout moves it to, or moved on from it.
bool reference_moved(git_repository* repo, const CheckoutMarker& m) {
    git_oid at{};
    if (git_reference_name_to_id(&at, repo, m.ref.c_str()) != 0) {
        git_error_clear();
        return false;
    }
    if (git_oid_equal(&at, &m.to)) return true;
    const int rc = git_graph_descendant_of(repo, &at, &m.to);
    git_error_clear();
    return rc == 1;
}

std::string listed(const std::vector<std::string>& paths) {
    constexpr std::size_t kShown = 10;
    std::string text;
    for (std::size_t i = 0; i < std::min(paths.size(), kShown); ++i) text += (i ? ", " : "") + paths[i];
    if (paths.size() > kShown) text += fmt::format(" and {} more", paths.size() - kShown);
    return text;
}

#ifdef NUVREL_TEST_BUILD
std::atomic<CheckoutFlushHook> g_checkout_flush_hook{nullptr};
#endif

// Whether a flush's failure stands for a change that may not be on the disk: a file system that
// cannot flush a folder, or a file the owner swapped for something else meanwhile, is none.
bool flush_failed(int e) {
    return e != 0 && e != EINVAL && e != ENOTSUP;
}

// Opens each path for its flush and flushes them kBatch at once, each group while the next opens:
// 0 or the first errno. A path gone meanwhile has nothing left to flush.
int flush_paths(platform::FileFlushBatch& batch, const std::vector<std::string>& paths,
                platform::FileFlushBatch::Flush flush, int open_flags) {
    int first = 0;
    std::deque<std::vector<base::FileHandle>> open;
    const auto finish_oldest = [&] {
        std::vector<int> out(open.front().size());
        batch.finish(out);
        open.pop_front();
        for (const int e : out)
            if (first == 0 && flush_failed(e)) first = e;
    };
    for (std::size_t at = 0; at < paths.size();) {
        // At most kGroups groups open at once.
        if (batch.started() == platform::FileFlushBatch::kGroups) finish_oldest();
        std::vector<base::FileHandle> group;
        std::vector<int> fds;
        for (; at < paths.size() && fds.size() < platform::FileFlushBatch::kBatch; ++at) {
            base::FileHandle f(::open(paths[at].c_str(), open_flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
            if (f.fd() < 0) {
                if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP && first == 0) first = errno;
                continue;
            }
            fds.push_back(f.fd());
            group.push_back(std::move(f));
        }
        batch.start(fds, flush);
        open.push_back(std::move(group));
    }
    while (!open.empty()) finish_oldest();
    return first;
}

// Flushes what a checkout wrote: 0 or the first errno. The bytes before the names, so that no
// name made sure of leads to bytes that are not.
int flush_writes(const CheckoutWrites& writes) {
#ifdef NUVREL_TEST_BUILD
    if (auto hook = g_checkout_flush_hook.load(std::memory_order_acquire))
        if (const int e = hook(); e != 0) return e;
#endif
    platform::FileFlushBatch batch;
    const int files = flush_paths(batch, writes.files, platform::FileFlushBatch::Flush::data, O_RDONLY);
    const std::vector<std::string> folders(writes.folders.begin(), writes.folders.end());
    const int names = flush_paths(batch, folders, platform::FileFlushBatch::Flush::full, O_RDONLY | O_DIRECTORY);
    return files != 0 ? files : names;
}

// The repository's files a checkout writes or moves beside the work tree: the index file, HEAD
// and the reference, each with the folder that took its new name.
void add_repository_files(git_repository* repo, const std::string& ref, CheckoutWrites& writes) {
    const std::string gitdir = git_repository_path(repo);
    const char* common = git_repository_commondir(repo);
    writes.file(gitdir + "index");
    writes.file(gitdir + "HEAD");
    if (ref.starts_with("refs/")) writes.file((common ? std::string(common) : gitdir) + ref);
}

// Removes the marker once all the checkout wrote is on the disk; false when it stays.
bool flush_then_remove(const fs::path& marker, const CheckoutWrites& writes) {
    if (const int e = flush_writes(writes); e != 0) {
        base::log::warn(kCommandsTarget, "[git] the checkout could not be flushed ({}); its marker stays",
                        std::strerror(e));
        return false;
    }
    ::unlink(marker.c_str());
    return true;
}

std::string flush_key(const fs::path& marker) {
    std::error_code ec;
    auto key = fs::weakly_canonical(marker, ec);
    return ec ? marker.string() : key.string();
}

// The flushes started on threads of their own, one a vault at most, by the marker's path; the
// process waits for them on its way out.
class PendingFlushes {
public:
    ~PendingFlushes() { wait_all(); }

    void start(const fs::path& marker, CheckoutWrites writes) {
        const std::string key = flush_key(marker);
        wait(key);
        auto shared = std::make_shared<const CheckoutWrites>(std::move(writes));
        try {
            std::thread job([marker, shared] { flush_then_remove(marker, *shared); });
            const std::lock_guard lock(mutex_);
            jobs_.emplace(key, std::move(job));
        } catch (const std::system_error&) {
            flush_then_remove(marker, *shared);
        }
    }

    void wait_for(const fs::path& marker) {
        {
            const std::lock_guard lock(mutex_);
            if (jobs_.empty()) return;
        }
        wait(flush_key(marker));
    }

    void wait_all() {
        std::map<std::string, std::thread> jobs;
        {
            const std::lock_guard lock(mutex_);
            jobs.swap(jobs_);
        }
        for (auto& [key, job] : jobs) job.join();
    }

private:
    void wait(const std::string& key) {
        std::thread job;
        {
            const std::lock_guard lock(mutex_);
            const auto it = jobs_.find(key);
            if (it == jobs_.end()) return;
            job = std::move(it->second);
            jobs_.erase(it);
        }
        job.join();
    }

    std::mutex mutex_;
    std::map<std::string, std::thread> jobs_;
};

PendingFlushes& pending_flushes() {
    static PendingFlushes flushes;
    return flushes;
}

}  // namespace

bool plain_checkout_name(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    std::string folded;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || std::strchr("/\\:*?\"<>|", ch) != nullptr) return false;
        if (c < 0x80) folded += static_cast<char>(std::tolower(c));
    }
    if (name.back() == '.' || name.back() == ' ') return false;
    if (folded.empty() || folded == "." || folded == "..") return false;
    // ".gitignore" is an ordinary file to the checkout; every other ".git…" name is left to it.
    if (name == ".gitignore") return true;
    return !folded.starts_with(".git") && !folded.starts_with("git~");
}

bool nothing_filters(git_repository* repo) {
    const char* workdir = git_repository_workdir(repo);
    if (workdir == nullptr) return false;
    git_config* cfg_raw = nullptr;
    if (git_repository_config_snapshot(&cfg_raw, repo) != 0) {
        git_error_clear();
        return false;
    }
    const Handle<git_config, git_config_free> cfg{cfg_raw};
    if (!config_unset_or_false(cfg.get(), "core.autocrlf") || !config_unset(cfg.get(), "core.eol") ||
        !config_unset(cfg.get(), "core.attributesfile") || !config_unset_or_false(cfg.get(), "core.ignorecase"))
        return false;
    const char* common = git_repository_commondir(repo);
    if (common == nullptr || exists_at(std::string(common) + "info/attributes")) return false;
    if (in_search_path(GIT_CONFIG_LEVEL_XDG, "attributes") || in_search_path(GIT_CONFIG_LEVEL_SYSTEM, "gitattributes"))
        return false;
    return !exists_at(std::string(workdir) + ".gitattributes");
}

std::expected<void, GitError> write_work_tree_files(git_repository* repo, std::span<WorkTreeFile> files,
                                                    CheckoutWrites& writes) {
    const char* workdir_c = git_repository_workdir(repo);
    if (workdir_c == nullptr) return std::unexpected(GitError::git("repository has no working tree"));
    const std::string workdir = workdir_c;
    const std::string objects = std::string(git_repository_commondir(repo)) + "objects";
    const std::size_t threads =
        files.size() < kSpreadFrom ? 1 : std::min<std::size_t>(kMaxWriters, platform::usable_cpus());
    std::atomic<std::size_t> next{0};
    std::mutex failed_mutex;
    std::optional<GitError> failed;
    std::atomic<bool> stop{false};
    // The folders each writer made, apart: the writers run side by side.
    std::vector<CheckoutWrites> made(threads);
    // Each writer takes runs of files in path order, so its folders stay open from one file to the
    // next, and reads the blobs through an object database of its own: the library shares none.
    const auto writer = [&](CheckoutWrites& made_here) {
        auto wrote = [&]() -> std::expected<void, GitError> {
            git_odb* odb_raw = nullptr;
            if (git_odb_open(&odb_raw, objects.c_str()) != 0) return std::unexpected(last_git_error());
            const Odb odb{odb_raw};
            Folders folders(workdir, made_here);
            for (std::size_t at; !stop.load(std::memory_order_relaxed) && (at = next.fetch_add(kRun)) < files.size();)
                for (WorkTreeFile& f : files.subspan(at, std::min(kRun, files.size() - at)))
                    NUVREL_CHECK(write_one(odb.get(), folders, workdir, f));
            return {};
        }();
        if (wrote) return;
        stop = true;
        const std::lock_guard lock(failed_mutex);
        if (!failed) failed = std::move(wrote.error());
    };
    std::vector<std::thread> pool;
    try {
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(writer, std::ref(made[t]));
    } catch (const std::system_error&) {
        // Fewer writers only take longer.
    }
    writer(made[0]);
    for (auto& t : pool) t.join();
    if (failed) return std::unexpected(std::move(*failed));
    for (auto& m : made) writes.add(std::move(m));
    for (const WorkTreeFile& f : files) writes.file(workdir + f.path);
    return {};
}

std::expected<void, GitError> add_paths_between(git_repository* repo, const git_tree* from, const git_tree* to,
                                                CheckoutWrites& writes) {
    const char* workdir = git_repository_workdir(repo);
    if (workdir == nullptr) return std::unexpected(GitError::git("repository has no working tree"));
    NUVREL_TRY(paths, marked_paths(repo, from, to));
    for (const auto& p : paths) writes.path_in(workdir, p.path);
    return {};
}

void CheckoutWrites::file(std::string path) {
    folders.insert(parent_of(path));
    files.push_back(std::move(path));
}

void CheckoutWrites::path_in(const std::string& workdir, std::string_view path) {
    const std::string p(path);
    files.push_back(workdir + p);
    for (std::string folder = parent_of(p);; folder = parent_of(folder)) {
        folders.insert(folder_in(workdir, folder));
        if (folder.empty()) break;
    }
}

void CheckoutWrites::add(CheckoutWrites&& other) {
    if (files.empty())
        files = std::move(other.files);
    else
        files.insert(files.end(), std::make_move_iterator(other.files.begin()),
                     std::make_move_iterator(other.files.end()));
    folders.merge(other.folders);
}

std::expected<std::optional<TreeChangeWritten>, GitError> write_tree_change(git_repository* repo, const git_tree* from,
                                                                            const git_tree* to) {
    NUVREL_TRY(change, plan_tree_change(repo, from, to));
    if (!change) return change;
    // Removals first: a folder that becomes a file, or a file a folder, needs the room.
    NUVREL_CHECK(remove_paths(git_repository_workdir(repo), change->removed, change->writes));
    NUVREL_CHECK(write_work_tree_files(repo, change->written, change->writes));
    return change;
}

std::expected<void, GitError> write_index_of_change(git_repository* repo, const TreeChangeWritten& change) {
    NUVREL_TRY(index, index_on_disk(repo));
    for (const auto& p : change.removed)
        if (git_index_get_bypath(index.get(), p.c_str(), 0) != nullptr &&
            git_index_remove(index.get(), p.c_str(), 0) != 0)
            return std::unexpected(last_git_error());
    for (const WorkTreeFile& f : change.written) {
        // As the library's entry from the file's stat: the device field takes st_rdev, the mode the tree's.
        git_index_entry e{};
        e.ctime.seconds = static_cast<std::int32_t>(f.st.st_ctim.tv_sec);
        e.ctime.nanoseconds = static_cast<std::uint32_t>(f.st.st_ctim.tv_nsec);
        e.mtime.seconds = static_cast<std::int32_t>(f.st.st_mtim.tv_sec);
        e.mtime.nanoseconds = static_cast<std::uint32_t>(f.st.st_mtim.tv_nsec);
        e.dev = static_cast<std::uint32_t>(f.st.st_rdev);
        e.ino = static_cast<std::uint32_t>(f.st.st_ino);
        e.mode = f.mode;
        e.uid = static_cast<std::uint32_t>(f.st.st_uid);
        e.gid = static_cast<std::uint32_t>(f.st.st_gid);
        e.file_size = static_cast<std::uint32_t>(f.st.st_size);
        e.id = f.id;
        e.path = f.path.c_str();
        if (git_index_add(index.get(), &e) != 0) return std::unexpected(last_git_error());
    }
    if (git_index_write(index.get()) != 0) return std::unexpected(last_git_error());
    return {};
}

std::expected<void, GitError> write_checkout_marker(git_repository* repo, const CheckoutMarker& m) {
    // A flush still running would remove this marker.
    pending_flushes().wait_for(marker_path(repo));
    std::string text = "from " + (m.from ? oid_hex(*m.from) : std::string("none")) + "\n";
    text += "tree " + oid_hex(m.tree) + "\n";
    text += "to " + oid_hex(m.to) + "\n";
    text += "ref " + m.ref + "\n";
    text += std::string("index ") + (m.index_absent ? "absent" : "present") + "\n";
    text += "boot " + (m.boot.empty() ? boot_id() : m.boot) + "\n";
    const fs::path path = marker_path(repo);
    if (auto w = base::atomic_write(path, text); !w)
        return std::unexpected(io_error("could not write '" + path.string() + "'", w.error()));
    return {};
}

void remove_checkout_marker(git_repository* repo) {
    ::unlink(marker_path(repo).c_str());
}

void flush_then_remove_checkout_marker(git_repository* repo, CheckoutWrites writes, const std::string& ref) {
    add_repository_files(repo, ref, writes);
    pending_flushes().start(marker_path(repo), std::move(writes));
}

void wait_for_checkout_flushes() {
    pending_flushes().wait_all();
}

#ifdef NUVREL_TEST_BUILD
void set_checkout_flush_hook(CheckoutFlushHook hook) noexcept {
    g_checkout_flush_hook.store(hook, std::memory_order_release);
}
#endif

bool undo_interrupted_checkout(const fs::path& vault) {
    try {
        const fs::path marker_file = vault / ".git" / kMarkerName;
        pending_flushes().wait_for(marker_file);
        if (!exists_at(marker_file.string())) return false;
        ensure_libgit2();
        auto repo = open_vault_repo(vault);
        if (!repo) {
            base::log::warn(kCommandsTarget, "[git] an interrupted checkout could not be undone: {}",
                            repo.error().display());
            return false;
        }
        auto text = base::read_file(marker_path(repo->get()));
        auto marker = text ? parse_marker(*text) : std::nullopt;
        if (!marker) {
            base::log::warn(kCommandsTarget, "[git] the marker of an interrupted checkout is unreadable; it stays");
            return false;
        }
        const bool finish = reference_moved(repo->get(), *marker);
        base::log::info(kCommandsTarget, "[git] a sync checkout to {} was interrupted; {} it", oid_hex(marker->to),
                        finish ? "finishing" : "undoing");
        // An unborn history still has HEAD to point at it.
        if (finish && !marker->from) (void)git_repository_set_head(repo->get(), marker->ref.c_str());
        auto resolved = resolve_checkout(repo->get(), *marker, finish);
        if (!resolved) {
            base::log::warn(kCommandsTarget, "[git] an interrupted checkout could not be {}: {}",
                            finish ? "finished" : "undone", resolved.error().display());
            return false;
        }
        if (!resolved->kept.empty())
            base::log::warn(kCommandsTarget,
                            "[git] {} changed after the interrupted checkout {} kept as {}, for the next commit: {}",
                            resolved->kept.size() == 1 ? "a file" : fmt::format("{} files", resolved->kept.size()),
                            resolved->kept.size() == 1 ? "is" : "are",
                            resolved->kept.size() == 1 ? "it is" : "they are", listed(resolved->kept));
        add_repository_files(repo->get(), marker->ref, resolved->writes);
        flush_then_remove(marker_path(repo->get()), resolved->writes);
        if (finish && resolved->rewritten > 0)
            base::log::warn(kCommandsTarget, "[git] a checkout whose files were not all on the disk was finished");
        if (!finish)
            base::log::warn(kCommandsTarget, "[git] a checkout cut short was undone; the work tree is at {} again",
                            marker->from ? oid_hex(*marker->from) : std::string("an empty history"));
        return resolved->wrote;
    } catch (const std::exception& e) {
        base::log::warn(kCommandsTarget, "[git] an interrupted checkout could not be undone: {}", e.what());
        return false;
    }
}

}  // namespace nuvrel::history
