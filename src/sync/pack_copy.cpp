/*
 * Writes a pack of the wanted objects, reusing the compressed entries of the repository's existing
 * packs where it can. Each source pack is opened with its index, checked, and read forward in file
 * order; an entry is copied as it lies, copied with a new delta distance, or inflated and deflated
 * again. Objects that no usable pack holds are then packed by the library and appended. The
 * positions recorded for placed objects tie the steps together: they decide what is still to do
 * and give the new delta distances. After an error the sink may already have received part of the
 * pack.
 */
#include "sync/pack_copy.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "history/pack_entry.hpp"
#include "sync/git_handles.hpp"

namespace nuvrel::sync::detail {
namespace {

namespace fs = std::filesystem;
using history::PackEntryType;

constexpr std::size_t kIdBytes = 20;
constexpr std::size_t kPackHeaderBytes = 12;
constexpr std::size_t kIdxHeaderBytes = 8 + 256 * 4;  // signature, version, fan-out table
// Marks a wanted object that has no entry yet; no real pack position reaches this value.
constexpr std::uint64_t kUnplaced = std::numeric_limits<std::uint64_t>::max();
// What one read of a source pack takes; an entry longer than this is read on its own.
constexpr std::size_t kWindowBytes = 1 << 20;
// The level git deflates objects at by default.
constexpr int kDeflateLevel = 6;

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put_be32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Owns one descriptor and can only be moved. Move assignment swaps, so a descriptor held before is
// closed when the source object dies.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads exactly n bytes or fails: short reads are continued, and reaching the end of the file
// early counts as failure.
bool read_at(int fd, unsigned char* to, std::size_t n, std::uint64_t at) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, to, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        n -= static_cast<std::size_t>(got);
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

// One pack of the repository and its index (version 2), its entries listed in the order they lie.
struct SourcePack {
    Fd file{-1};
    std::uint64_t size = 0;
    // The whole index file in memory; id and crc point or read straight into it.
    std::string idx;
    std::uint32_t count = 0;
    std::vector<std::uint64_t> offsets;  // ascending
    std::vector<std::uint32_t> slots;    // the index's position of the entry at offsets[k]

    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(idx.data()); }
    const unsigned char* id(std::uint32_t slot) const { return bytes() + kIdxHeaderBytes + kIdBytes * slot; }
    // The checksums follow the full id table. With 1000 objects, slot 3 lies at 1032 + 20000 + 12
    // = 21044.
    std::uint32_t crc(std::uint32_t slot) const {
        return be32(bytes() + kIdxHeaderBytes + std::size_t{kIdBytes} * count + 4 * std::size_t{slot});
    }
    // Where the entry at `offset` ends: at the next one, or at the pack's checksum.
    std::uint64_t end_of(std::size_t k) const { return k + 1 < offsets.size() ? offsets[k + 1] : size - kIdBytes; }
    // Finds the object that begins exactly at `offset`. An offset inside an entry gives none, so a
    // wrong delta distance is noticed and not followed.
    std::optional<std::uint32_t> slot_at(std::uint64_t offset) const {
        const auto it = std::lower_bound(offsets.begin(), offsets.end(), offset);
        if (it == offsets.end() || *it != offset) return std::nullopt;
        return slots[static_cast<std::size_t>(it - offsets.begin())];
    }
};

// The pack beside the index `idx_path`; none when either is not what git writes (that pack's
// objects then go the library's way).
std::optional<SourcePack> open_source_pack(const fs::path& idx_path) {
    SourcePack p;
    auto idx = base::read_file(idx_path);
    // An index of no objects still has its header and two trailing checksums, 1072 bytes, which
    // covers the fixed reads that follow.
    if (!idx || idx->size() < kIdxHeaderBytes + 2 * kIdBytes) return std::nullopt;
    p.idx = std::move(*idx);
    const unsigned char* d = p.bytes();
    if (std::memcmp(d, "\377tOc", 4) != 0 || be32(d + 4) != 2) return std::nullopt;
    // The fan-out table is cumulative, so its last value is the number of objects.
    p.count = be32(d + 8 + 255 * 4);
    // Each object takes 28 bytes: id, checksum and short offset. What exceeds this must be whole
    // 8-byte offsets: with 3 objects the fixed part is 1032 + 84 + 40 = 1156, so a file of 1172
    // bytes has two of them.
    const std::size_t fixed = kIdxHeaderBytes + std::size_t{p.count} * (kIdBytes + 8) + 2 * kIdBytes;
    if (p.idx.size() < fixed || (p.idx.size() - fixed) % 8 != 0) return std::nullopt;
    const std::size_t large_count = (p.idx.size() - fixed) / 8;
    const unsigned char* small = d + kIdxHeaderBytes + std::size_t{p.count} * (kIdBytes + 4);
    const unsigned char* large = small + std::size_t{p.count} * 4;

    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_offset(p.count);
    for (std::uint32_t i = 0; i < p.count; ++i) {
        std::uint64_t off = be32(small + 4 * std::size_t{i});
        // A set top bit means that the rest is a position in the table of 64-bit offsets:
        // 0x80000002 picks its third value. The position is checked before it is used, since it
        // comes from the file.
        if (off & 0x80000000u) {
            const std::size_t j = off & 0x7fffffffu;
            if (j >= large_count) return std::nullopt;
            off = (std::uint64_t{be32(large + 8 * j)} << 32) | be32(large + 8 * j + 4);
        }
        by_offset[i] = {off, i};
    }
    // The index is ordered by id. File order lets each entry's end be taken from its successor,
    // and puts the base of an offset delta ahead of the delta.
    std::sort(by_offset.begin(), by_offset.end());

    fs::path pack_path = idx_path;
    pack_path.replace_extension(".pack");
    p.file = Fd(::open(pack_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (p.file.fd < 0 || ::fstat(p.file.fd, &st) != 0) return std::nullopt;
    p.size = static_cast<std::uint64_t>(st.st_size);
    unsigned char head[kPackHeaderBytes];
    unsigned char sum[kIdBytes];
    if (p.size < kPackHeaderBytes + kIdBytes || !read_at(p.file.fd, head, sizeof head, 0) ||
        !read_at(p.file.fd, sum, sizeof sum, p.size - kIdBytes))
        return std::nullopt;
    const std::uint32_t version = be32(head + 4);
    // The index repeats the checksum its pack ends with, just before its own. Comparing the two
    // ties the files together, so an index left beside a different pack is turned down.
    if (std::memcmp(head, "PACK", 4) != 0 || (version != 2 && version != 3) || be32(head + 8) != p.count ||
        std::memcmp(sum, d + p.idx.size() - 2 * kIdBytes, kIdBytes) != 0)
        return std::nullopt;

    p.offsets.reserve(p.count);
    p.slots.reserve(p.count);
    // Starting at 11 lets the first entry begin at 12, right after the header. Strictly rising
    // offsets that end before the checksum mean end_of always lies past the entry's start, so no
    // length is zero or wraps.
    std::uint64_t previous = kPackHeaderBytes - 1;
    for (const auto& [off, slot] : by_offset) {
        if (off <= previous || off >= p.size - kIdBytes) return std::nullopt;
        previous = off;
        p.offsets.push_back(off);
        p.slots.push_back(slot);
    }
    return p;
}

std::vector<SourcePack> source_packs(git_repository* repo) {
    std::vector<SourcePack> packs;
    std::error_code ec;
    // The common directory is used because linked work trees share one object store.
    const fs::path folder = fs::path(git_repository_commondir(repo)) / "objects" / "pack";
    // A missing folder or a failed step ends the listing without an error; objects in packs not
    // reached are left to pack_the_rest.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".idx") continue;
        if (auto p = open_source_pack(it->path())) packs.push_back(std::move(*p));
    }
    // The largest first: a repository packed whole keeps its deltas in one piece.
    std::sort(packs.begin(), packs.end(), [](const SourcePack& a, const SourcePack& b) { return a.size > b.size; });
    return packs;
}

// A source pack read forward through one buffer.
class Window {
public:
    // Keeps a reference, so the source pack has to outlive the window.
    explicit Window(const SourcePack& p) : pack_(p) {}

    // The bytes [at, at + n) of the pack; empty when they cannot be read.
    std::span<const unsigned char> get(std::uint64_t at, std::size_t n) {
        // A returned span stays valid only until the next call of get, or of release_big for a
        // long entry.
        if (n > kWindowBytes) {
            big_.resize(n);
            if (!read_at(pack_.file.fd, big_.data(), n, at)) return {};
            return big_;
        }
        // The buffer is refilled from `at` onwards, which suits rising offsets. If it holds bytes
        // 0 to 1048576 and an entry of 900 bytes begins at 1048000, the read starts again at
        // 1048000. The range asked for must lie inside the pack.
        if (at < start_ || at + n > start_ + bytes_.size()) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, pack_.size - at));
            bytes_.resize(want);
            if (!read_at(pack_.file.fd, bytes_.data(), want, at)) {
                // After a failed read the contents are undefined, so the buffer is emptied to keep
                // a later call from serving them.
                bytes_.clear();
                return {};
            }
            start_ = at;
        }
        return {bytes_.data() + (at - start_), n};
    }
    // Swapping with an empty vector gives the memory back, which clear would not do; one huge
    // object does not hold its space for the rest of the copy.
    void release_big() { std::vector<unsigned char>().swap(big_); }

