#include "history/work_tree_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "history/git_raii.hpp"
#include "history/log_targets.hpp"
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

// Folders of the work tree made once each; anything but a folder on the way is refused, so a
// link never leads a write out of the vault.
class Folders {
public:
    explicit Folders(std::string workdir) : workdir_(std::move(workdir)) {}

    std::expected<void, GitError> make_parents(const std::string& path) {
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            std::string folder = path.substr(0, slash);
            if (known_.contains(folder)) continue;
            const std::string full = workdir_ + folder;
            if (::mkdir(full.c_str(), 0755) != 0) {
                const int err = errno;
                struct stat st {};
                if (err != EEXIST || ::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                    return std::unexpected(os_error("failed to make directory '" + full + "'", err));
            }
            known_.insert(std::move(folder));
        }
        return {};
    }

private:
    std::string workdir_;
    std::unordered_set<std::string> known_;
};

std::expected<void, GitError> flush_folders(const std::string& workdir, const std::set<std::string>& folders) {
    for (const auto& f : folders) {
        const std::string full = f.empty() ? workdir : workdir + f;
        if (auto r = base::flush_folder(full); !r && !r.error().is_not_found())
            return std::unexpected(io_error("could not flush '" + full + "'", r.error()));
    }
    return {};
}

// One run of files staged, at most one flush group, waiting for its flush to give them names.
struct StagedRun {
    std::span<WorkTreeFile> files;
    std::vector<base::StagedFile> staged;
};

std::expected<StagedRun, GitError> stage_run(git_odb* odb, const std::string& workdir, std::span<WorkTreeFile> run,
                                             Folders& folders) {
    StagedRun out{run, {}};
    out.staged.reserve(run.size());
    for (WorkTreeFile& f : run) {
        NUVREL_CHECK(folders.make_parents(f.path));
        git_odb_object* raw = nullptr;
        if (git_odb_read(&raw, odb, &f.id) != 0) return std::unexpected(last_git_error());
        const Handle<git_odb_object, git_odb_object_free> blob{raw};
        const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(git_odb_object_data(blob.get())),
                                                  git_odb_object_size(blob.get()));
        const auto mode =
            f.mode == GIT_FILEMODE_BLOB_EXECUTABLE ? base::NewFileMode::executable : base::NewFileMode::ordinary;
        auto file = base::StagedFile::write_unflushed(workdir + f.path, bytes, mode);
        if (!file) return std::unexpected(io_error("could not write '" + workdir + f.path + "'", file.error()));
        out.staged.push_back(std::move(*file));
    }
    return out;
}

