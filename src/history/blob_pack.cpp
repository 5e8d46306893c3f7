/*
 * Builds a git pack of whole blobs in memory and puts it, with its index, among a repository's
 * objects. BlobDeflater::make hashes and deflates one blob onto the caller's buffer and notes the
 * entry's place, length and CRC in a PackableBlob; BlobPack::add copies that entry into the pack
 * body, once for each id. BlobPack::write then fills in the header, checksums the body and either
 * places both files itself or feeds the body to the library's indexer. It has to follow the last
 * add, because it closes the body with the checksum.
 */
#include "history/blob_pack.hpp"

#include <fcntl.h>
#include <git2.h>
#include <git2/sys/odb_backend.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/expected.hpp"
#include "history/git_raii.hpp"
#include "history/loose_object.hpp"
#include "history/pack_entry.hpp"

namespace nuvrel::history {
namespace {

using namespace detail;

constexpr std::size_t kIdBytes = 20;
// The pack's header: its signature, version and object count, filled in when it is written.
constexpr std::size_t kPackHeaderBytes = 12;
// Packs and their indexes are read-only, as git and the library make them.
constexpr mode_t kPackFileMode = 0444;

// Most significant byte first, as packs and their indexes store numbers: 258 becomes 00 00 01 02.
void put_be32(std::string& out, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out.append(b, 4);
}

// `out` needs room for 20 bytes.
bool plain_sha1(std::string_view bytes, unsigned char* out) {
    unsigned int len = 0;
    return EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha1(), nullptr) == 1 && len == kIdBytes;
}

// Two lowercase digits for each byte, high half first: 0xa7 gives "a7", so an id gives 40
// characters.
std::string id_hex(const unsigned char* id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(kIdBytes * 2, '0');
    for (std::size_t i = 0; i < kIdBytes; ++i) {
        out[2 * i] = digits[id[i] >> 4];
        out[2 * i + 1] = digits[id[i] & 15];
    }
    return out;
}

// Frees the library's pack writer on every way out, also after a failed append or commit.
struct WritePack {
    git_odb_writepack* p = nullptr;
    ~WritePack() {
        if (p != nullptr) p->free(p);
    }
};

struct PackFd {
    int fd = -1;
    ~PackFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes a file with no name in the folder and links it in as `name` (`made` tells whether
// it made the name); a file already there under that name has the same bytes, as the names are
// checksums of the contents.
bool place_file(int folder_fd, const std::string& name, std::string_view bytes, bool& made) {
    made = false;
    // Without a name until it is linked, the file vanishes by itself if writing fails. The umask
    // may clear bits of the mode given to open, so fchmod sets it exactly; the descriptor stays
    // writable although the file is read-only.
    PackFd f{::openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kPackFileMode)};
    if (f.fd < 0 || ::fchmod(f.fd, kPackFileMode) != 0 || !write_whole(f.fd, bytes)) return false;
    char self[32];
    // Linking through /proc, with the symbolic link followed, gives an unnamed file its name
    // without special privileges.
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", f.fd);
    if (::linkat(AT_FDCWD, self, folder_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        made = true;
        return true;
    }
    // linkat never replaces an existing name. A file already there counts as success only if it is
    // a regular file of the same size.
    if (errno != EEXIST) return false;
    struct stat st {};
    return ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::size_t>(st.st_size) == bytes.size();
}

}  // namespace

// Contexts kept from blob to blob, so that each costs no new set-up; their state changes with
// every use, so two threads must not share them. A failed allocation stays null here and makes
// hash or make answer false.
struct BlobDeflater::Impl {
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    // The fastest level, as the library deflates loose objects. zlib's stream spends most of a
    // small page's time choosing its codes; this whole-buffer one takes a fraction of it for as
    // small an output.
    libdeflate_compressor* deflate = libdeflate_alloc_compressor(1);

    ~Impl() {
        libdeflate_free_compressor(deflate);
        EVP_MD_free(sha1);
        EVP_MD_CTX_free(sha);
    }