private:
    const SourcePack& pack_;
    std::vector<unsigned char> bytes_;
    std::uint64_t start_ = 0;
    std::vector<unsigned char> big_;
};

struct Compressor {
    // One compressor serves all objects. It is null when allocation fails; write_whole tests for
    // that, so a copy that never has to deflate still succeeds.
    libdeflate_compressor* c = libdeflate_alloc_compressor(kDeflateLevel);
    ~Compressor() { libdeflate_free_compressor(c); }
};

// The new pack on its way to the sink: checksummed as it goes, handed over a buffer at a time.
class Emitter {
public:
    explicit Emitter(PackSink& sink) : sink_(sink) {}
    ~Emitter() { EVP_MD_CTX_free(sha_); }
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    // Has to succeed before the first put, which feeds the digest set up here.
    bool start() { return sha_ != nullptr && EVP_DigestInit_ex(sha_, EVP_sha1(), nullptr) == 1; }
    // Failures are remembered and reported by finish, so callers need not check each put. The
    // position advances regardless.
    void put(std::span<const unsigned char> bytes) {
        if (!failed_ && EVP_DigestUpdate(sha_, bytes.data(), bytes.size()) != 1) failed_ = true;
        written_ += bytes.size();
        // Flushing first keeps the order: a block of a full window or more goes straight to the
        // sink, and earlier bytes must not still be waiting in the buffer.
        if (buffer_.size() + bytes.size() > kWindowBytes) flush();
        if (bytes.size() >= kWindowBytes) {
            failed_ = failed_ || !sink_.write(bytes);
        } else {
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        }
    }
    // Bytes put so far: where the next entry begins.
    std::uint64_t position() const { return written_; }
    // Puts the checksum after everything and hands the rest over; false when any of it failed.
    bool finish() {
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (failed_ || EVP_DigestFinal_ex(sha_, sum, &len) != 1 || len != kIdBytes) return false;
        // The checksum goes directly into the buffer and not through put, because it does not
        // cover itself.
        buffer_.insert(buffer_.end(), sum, sum + kIdBytes);
        flush();
        return !failed_;
    }

private:
    void flush() {
        // Once something has failed nothing more is sent, but the buffer is still emptied so that
        // it cannot keep growing.
        if (!buffer_.empty()) failed_ = failed_ || !sink_.write(buffer_);
        buffer_.clear();
    }

