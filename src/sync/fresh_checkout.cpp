/*
 * Checks out a tree into a repository that has no index yet, or steps aside so that the library
 * can do it. All the doubts are settled first: the tree is walked into a flat list of files and
 * folders, and any surprise returns false before a byte is written. After that the files are
 * written, and the index is built in memory from their stat data and renamed into place last. From
 * the first write on, a failure is an error and no longer false, because the work tree may have
 * changed.
 */
#include "sync/fresh_checkout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/expected.hpp"
#include "history/work_tree_files.hpp"
#include "sync/git_handles.hpp"

namespace nuvrel::sync::detail {

namespace {

constexpr std::size_t kIndexOidBytes = 20;
constexpr std::size_t kIndexHeaderBytes = 12;
constexpr std::size_t kIndexEntryFixedBytes = 62;  // stat data, object id and flags, before the path
constexpr std::uint16_t kIndexNameMask = 0x0fff;
// The root counts as depth 0, so folders nested 64 deep are accepted and the next level is
// refused, which also bounds the recursion.
constexpr int kMaxFreshDepth = 64;
constexpr std::size_t kMaxFreshPath = 3000;  // well inside every limit the library checks

using FreshFile = history::WorkTreeFile;

// Entries in the tree's order; false when the tree holds anything but plain files and folders.
bool collect_fresh_files(git_repository* repo, const git_tree* tree, const std::string& prefix, int depth,
                         std::vector<FreshFile>& files, std::vector<std::string>& folders) {
    if (depth > kMaxFreshDepth) return false;
    const std::size_t n = git_tree_entrycount(tree);
    for (std::size_t i = 0; i < n; ++i) {
        const git_tree_entry* e = git_tree_entry_byindex(tree, i);
        const std::string_view name = git_tree_entry_name(e);
        if (!history::plain_checkout_name(name)) return false;
        std::string path = prefix;
        path += name;
        if (path.size() > kMaxFreshPath) return false;
        const auto raw = static_cast<std::uint32_t>(git_tree_entry_filemode_raw(e));
        // The raw mode is compared, not a normalised one, so an unusual mode such as 0100664 ends
        // the walk with false, as do symbolic links and submodules.
        if (raw == GIT_FILEMODE_TREE && git_tree_entry_type(e) == GIT_OBJECT_TREE) {
            git_tree* sub_raw = nullptr;
            if (git_tree_lookup(&sub_raw, repo, git_tree_entry_id(e)) != 0) return false;
            Tree sub{sub_raw};
            // Folder names serve only the duplicate check in checkout_into_unborn; the index lists
            // files alone.
            folders.push_back(path);
            if (!collect_fresh_files(repo, sub.get(), path + "/", depth + 1, files, folders)) return false;
        } else if ((raw == GIT_FILEMODE_BLOB || raw == GIT_FILEMODE_BLOB_EXECUTABLE) &&
                   git_tree_entry_type(e) == GIT_OBJECT_BLOB) {
            FreshFile f;
            f.path = std::move(path);
            f.id = *git_tree_entry_id(e);
            f.mode = raw;
            files.push_back(std::move(f));
        } else {
            return false;
        }
    }
    return true;
}

// Uses lstat, so a dangling symbolic link counts as present. Any failure other than ENOENT counts
// as present too, which sends a doubtful case to the library.
bool exists_at(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Nothing in the work tree stands where the tree puts a name: its top-level names are all new.
bool work_tree_clear(const std::string& workdir, const git_tree* tree) {
    // A folder that cannot be listed is treated as not clear.
    DIR* d = ::opendir(workdir.c_str());
    if (d == nullptr) return false;
    bool clear = true;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == ".." || name == ".git") continue;
        // Comparing top-level names is enough: where a folder's own name is new, nothing can stand
        // below it. Files the tree does not name are left alone and do not prevent the checkout.
        if (git_tree_entry_byname(tree, e->d_name) != nullptr) {
            clear = false;
            break;
        }
    }
    ::closedir(d);
    return clear;
}

SyncError os_error(const std::string& what, int err) {
    return SyncError::git(what + ": " + std::strerror(err));
}

// Index numbers are big-endian: 258 is stored as 00 00 01 02.
void put_be32(char* at, std::uint32_t v) {
    at[0] = static_cast<char>(v >> 24);
    at[1] = static_cast<char>(v >> 16);
    at[2] = static_cast<char>(v >> 8);
    at[3] = static_cast<char>(v);
}

// Version 2, no extension: what the library writes for a fresh index of these entries.
std::expected<std::string, SyncError> fresh_index_bytes(const std::vector<FreshFile>& files) {
    std::string out;
    // The 40 bytes for each path are only an estimate for the reservation; longer paths make the
    // string grow.
    out.reserve(kIndexHeaderBytes + files.size() * (kIndexEntryFixedBytes + 40) + kIndexOidBytes);
    out.resize(kIndexHeaderBytes);
    std::memcpy(out.data(), "DIRC", 4);
    put_be32(out.data() + 4, 2);
    put_be32(out.data() + 8, static_cast<std::uint32_t>(files.size()));
    for (const FreshFile& f : files) {
        const std::size_t len = f.path.size();
        // Rounds the entry up to a multiple of 8 with at least one zero after the path. A 1-byte
        // path gives 71, rounded down to 64, so one zero; a 10-byte path gives 80, so eight zeros.
        const std::size_t size = (kIndexEntryFixedBytes + len + 8) & ~std::size_t{7};
        const std::size_t at = out.size();
        out.resize(at + size);  // the padding stays zero
        char* p = out.data() + at;
        // As the library's entry from the file's stat: the device field takes st_rdev, the mode the tree's.
        const std::uint32_t fields[10] = {static_cast<std::uint32_t>(f.st.st_ctim.tv_sec),
                                          static_cast<std::uint32_t>(f.st.st_ctim.tv_nsec),
                                          static_cast<std::uint32_t>(f.st.st_mtim.tv_sec),
                                          static_cast<std::uint32_t>(f.st.st_mtim.tv_nsec),
                                          static_cast<std::uint32_t>(f.st.st_rdev),
                                          static_cast<std::uint32_t>(f.st.st_ino),
                                          f.mode,
                                          static_cast<std::uint32_t>(f.st.st_uid),
                                          static_cast<std::uint32_t>(f.st.st_gid),
                                          static_cast<std::uint32_t>(f.st.st_size)};
        // The format has 32 bits for each field, so larger values such as a big file's size keep
        // only their low 32 bits.
        for (int i = 0; i < 10; ++i) put_be32(p + 4 * i, fields[i]);
        std::memcpy(p + 40, f.id.id, kIndexOidBytes);
        // The low 12 bits carry the path length and the upper four stay zero, which marks a stage
        // 0 entry without extended flags. A path of 300 bytes gives 01 2c. kMaxFreshPath keeps
        // lengths below the mask.
        const auto flags = static_cast<std::uint16_t>(std::min<std::size_t>(len, kIndexNameMask));
        p[60] = static_cast<char>(flags >> 8);
        p[61] = static_cast<char>(flags);
        std::memcpy(p + kIndexEntryFixedBytes, f.path.data(), len);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    // The checksum covers everything before it, so it has to be computed after the last entry is
    // in place.
    if (EVP_Digest(out.data(), out.size(), md, &md_len, EVP_sha1(), nullptr) != 1 || md_len != kIndexOidBytes)
        return std::unexpected(SyncError::git("could not checksum the index"));
    out.append(reinterpret_cast<const char*>(md), md_len);
    return out;
}

// Through a lock file renamed over the index, as the library replaces it.
std::expected<void, SyncError> write_index_file(const std::string& target, const std::string& bytes) {
    const std::string lock = target + ".lock";
    // O_EXCL makes creating the file the act of taking the lock: of two processes, one gets it and
    // the other sees EEXIST.
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST)
            return std::unexpected(
                SyncError::git("the index is locked; this might be due to a concurrent or crashed process"));
        return std::unexpected(os_error("failed to create locked file '" + lock + "'", errno));
    }
    // Removes the lock so that a failed write does not block later index updates. The error number
    // is passed in because unlink may change errno.
    const auto fail = [&](const char* what, int err) {
        ::unlink(lock.c_str());
        return std::unexpected(os_error(std::string(what) + " '" + lock + "'", err));
    };
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in for it.
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return fail("failed to write", err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return fail("failed to close", errno);
    // The rename swaps the whole file in at once, so a reader finds either no index or a complete
    // one.
    if (::rename(lock.c_str(), target.c_str()) != 0) return fail("failed to rename lockfile to", errno);
    return {};
}

}  // namespace