    // The plain SHA-1 of the blob's header and bytes, which is its id.
    bool hash(std::string_view bytes, git_oid& out) {
        if (sha == nullptr || sha1 == nullptr) return false;
        // The length is that of the undeflated bytes, and the closing zero byte is hashed too:
        // five bytes of content are preceded by the seven bytes of "blob 5" and the zero.
        const std::string header = "blob " + std::to_string(bytes.size()) + '\0';
        unsigned int len = 0;
        return EVP_DigestInit_ex(sha, sha1, nullptr) == 1 && EVP_DigestUpdate(sha, header.data(), header.size()) == 1 &&
               EVP_DigestUpdate(sha, bytes.data(), bytes.size()) == 1 && EVP_DigestFinal_ex(sha, out.id, &len) == 1 &&
               len == kIdBytes;
    }
};

BlobDeflater::BlobDeflater() : impl_(std::make_unique<Impl>()) {}
BlobDeflater::~BlobDeflater() = default;

// On failure `entries` has its old length again, so blobs made into it earlier stay usable. The
// place is kept as an offset, not a pointer, because growing the buffer may move it.
bool BlobDeflater::make(std::string_view bytes, std::string& entries, PackableBlob& out) {
    Impl& m = *impl_;
    if (!m.hash(bytes, out.id)) return false;
    if (m.deflate == nullptr) return false;
    out.at = entries.size();
    unsigned char head[kMaxPackEntryHeader];
    // The entry header carries the size before deflating.
    const std::size_t n = write_pack_entry_header(static_cast<unsigned>(PackEntryType::blob), bytes.size(), head);
    const std::size_t bound = libdeflate_zlib_compress_bound(m.deflate, bytes.size());
    // Grown to the worst case first, then cut to what was used: with 100 bytes there, a 2-byte
    // header and a bound of 60, it grows to 162, and an output of 30 leaves 132.
    entries.resize(out.at + n + bound);
    std::memcpy(entries.data() + out.at, head, n);
    const std::size_t made =
        libdeflate_zlib_compress(m.deflate, bytes.data(), bytes.size(), entries.data() + out.at + n, bound);
    if (made == 0) {
        entries.resize(out.at);
        return false;
    }
    out.length = n + made;
    entries.resize(out.at + out.length);
    // Covers the header and the deflated bytes, not the blob's own content.
    out.crc = static_cast<std::uint32_t>(crc32(
        crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(entries.data() + out.at), static_cast<uInt>(out.length)));
    return true;
}

struct BlobPack::Impl {
    // The offset counts from the start of the pack, header included, so the first object is at 12.
    struct Placed {
        git_oid id;
        std::uint64_t offset;
        std::uint32_t crc;
    };
    std::string body = std::string(kPackHeaderBytes, '\0');  // the header, then each object
    // The raw 20-byte ids, to turn away duplicates; add keeps one row in `placed` for each.
    std::unordered_set<std::string> ids;
    std::vector<Placed> placed;

    // The pack's index (version 2), as the library's indexer writes it.
    std::string index_bytes(const unsigned char* pack_sum) {
        // Lookups halve the id table, so it must be in byte order. Only the rows move; each keeps
        // its offset into the unchanged body.
        std::sort(placed.begin(), placed.end(),
                  [](const Placed& a, const Placed& b) { return std::memcmp(a.id.id, b.id.id, kIdBytes) < 0; });
        std::string out = "\377tOc";
        put_be32(out, 2);
        // The fan-out table: slot n holds how many ids have a first byte of at most n. Ids
        // starting 00, 02 and 02 give 1, 1, 3, and 3 from there on, so the last slot is the total.
        std::size_t at = 0;
        for (unsigned first = 0; first < 256; ++first) {
            while (at < placed.size() && placed[at].id.id[0] <= first) ++at;
            put_be32(out, static_cast<std::uint32_t>(at));
        }
        // The tables run in parallel: row i of the ids, the CRCs and the offsets is the same
        // object.
        for (const auto& p : placed) out.append(reinterpret_cast<const char*>(p.id.id), kIdBytes);
        for (const auto& p : placed) put_be32(out, p.crc);
        std::vector<std::uint64_t> large;
        for (const auto& p : placed) {
            if (p.offset < 0x80000000u) {
                put_be32(out, static_cast<std::uint32_t>(p.offset));
            } else {
                // An offset of 2 GiB or more does not fit in 31 bits. Its slot has the top bit set
                // and the row in the 8-byte table that follows: 0x80000000 for the first such
                // object, 0x80000001 for the second.
                put_be32(out, 0x80000000u | static_cast<std::uint32_t>(large.size()));
                large.push_back(p.offset);
            }
        }
        for (const auto off : large) {
            put_be32(out, static_cast<std::uint32_t>(off >> 32));
            put_be32(out, static_cast<std::uint32_t>(off));
        }
        // The pack's checksum ties the index to its pack; the index's own comes last and covers
        // everything before it. An empty result means that checksum failed.
        out.append(reinterpret_cast<const char*>(pack_sum), kIdBytes);
        unsigned char sum[kIdBytes];
        if (!plain_sha1(out, sum)) return {};
        out.append(reinterpret_cast<const char*>(sum), kIdBytes);
        return out;
    }