    PackSink& sink_;
    EVP_MD_CTX* sha_ = EVP_MD_CTX_new();
    Bytes buffer_;
    std::uint64_t written_ = 0;
    bool failed_ = false;
};

class PackCopy {
public:
    PackCopy(git_repository* repo, git_odb* odb, std::vector<git_oid> objects, PackSink& sink)
        : repo_(repo),
          odb_(odb),
          wanted_(std::move(objects)),
          placed_(wanted_.size(), kUnplaced),
          sink_(sink),
          out_(sink) {
        // find searches by bisection, so the ids must be sorted. They must also be distinct: of
        // two equal ids only the first would be found and marked, and the second would still count
        // as unplaced.
        std::sort(wanted_.begin(), wanted_.end(),
                  [](const git_oid& a, const git_oid& b) { return git_oid_cmp(&a, &b) < 0; });
    }

    std::expected<void, SyncError> run() {
        auto packs = source_packs(repo_);
        // An estimate made of all source packs plus header and checksum. Objects deflated again or
        // packed by the library may need more room than this.
        std::uint64_t room = kPackHeaderBytes + kIdBytes;
        for (const auto& p : packs) room += p.size;
        sink_.expect(room);
        if (!out_.start()) return std::unexpected(SyncError::other("cannot create bundle: no pack checksum"));
        // Every wanted object gets exactly one entry, copied, written whole or packed by the library.
        Bytes head = {'P', 'A', 'C', 'K'};
        put_be32(head, 2);
        put_be32(head, static_cast<std::uint32_t>(wanted_.size()));
        out_.put(head);
        for (const auto& p : packs) NUVREL_CHECK(copy_from(p));
        // Comes after all source packs, since it takes whatever is still unplaced by then.
        NUVREL_CHECK(pack_the_rest());
        if (!out_.finish()) return std::unexpected(SyncError::other("cannot create bundle: the pack was not written"));
        return {};
    }

private:
    // Returns the position in wanted_, or its size when the object is not wanted; placed accepts
    // that value and answers false.
    std::size_t find(const unsigned char* raw) const {
        git_oid id;
        std::memcpy(id.id, raw, kIdBytes);
        const auto it = std::lower_bound(wanted_.begin(), wanted_.end(), id,
                                         [](const git_oid& a, const git_oid& b) { return git_oid_cmp(&a, &b) < 0; });
        return it != wanted_.end() && git_oid_equal(&*it, &id) ? static_cast<std::size_t>(it - wanted_.begin())
                                                               : wanted_.size();
    }
    bool placed(std::size_t w) const { return w < wanted_.size() && placed_[w] != kUnplaced; }

