#pragma once
// The repository's index file written byte for byte as the library's own writer writes it, from
// the library's in-memory index, but checksummed with a plain SHA-1 instead of the library's
// collision-detecting one, which costs most of a commit in a large vault.
//
// What the library writes depends on two things it keeps to itself: its tree cache and the
// stamp of the index file it last read or wrote (entries changed at or after that stamp are
// checked against the work tree). The writer learns both from a file the library has just
// written and then follows them through the changes a commit makes; whenever it cannot follow,
// it forgets, and the library's writer runs again.
// The plain SHA-1 is OpenSSL's. Its state is kept at steps through the last bytes written, so
// that a write hashes again only from the first byte that differs; the file replaced is let go
// on a thread of its own (freeing its pages is the dearest part of replacing a large file), where
// a large file is also checksummed and written while the caller goes on.
// When a commit changed only entries of paths already there, the last bytes are changed in
// place at those entries, and only the entries then newer than the stamp are looked at again.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "history/git_error.hpp"

struct git_repository;
struct git_index;

namespace nuvrel::history {

class IndexWriter {
public:
    IndexWriter();
    ~IndexWriter();
    IndexWriter(const IndexWriter&) = delete;
    IndexWriter& operator=(const IndexWriter&) = delete;

    // The library read the index file (or a new index was opened): nothing is known of it.
    void library_read();
    // The library changed its tree cache in a way not followed here (it built a tree from the
    // whole index, or removed entries on its own).
    void tree_cache_unknown();
    // The library added or removed the entry at `path` (its tree cache drops the path's folders).
    void entry_changed(std::string_view path);

    // Whether write() can stand in for the library's writer on this index now;
    // `without_conflicts`: the caller knows the index has none, so it is not searched for them.
    bool can_write(git_index* index, bool without_conflicts = false);
    // Writes the index file as the library would, and leaves the in-memory index as the
    // library's writer leaves it.
    std::expected<void, GitError> write(git_repository* repo, git_index* index);
    // write() in two parts: start_write() settles what needs the repository (the entries the
    // work tree must confirm) and makes the bytes; `in_background`, the checksum and the file are
    // then made on the writer's own thread while the caller goes on. finish_write() waits for the
    // file and answers it. The bytes are the writer's own: the index may change meanwhile. Every
    // other call waits for the file first (its outcome is then known only by written_file()).
    void start_write(git_repository* repo, git_index* index, bool in_background);
    std::expected<void, GitError> finish_write();
    // The file's status just after the write finish_write() last answered; none when it failed.
    const struct stat* written_file() const;

    // Before the library's writer runs: after writes of our own, the library's stamp is older
    // than the file's, so the entries it would check are settled here first, against the
    // file's real stamp, exactly as the library would have.
    void before_library_write(git_repository* repo, git_index* index);
    // After the library's writer wrote the file: learns the tree cache and stamp from it.
    void after_library_write(git_index* index);

    // The bytes write() would put in the file now; nothing is written or changed. None when
    // write() could not stand in.
    std::expected<std::string, GitError> planned_bytes(git_repository* repo, git_index* index);

    struct Impl;
    struct Carry;

private:
    // The bytes of the write started, checksummed and written to its file through the lock file.
    std::expected<void, GitError> write_file();
    void wait_for_write();

    std::unique_ptr<Impl> impl_;
    std::unique_ptr<Carry> carry_;  // kept when the writer forgets what it learnt
};

// What the writer learns from an index file: its form and its tree cache, spelled again as the
// library spells it. None unless the file is in the form the library writes.
struct IndexFileShape {
    std::uint32_t version = 0;
    std::optional<std::string> tree_cache;  // the TREE extension's data; none without one
};
std::optional<IndexFileShape> read_index_file_shape(std::string_view file);

}  // namespace nuvrel::history