std::expected<bool, SyncError> checkout_into_unborn(git_repository* repo, const git_tree* tree,
                                                    history::CheckoutWrites& writes) {
    const char* workdir_c = git_repository_workdir(repo);
    const char* gitdir_c = git_repository_path(repo);
    if (workdir_c == nullptr || gitdir_c == nullptr) return false;
    const std::string workdir = workdir_c;
    const std::string index_path = std::string(gitdir_c) + "index";
    if (exists_at(index_path) || exists_at(index_path + ".lock")) return false;
    if (!history::nothing_filters(repo) || !work_tree_clear(workdir, tree)) return false;

    std::vector<FreshFile> files;
    std::vector<std::string> folders;
    if (!collect_fresh_files(repo, tree, "", 0, files, folders)) {
        // A failed tree lookup leaves its message in the library's error state; it is cleared
        // because falling back is not a failure.
        git_error_clear();
        return false;
    }
    {
        // A name twice, or a file where a folder is: a damaged tree, for the library to judge.
        std::vector<std::string_view> names;
        names.reserve(files.size() + folders.size());
        for (const auto& f : files) names.push_back(f.path);
        for (const auto& d : folders) names.push_back(d);
        std::sort(names.begin(), names.end());
        // Sorting brings equal paths together, so a file "a" and a folder "a" become neighbours.
        // The views point into the two vectors, which must not change inside this block.
        if (std::adjacent_find(names.begin(), names.end()) != names.end()) return false;
    }

    // Each file whole under its name, as every page writer leaves it, even when the process is
    // killed part way (the apply's marker then has it undone).
    if (auto w = history::write_work_tree_files(repo, files, writes); !w)
        return std::unexpected(SyncError::git(w.error().text));

    // The index format wants its entries in ascending byte order of path. The collected entries
    // carry no stat data, so the index can only be built after the files have been written.
    std::sort(files.begin(), files.end(), [](const FreshFile& a, const FreshFile& b) { return a.path < b.path; });
    NUVREL_TRY(bytes, fresh_index_bytes(files));
    NUVREL_CHECK(write_index_file(index_path, bytes));
    return true;
}

}  // namespace nuvrel::sync::detail