    std::expected<void, SyncError> copy_from(const SourcePack& p) {
        Window window(p);
        for (std::size_t k = 0; k < p.offsets.size(); ++k) {
            const std::uint32_t slot = p.slots[k];
            const std::size_t w = find(p.id(slot));
            // An object held by several packs is taken from the first one visited, and later
            // copies are skipped.
            if (w == wanted_.size() || placed(w)) continue;
            // Taken before anything is put. As copy_entry puts nothing when it returns false, the
            // same position holds for write_whole.
            const std::uint64_t at = out_.position();
            const auto entry = window.get(p.offsets[k], static_cast<std::size_t>(p.end_of(k) - p.offsets[k]));
            if (!copy_entry(p, p.offsets[k], slot, entry)) NUVREL_CHECK(write_whole(wanted_[w]));
            // The last use of `entry`: releasing the buffer leaves the span dangling.
            if (entry.size() > kWindowBytes) window.release_big();
            // Set only once the entry is written, so an object is never taken for its own delta's
            // base.
            placed_[w] = at;
        }
        return {};
    }

    // Puts the entry as it is, or with its base's new distance; false, having put nothing, when
    // it cannot stand in the new pack so.
    bool copy_entry(const SourcePack& p, std::uint64_t offset, std::uint32_t slot, std::span<const unsigned char> e) {
        // Only an entry whose bytes are those its index was written for is copied unread.
        if (e.empty() || libdeflate_crc32(0, e.data(), e.size()) != p.crc(slot)) return false;
        const auto h = history::read_pack_entry_header(e);
        if (!h) return false;
        // Whole objects carry no reference to their surroundings, so their bytes are valid
        // anywhere.
        switch (static_cast<PackEntryType>(h->type)) {
            case PackEntryType::commit:
            case PackEntryType::tree:
            case PackEntryType::blob:
            case PackEntryType::tag:
                out_.put(e);
                return true;
            case PackEntryType::ref_delta: {
                // The base is named by id, so the bytes need no change, but it must already be in
                // the new pack. A base that is not wanted, or comes later, makes the object be
                // written whole.
                if (e.size() < h->length + kIdBytes || !placed(find(e.data() + h->length))) return false;
                out_.put(e);
                return true;
            }
            case PackEntryType::ofs_delta: {
                const auto d = history::read_delta_distance(e.subspan(h->length));
                // The distance counts back from this entry's start, so one beyond `offset` would
                // wrap the subtraction below.
                if (!d || d->distance == 0 || d->distance > offset) return false;
                const auto base_slot = p.slot_at(offset - d->distance);
                if (!base_slot) return false;
                // The base may have been copied from another pack or written whole. Its content is
                // the same either way, so the delta still applies.
                const std::size_t base = find(p.id(*base_slot));
                if (!placed(base)) return false;
                unsigned char distance[history::kMaxPackEntryHeader];
                // Copying leaves entries out, so distances shift. A delta at 900 with its base at
                // 500 stores 400; if they land at 412 and 212, it must store 200. The position is
                // read before the header is put, because distances count from the entry's first
                // byte.
                const std::size_t n = history::write_delta_distance(out_.position() - placed_[base], distance);
                out_.put(e.first(h->length));
                out_.put(std::span<const unsigned char>(distance, n));
                // Skips the old distance by its own length, as the new one may take fewer or more
                // bytes. The compressed delta follows unchanged.
                out_.put(e.subspan(h->length + d->length));
                return true;
            }
        }
        return false;
    }

