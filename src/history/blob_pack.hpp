#pragma once
// Many new file contents written into the repository as one pack instead of one loose object
// each: a loose object costs a dozen system calls (its folder, a temporary file, a rename, and
// the library's look for it in every store first), a pack a few writes for the whole batch.
// The pack holds whole objects only (no deltas). Its index is written here, byte for byte as
// the library's pack indexer writes it for the same pack (PackIndexing::library, the
// reference, hands the pack to that indexer instead).
#include <git2/oid.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "history/git_error.hpp"

struct git_repository;

namespace nuvrel::history {

// A blob made ready for a pack, on any thread: its id (as git names it), and where its entry in
// the pack (a header and the deflated bytes) is in the buffer it was made into.
struct PackableBlob {
    git_oid id{};
    std::size_t at = 0;
    std::size_t length = 0;
    std::uint32_t crc = 0;  // of the entry, as the pack's index holds it
};

// Makes blobs ready for a pack; one for each thread.
class BlobDeflater {
public:
    BlobDeflater();
    ~BlobDeflater();
    BlobDeflater(const BlobDeflater&) = delete;
    BlobDeflater& operator=(const BlobDeflater&) = delete;

    // Appends the blob's pack entry to `entries`; false when the bytes could not be made ready
    // (the blob then goes in the ordinary way).
    bool make(std::string_view bytes, std::string& entries, PackableBlob& out);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

enum class PackIndexing { own, library };

class BlobPack {
public:
    // Below this many blobs the loose objects cost less than a pack and its index.
    static constexpr std::size_t kWorthFrom = 100;

    BlobPack();
    ~BlobPack();
    BlobPack(const BlobPack&) = delete;
    BlobPack& operator=(const BlobPack&) = delete;

    // Room for this many more bytes of entries.
    void reserve(std::size_t bytes);
    // Takes a blob, its entry in `entries`; a blob already taken is taken once.
    void add(const PackableBlob& blob, std::string_view entries);
    std::size_t count() const;

    // Writes the pack and its index into the repository's pack folder; afterwards the
    // repository's object database finds every blob taken. On failure nothing of it is listed.
    // Answers the pack's name ("pack-" and its checksum's hex digits).
    std::expected<std::string, GitError> write(git_repository* repo, PackIndexing indexing = PackIndexing::own);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace nuvrel::history
