#pragma once
// The pack of a snapshot bundle, made from the repository's own packs: their entries are copied as
// they are (an offset delta's distance rewritten to where its base lands in the new pack), so the
// objects are neither inflated nor searched for deltas again. An entry whose base the new pack
// does not hold before it is written whole; objects no usable pack holds (loose ones) are packed
// by the library as any bundle's. Included only by this module's sources.
#include <git2/oid.h>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "sync/bundle.hpp"

namespace nuvrel::sync::detail {

// Where the pack goes, a piece at a time.
class PackSink {
public:
    virtual ~PackSink() = default;
    // About how many bytes will follow (at most this many, unless loose objects are packed).
    virtual void expect(std::uint64_t bytes) { (void)bytes; }
    // False stops the writing.
    virtual bool write(std::span<const std::uint8_t> bytes) = 0;
};

// Writes a pack holding exactly `objects` (each id once) to `sink`.
std::expected<void, SyncError> write_copied_pack(git_repository* repo, std::vector<git_oid> objects, PackSink& sink);

}  // namespace nuvrel::sync::detail