    // The object inflated whole and deflated again as a whole entry.
    std::expected<void, SyncError> write_whole(const git_oid& id) {
        git_odb_object* raw = nullptr;
        if (git_odb_read(&raw, odb_, &id) != 0) return std::unexpected(last_git_error());
        Handle<git_odb_object, git_odb_object_free> obj{raw};
        const auto type = git_odb_object_type(obj.get());
        // The library's numbers for commit, tree, blob and tag equal the pack format's entry
        // types, so within this range the value goes into the header as it is.
        if (type < GIT_OBJECT_COMMIT || type > GIT_OBJECT_TAG)
            return std::unexpected(SyncError::other("cannot create bundle: object of an unknown type"));
        const auto* data = static_cast<const unsigned char*>(git_odb_object_data(obj.get()));
        const std::size_t size = git_odb_object_size(obj.get());
        if (compressor_.c == nullptr) return std::unexpected(SyncError::other("cannot create bundle: out of memory"));
        unsigned char head[history::kMaxPackEntryHeader];
        // The entry header records the inflated size, not the compressed one.
        const std::size_t n = history::write_pack_entry_header(static_cast<unsigned>(type), size, head);
        Bytes deflated(libdeflate_zlib_compress_bound(compressor_.c, size));
        const std::size_t made = libdeflate_zlib_compress(compressor_.c, data, size, deflated.data(), deflated.size());
        if (made == 0) return std::unexpected(SyncError::other("cannot create bundle: an object did not deflate"));
        out_.put(std::span<const unsigned char>(head, n));
        out_.put(std::span<const unsigned char>(deflated.data(), made));
        return {};
    }

    // What no source pack held, packed by the library with its delta search.
    std::expected<void, SyncError> pack_the_rest() {
        // Kept for comparison with the count in the library's pack, which shows whether each
        // inserted object came out.
        const auto inserted = static_cast<std::size_t>(std::count(placed_.begin(), placed_.end(), kUnplaced));
        if (inserted == 0) return {};
        git_packbuilder* raw = nullptr;
        if (git_packbuilder_new(&raw, repo_) != 0) return std::unexpected(last_git_error());
        Packbuilder pb{raw};
        for (std::size_t w = 0; w < wanted_.size(); ++w)
            if (!placed(w) && git_packbuilder_insert(pb.get(), &wanted_[w], nullptr) != 0)
                return std::unexpected(last_git_error());
        // Zero lets the library choose the number of threads from the processors present.
        git_packbuilder_set_threads(pb.get(), 0);
        git_buf pack = GIT_BUF_INIT;
        if (git_packbuilder_write_buf(&pack, pb.get()) != 0) {
            git_buf_dispose(&pack);
            return std::unexpected(last_git_error());
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(pack.ptr);
        // The size is tested first, so the header reads stay inside the buffer. The library's own
        // header and checksum are dropped, since the new pack has its own: 1000 bytes contribute
        // 968.
        const bool whole = pack.size >= kPackHeaderBytes + kIdBytes && std::memcmp(bytes, "PACK", 4) == 0 &&
                           be32(bytes + 8) == inserted;
        // Its entries keep their places relative to one another, so its deltas stay valid.
        if (whole)
            out_.put(std::span<const unsigned char>(bytes + kPackHeaderBytes, pack.size - kPackHeaderBytes - kIdBytes));
        git_buf_dispose(&pack);
        if (!whole) return std::unexpected(SyncError::other("cannot create bundle: the library's pack is not whole"));
        return {};
    }

    git_repository* repo_;
    git_odb* odb_;
    // Must be declared before placed_, whose initialiser takes its size from this vector. The two
    // run in parallel by position.
    std::vector<git_oid> wanted_;
    std::vector<std::uint64_t> placed_;  // where each wanted object's entry begins in the new pack
    PackSink& sink_;
    Emitter out_;
    Compressor compressor_;
};

}  // namespace

std::expected<void, SyncError> write_copied_pack(git_repository* repo, std::vector<git_oid> objects, PackSink& sink) {
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, repo) != 0) return std::unexpected(last_git_error());
    Odb odb{raw};
    // PackCopy keeps only the raw pointer; the temporary is gone before `odb` releases the
    // database.
    return PackCopy(repo, odb.get(), std::move(objects), sink).run();
}

}  // namespace nuvrel::sync::detail
