#include "history/loose_object.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <git2/errors.h>
#include <git2/object.h>
#include <git2/odb.h>
#include <git2/repository.h>
#include <git2/sys/odb_backend.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "base/random.hpp"

namespace nuvrel::history {
namespace {

// A tree of this many bytes or more is written stored, not compressed: a folder of thousands of
// pages has a tree of some 80 KB, most of it object ids that do not compress, and deflating it
// was most of a one-page commit. Smaller trees and every other object are deflated.
constexpr std::size_t kStoredFrom = 16 * 1024;
constexpr std::size_t kStoredBlock = 65535;  // the most a stored block of the format holds

// `object` as a zlib stream of stored blocks: its header (no compression), the blocks, and the
// object's Adler-32, big-endian.
std::string stored_stream(std::string_view object) {
    std::string out;
    out.reserve(object.size() + object.size() / kStoredBlock * 5 + 16);
    out += '\x78';
    out += '\x01';
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(kStoredBlock, object.size() - at);
        const bool last = at + n == object.size();
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(n & 0xff);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(~n & 0xff);
        out += static_cast<char>((~n >> 8) & 0xff);
        out.append(object.substr(at, n));
        at += n;
    } while (at < object.size());
    const std::uint32_t adler = libdeflate_adler32(1, object.data(), object.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((adler >> shift) & 0xff);
    return out;
}

}  // namespace

bool detail::write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct LooseObjects::Impl {
    // The fastest level, as the library deflates loose objects.
    libdeflate_compressor* deflate = libdeflate_alloc_compressor(1);
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    ~Impl() {
        EVP_MD_free(sha1);
        EVP_MD_CTX_free(sha);
        libdeflate_free_compressor(deflate);
    }

    // The id of the object of that type and bytes. A blob holds what came from outside, so the
    // library's collision-detecting hash names it; a tree is our own make and takes plain SHA-1.
    bool hash(git_object_t type, std::string_view bytes, git_oid& out) {
        if (type != GIT_OBJECT_TREE) return git_odb_hash(&out, bytes.data(), bytes.size(), type) == 0;
        const std::string header = std::string(git_object_type2string(type)) + ' ' + std::to_string(bytes.size());
        unsigned int len = 0;
        return sha != nullptr && sha1 != nullptr && EVP_DigestInit_ex(sha, sha1, nullptr) == 1 &&
               EVP_DigestUpdate(sha, header.data(), header.size() + 1) == 1 &&
               EVP_DigestUpdate(sha, bytes.data(), bytes.size()) == 1 && EVP_DigestFinal_ex(sha, out.id, &len) == 1 &&
               len == GIT_OID_RAWSZ;
    }
};

LooseObjects::LooseObjects() : impl_(std::make_unique<Impl>()) {}
LooseObjects::~LooseObjects() = default;

std::optional<git_oid> LooseObjects::write(git_repository* repo, git_odb* odb, git_object_t type,
                                           std::string_view bytes) {
    Impl& m = *impl_;
    if (m.deflate == nullptr) return std::nullopt;
    git_oid id;
    if (!m.hash(type, bytes, id)) return std::nullopt;
    if (git_odb_exists_ext(odb, &id, GIT_ODB_LOOKUP_NO_REFRESH) != 0) {
        git_oid again;
        if (git_odb_write(&again, odb, bytes.data(), bytes.size(), type) != 0 || !git_oid_equal(&again, &id))
            return std::nullopt;
        return id;
    }
    std::string object = std::string(git_object_type2string(type)) + ' ' + std::to_string(bytes.size());
    object += '\0';
    object.append(bytes);
    std::string deflated;
    std::size_t n = 0;
    if (type == GIT_OBJECT_TREE && bytes.size() >= kStoredFrom) {
        deflated = stored_stream(object);
        n = deflated.size();
    } else {
        deflated.resize(libdeflate_zlib_compress_bound(m.deflate, object.size()));
        n = libdeflate_zlib_compress(m.deflate, object.data(), object.size(), deflated.data(), deflated.size());
        if (n == 0) return std::nullopt;
    }
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, &id);
    const std::string objects = std::string(git_repository_path(repo)) + "objects/";
    const std::string folder = objects + std::string(hex, 2);
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return std::nullopt;
    const auto suffix = base::random_hex<8>();
    if (!suffix) return std::nullopt;
    // Made beside the folders, as the library makes its own: the file system takes a new file's
    // inode near its folder's, and a folder made since the last gc may sit where finding a free
    // one costs more than the rest of the commit.
    const std::string tmp = objects + "tmp_obj_" + *suffix;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (fd < 0) return std::nullopt;
    bool ok = detail::write_whole(fd, std::string_view(deflated.data(), n));
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), (folder + "/" + (hex + 2)).c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return std::nullopt;
    }
    return id;
}

std::optional<std::string> LooseObjects::read(git_odb* odb, const git_oid& id, git_object_t type) {
    // Each store in turn, as the library's read asks them, but without its check of the id.
    for (std::size_t i = 0, n = git_odb_num_backends(odb); i < n; ++i) {
        git_odb_backend* store = nullptr;
        if (git_odb_get_backend(&store, odb, i) != 0 || store->read == nullptr) continue;
        void* data = nullptr;
        std::size_t len = 0;
        git_object_t got = GIT_OBJECT_INVALID;
        if (store->read(&data, &len, &got, store, &id) != 0) {
            git_error_clear();
            continue;
        }
        std::optional<std::string> out;
        if (got == type) out.emplace(static_cast<const char*>(data), len);
        git_odb_backend_data_free(store, data);
        git_oid checked;
        if (!out || !impl_->hash(type, *out, checked) || !git_oid_equal(&checked, &id)) return std::nullopt;
        return out;
    }
    // Not found where the stores last looked: the library's read looks again (a pack made since).
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb, &id) != 0) return std::nullopt;
    std::optional<std::string> out;
    if (git_odb_object_type(raw) == type)
        out.emplace(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw));
    git_odb_object_free(raw);
    return out;
}

void make_loose_folders(git_repository* repo) {
    const std::string objects = std::string(git_repository_path(repo)) + "objects";
    DIR* dir = ::opendir(objects.c_str());
    if (dir == nullptr) return;
    std::array<bool, 256> there{};
    const auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    while (const dirent* e = ::readdir(dir)) {
        const int hi = digit(e->d_name[0]);
        const int lo = hi < 0 ? -1 : digit(e->d_name[1]);
        if (lo >= 0 && e->d_name[2] == '\0') there[static_cast<std::size_t>(hi * 16 + lo)] = true;
    }
    const int fd = ::dirfd(dir);
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < there.size(); ++i) {
        if (there[i]) continue;
        const char name[3] = {kDigits[i >> 4], kDigits[i & 15], '\0'};
        // A folder that cannot be made now is made by the write that needs it.
        (void)::mkdirat(fd, name, 0777);
    }
    ::closedir(dir);
}

}  // namespace nuvrel::history