// Once the run's flush group is finished: each file takes its name.
std::expected<void, GitError> name_run(const std::string& workdir, StagedRun& run, std::span<const int> flushed) {
    for (std::size_t i = 0; i < run.files.size(); ++i) {
        WorkTreeFile& f = run.files[i];
        const std::string full = workdir + f.path;
        if (flushed[i] != 0) return std::unexpected(os_error("could not flush '" + full + "'", flushed[i]));
        if (auto r = run.staged[i].take_name(full, base::StagedFile::FolderFlush::by_caller); !r)
            return std::unexpected(io_error("could not write '" + full + "'", r.error()));
        if (::lstat(full.c_str(), &f.st) != 0) return std::unexpected(os_error("failed to stat '" + full + "'", errno));
    }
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

// Puts the work tree and index back to the marker's `from`.
std::expected<void, GitError> undo_checkout(git_repository* repo, const CheckoutMarker& m) {
    NUVREL_TRY(written_tree, lookup_tree(repo, m.tree));
    std::optional<Tree> from;
    if (m.from) {
        NUVREL_TRY(t, tree_of_commit(repo, *m.from));
        from = std::move(t);
    }
    const git_tree* back = from ? from->get() : nullptr;
    const std::string workdir = git_repository_workdir(repo);
    {
        // First, so the folders they stand in can go.
        git_diff* raw = nullptr;
        if (git_diff_tree_to_tree(&raw, repo, written_tree.get(), const_cast<git_tree*>(back), nullptr) != 0)
            return std::unexpected(last_git_error());
        const Diff diff{raw};
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i)
            paths.emplace_back(git_diff_get_delta(diff.get(), i)->new_file.path);
        remove_stray_temporaries(workdir, paths);
    }
    NUVREL_TRY(change, write_tree_change(repo, written_tree.get(), back));
    const std::string index_file = std::string(git_repository_path(repo)) + "index";
    if (change) {
        if (m.index_absent) {
            if (::unlink(index_file.c_str()) != 0 && errno != ENOENT)
                return std::unexpected(os_error("could not remove '" + index_file + "'", errno));
            return {};
        }
        return write_index_of_change(repo, *change);
    }
    // What only the library checks out, it puts back.
    std::optional<Tree> none;
    if (!back) {
        NUVREL_TRY(t, empty_tree(repo));
        none = std::move(t);
        back = none->get();
    }
    git_checkout_options opts;
    git_checkout_options_init(&opts, GIT_CHECKOUT_OPTIONS_VERSION);
    opts.checkout_strategy = GIT_CHECKOUT_FORCE;
    opts.baseline = written_tree.get();
    if (git_checkout_tree(repo, reinterpret_cast<const git_object*>(back), &opts) != 0)
        return std::unexpected(last_git_error());
    if (m.index_absent && ::unlink(index_file.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(os_error("could not remove '" + index_file + "'", errno));
    return {};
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

std::expected<void, GitError> write_work_tree_files(git_repository* repo, std::span<WorkTreeFile> files) {
    const char* workdir_c = git_repository_workdir(repo);
    if (workdir_c == nullptr) return std::unexpected(GitError::git("repository has no working tree"));
    const std::string workdir = workdir_c;
    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo) != 0) return std::unexpected(last_git_error());
    const Odb odb{odb_raw};
    Folders folders(workdir);
    std::set<std::string> written_into;
    // The next run is written while the last ones flush; their files stay open until the batch
    // has waited for its groups (declared after, so ended first).
    std::deque<StagedRun> flushing;
    platform::FileFlushBatch batch;
    auto name_oldest = [&]() -> std::expected<void, GitError> {
        std::vector<int> flushed(flushing.front().files.size(), 0);
        batch.finish(flushed);
        NUVREL_CHECK(name_run(workdir, flushing.front(), flushed));
        flushing.pop_front();
        return {};
    };
    for (std::size_t at = 0; at < files.size(); at += platform::FileFlushBatch::kBatch) {
        auto run = files.subspan(at, std::min(platform::FileFlushBatch::kBatch, files.size() - at));
        NUVREL_TRY(staged, stage_run(odb.get(), workdir, run, folders));
        for (const auto& f : run) written_into.insert(parent_of(f.path));
        if (batch.started() == platform::FileFlushBatch::kGroups) NUVREL_CHECK(name_oldest());
        std::vector<int> fds;
        fds.reserve(staged.staged.size());
        for (const auto& s : staged.staged) fds.push_back(s.fd());
        batch.start(fds);
        flushing.push_back(std::move(staged));
    }
    while (!flushing.empty()) NUVREL_CHECK(name_oldest());
    return flush_folders(workdir, written_into);
}

std::expected<std::optional<TreeChangeWritten>, GitError> write_tree_change(git_repository* repo, const git_tree* from,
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

    const std::string workdir = git_repository_workdir(repo);
    // Removals first: a folder that becomes a file, or a file a folder, needs the room.
    std::set<std::string> left;
    for (const auto& p : out.removed) {
        const std::string full = workdir + p;
        if (::unlink(full.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(os_error("could not remove '" + full + "'", errno));
        for (std::string parent = parent_of(p); !parent.empty(); parent = parent_of(parent)) left.insert(parent);
    }
    std::vector<std::string> emptied(left.begin(), left.end());
    std::sort(emptied.begin(), emptied.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::set<std::string> flush;
    for (const auto& p : out.removed) flush.insert(parent_of(p));
    for (const auto& folder : emptied)
        if (::rmdir((workdir + folder).c_str()) == 0) flush.insert(parent_of(folder));
    NUVREL_CHECK(write_work_tree_files(repo, out.written));
    NUVREL_CHECK(flush_folders(workdir, flush));
    return std::optional<TreeChangeWritten>{std::move(out)};
}

std::expected<void, GitError> write_index_of_change(git_repository* repo, const TreeChangeWritten& change) {
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repo) != 0) return std::unexpected(last_git_error());
    const Index index{raw};
    // The file as it is on disk now, whatever this handle read before.
    if (git_index_read(index.get(), 1) != 0) return std::unexpected(last_git_error());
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
    std::string text = "from " + (m.from ? oid_hex(*m.from) : std::string("none")) + "\n";
    text += "tree " + oid_hex(m.tree) + "\n";
    text += "to " + oid_hex(m.to) + "\n";
    text += "ref " + m.ref + "\n";
    text += std::string("index ") + (m.index_absent ? "absent" : "present") + "\n";
    const fs::path path = marker_path(repo);
    if (auto w = base::atomic_write(path, text); !w)
        return std::unexpected(io_error("could not write '" + path.string() + "'", w.error()));
    return {};
}

void remove_checkout_marker(git_repository* repo) {
    // Left behind, it is found done next time: the reference has moved.
    ::unlink(marker_path(repo).c_str());
}

bool undo_interrupted_checkout(const fs::path& vault) {
    try {
        if (!exists_at((vault / ".git" / kMarkerName).string())) return false;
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
        git_oid at{};
        if (git_reference_name_to_id(&at, repo->get(), marker->ref.c_str()) == 0 && git_oid_equal(&at, &marker->to)) {
            // Done but for the marker; an unborn history still has HEAD to point at it.
            if (!marker->from) (void)git_repository_set_head(repo->get(), marker->ref.c_str());
            remove_checkout_marker(repo->get());
            return false;
        }
        git_error_clear();
        if (auto u = undo_checkout(repo->get(), *marker); !u) {
            base::log::warn(kCommandsTarget, "[git] an interrupted checkout could not be undone: {}",
                            u.error().display());
            return false;
        }
        remove_checkout_marker(repo->get());
        base::log::warn(kCommandsTarget, "[git] a checkout cut short was undone; the work tree is at {} again",
                        marker->from ? oid_hex(*marker->from) : std::string("an empty history"));
        return true;
    } catch (const std::exception& e) {
        base::log::warn(kCommandsTarget, "[git] an interrupted checkout could not be undone: {}", e.what());
        return false;
    }
}

}  // namespace nuvrel::history