    // Needs the finished body, with its final count and closing checksum, since the indexer reads
    // it as a complete pack.
    std::expected<std::string, GitError> write_library(git_odb* odb, const std::string& name) {
        WritePack wp;
        if (git_odb_write_pack(&wp.p, odb, nullptr, nullptr) != 0) return std::unexpected(last_git_error());
        git_indexer_progress stats{};
        if (wp.p->append(wp.p, body.data(), body.size(), &stats) != 0 || wp.p->commit(wp.p, &stats) != 0)
            return std::unexpected(last_git_error());
        return name;
    }

    std::expected<std::string, GitError> write_own(git_repository* repo, const unsigned char* pack_sum,
                                                   const std::string& name) {
        // Made before any file, so a failure here leaves nothing in the folder.
        const std::string idx = index_bytes(pack_sum);
        if (idx.empty()) return std::unexpected(GitError::message("could not checksum a pack index"));
        const std::string folder = std::string(git_repository_path(repo)) + "objects/pack";
        PackFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        const auto failed = [] {
            return std::unexpected(GitError::message(std::string("could not write a pack: ") + std::strerror(errno)));
        };
        if (dir.fd < 0) return failed();
        // The index last: a pack is listed by its index, which never names missing data.
        bool made_pack = false;
        bool made_idx = false;
        if (!place_file(dir.fd, name + ".pack", body, made_pack)) return failed();
        if (!place_file(dir.fd, name + ".idx", idx, made_idx)) {
            // unlinkat may change errno, which the message is made from. A pack that was there
            // before this call is kept, as an index may already list it.
            const int e = errno;
            if (made_pack) (void)::unlinkat(dir.fd, (name + ".pack").c_str(), 0);
            errno = e;
            return failed();
        }
        return name;
    }
};

BlobPack::BlobPack() : impl_(std::make_unique<Impl>()) {}
BlobPack::~BlobPack() = default;

std::size_t BlobPack::count() const {
    return impl_->ids.size();
}

void BlobPack::reserve(std::size_t bytes) {
    // The extra 20 bytes leave room for the checksum write appends, so that it need not move the
    // whole body.
    impl_->body.reserve(impl_->body.size() + bytes + kIdBytes);
}

// `entries` must hold what make put there for this blob. The offset is taken before the append:
// after a first entry of 50 bytes at 12, the next is at 62.
void BlobPack::add(const PackableBlob& blob, std::string_view entries) {
    Impl& m = *impl_;
    if (!m.ids.emplace(reinterpret_cast<const char*>(blob.id.id), kIdBytes).second) return;
    m.placed.push_back({blob.id, m.body.size(), blob.crc});
    m.body.append(entries.substr(blob.at, blob.length));
}

std::expected<std::string, GitError> BlobPack::write(git_repository* repo, PackIndexing indexing) {
    Impl& m = *impl_;
    std::string head = "PACK";
    put_be32(head, 2);
    put_be32(head, static_cast<std::uint32_t>(m.ids.size()));
    // Exactly 12 bytes replace 12, so the offsets already recorded stay right. The count must be
    // in place before the checksum, which covers the header.
    m.body.replace(0, kPackHeaderBytes, head);
    unsigned char sum[kIdBytes];
    if (!plain_sha1(m.body, sum)) return std::unexpected(GitError::message("could not checksum a pack"));
    m.body.append(reinterpret_cast<const char*>(sum), kIdBytes);
    const std::string name = "pack-" + id_hex(sum);

    git_odb* raw_odb = nullptr;
    if (git_repository_odb(&raw_odb, repo) != 0) return std::unexpected(last_git_error());
    Odb odb{raw_odb};
    auto written = indexing == PackIndexing::own ? m.write_own(repo, sum, name) : m.write_library(odb.get(), name);
    // Where the pack cannot be written here (a file system without unnamed files), the library's
    // indexer writes it.
    if (!written && indexing == PackIndexing::own) written = m.write_library(odb.get(), name);
    NUVREL_CHECK(written);
    // The object database lists its packs again, so it finds the new one at once.
    if (git_odb_refresh(odb.get()) != 0) return std::unexpected(last_git_error());
    return written;
}

}  // namespace nuvrel::history
