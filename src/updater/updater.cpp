/*
 * Carries an update through three calls that must come in order: `check` stores an offer and gives
 * it an id, `download` fetches and verifies its package, and `install` writes that package over
 * the executable. The offer, the package bytes and the verified flag are shared under one mutex.
 * `check` and `download` do their network work without the lock, so `download` compares the id
 * again before it stores anything. A newer offer clears the earlier package, which makes the old
 * id useless.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base64.hpp"
#include "base/expected.hpp"
#include "base/random.hpp"
#include "updater/fetch.hpp"
#include "updater/minisign.hpp"

#ifndef NUVREL_UPDATE_ENDPOINT
#define NUVREL_UPDATE_ENDPOINT ""
#endif
#ifndef NUVREL_UPDATE_PUBKEY
#define NUVREL_UPDATE_PUBKEY ""
#endif

namespace nuvrel::updater {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) {
    return std::strerror(e);
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // expanded again.
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

}  // namespace

UpdaterConfig release_config() {
    UpdaterConfig c;
    c.endpoint = NUVREL_UPDATE_ENDPOINT;
    c.pubkey = NUVREL_UPDATE_PUBKEY;
    std::error_code ec;
    // On failure the path is left empty instead of throwing, and `install` then refuses with its
    // own message.
    c.executable = fs::read_symlink("/proc/self/exe", ec);
    return c;
}

std::string machine_arch() {
    utsname u{};
    if (::uname(&u) != 0) return "unknown";
    return u.machine;
}

std::string endpoint_url(std::string endpoint, std::string_view target, std::string_view arch) {
    // A template ending in "/{{target}}/{{arch}}" becomes "/linux/x86_64" for target "linux" and
    // arch "x86_64".
    return replace_all(replace_all(std::move(endpoint), "{{target}}", target), "{{arch}}", arch);
}

std::string signed_comment_for(std::string_view version) {
    return fmt::format("nuvrel {}", version);
}

// Builds the new file completely under a temporary name, then renames it over the target. The name
// thus refers to either the old or the new file, and a running process keeps the old one open. Up
// to the rename, a failure leaves the target as it was.
std::expected<void, std::string> replace_executable(const fs::path& target, const std::vector<std::uint8_t>& bytes) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0)
        return std::unexpected(fmt::format("cannot install the update: {}: {}", target.string(), errno_text(errno)));
    const fs::path folder = target.parent_path();
    // The rename needs only the folder to be writable; testing the target as well respects a file
    // that was made read-only.
    if (::access(target.c_str(), W_OK) != 0 || ::access(folder.c_str(), W_OK) != 0)
        return std::unexpected(
            fmt::format("cannot install the update: {} is not writable by this user", target.string()));
    auto suffix = base::random_array<8>();
    if (!suffix) return std::unexpected(std::string("cannot install the update: no random source"));
    std::string hex;
    for (auto b : *suffix) hex += fmt::format("{:02x}", b);
    // The temporary file must be in the target's folder, because a rename cannot cross file
    // systems. Eight random bytes give 16 hex digits in its name.
    const fs::path temp = folder / fmt::format(".{}.update-{}", target.filename().string(), hex);
    // O_EXCL and O_NOFOLLOW make the open fail if anything, even a link, already has this name.
    // Mode 0700 keeps other users out until the final mode is set.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0)
        return std::unexpected(fmt::format("cannot install the update: {}: {}", temp.string(), errno_text(errno)));
    // The error number comes in as an argument, so it is read before `close` and `unlink` can
    // change errno.
    auto fail = [&](int e) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(fmt::format("cannot install the update: {}: {}", temp.string(), errno_text(e)));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, so the loop goes on from `done`. An interrupted
        // call is repeated, and a write of zero bytes counts as an I/O error rather than looping
        // for ever.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    // The mask drops the file-type bits, so 0100755 becomes 0755, and fchmod is not subject to the
    // umask. The sync must come before the rename, or a crash could leave the target's name on
    // incomplete data.
    if (::fchmod(fd, st.st_mode & 07777) != 0 || ::fsync(fd) != 0) return fail(errno);
    // `fail` is not used from here on, because it would close the descriptor a second time.
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(fmt::format("cannot install the update: {}", errno_text(errno)));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return std::unexpected(fmt::format("cannot install the update: {}: {}", target.string(), errno_text(e)));
    }
    // Syncing the folder makes the rename itself last through a crash. Its result is ignored,
    // since the new executable is already in place.
    if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::expected<void, std::string> Updater::configured() const {
    if (config_.pubkey.empty() || config_.endpoint.empty())
        return std::unexpected(std::string("updates are not configured"));
    return {};
}

std::expected<std::optional<Update>, std::string> Updater::check() {
    NUVREL_CHECK(configured());
    const auto current = parse_version(config_.current_version);
    if (!current) return std::unexpected(std::string("the current version cannot be read"));
    const std::string url = endpoint_url(config_.endpoint, "linux", machine_arch());
    auto got = https_get(url, FetchOptions{kMaxManifestBytes, 30, config_.ca_file});
    NUVREL_CHECK(got);
    // 204 is the server's way of saying there is no update, so it is a success without an offer.
    if (got->status == 204) return std::optional<Update>();
    if (got->status != 200) return std::unexpected(fmt::format("update check failed: HTTP status {}", got->status));
    auto m = parse_manifest(std::string_view(reinterpret_cast<const char*>(got->body.data()), got->body.size()));
    NUVREL_CHECK(m);
    if (!newer(m->parsed, *current)) return std::optional<Update>();
    std::lock_guard lock(mutex_);
    // A fresh id with the package and flag reset means a download for the earlier offer can no
    // longer be stored or installed.
    pending_ = Update{next_rid_++, config_.current_version, std::move(*m)};
    package_.clear();
    verified_ = false;
    return pending_;
}

std::expected<void, std::string> Updater::download(std::uint32_t rid) {
    NUVREL_CHECK(configured());
    Manifest m;
    {
        std::lock_guard lock(mutex_);
        if (!pending_ || pending_->rid != rid) return std::unexpected(fmt::format("no update with id {}", rid));
        // Copied so that the long download can run without the lock.
        m = pending_->manifest;
    }
    // The setting is base64 of the whole key file, whose key line is base64 again;
    // `parse_public_key` undoes the second layer. Key and signature are both parsed before the
    // download, so a bad one costs no transfer.
    auto decoded = base::base64_decode(config_.pubkey);
    if (!decoded) return std::unexpected(std::string("the update-signing key cannot be read"));
    auto key = parse_public_key(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
    if (!key) return std::unexpected("the update-signing key cannot be read: " + key.error());
    auto sig = parse_signature(m.signature);
    if (!sig) return std::unexpected("update refused: " + sig.error());
    auto got = https_get(m.url, FetchOptions{kMaxPackageBytes, 30, config_.ca_file});
    NUVREL_CHECK(got);
    if (got->status != 200) return std::unexpected(fmt::format("update download failed: HTTP status {}", got->status));
    if (auto v = verify(*key, *sig, got->body); !v) return std::unexpected("update refused: " + v.error());
    // The signature vouches for the version only through its trusted comment: without this an
    // older signed release could be offered under a newer version number.
    if (sig->trusted_comment != signed_comment_for(m.version))
        return std::unexpected(std::string("update refused: the signed version does not match the offer"));
    std::lock_guard lock(mutex_);
    // Another `check` may have replaced the offer during the download, and these bytes must not be
    // filed under the new one.
    if (!pending_ || pending_->rid != rid) return std::unexpected(fmt::format("no update with id {}", rid));
    package_ = std::move(got->body);
    verified_ = true;
    return {};
}

std::expected<void, std::string> Updater::install(std::uint32_t rid) {
    NUVREL_CHECK(configured());
    // Held through the file replacement, so no other call can change the package while it is being
    // written.
    std::lock_guard lock(mutex_);
    if (!pending_ || pending_->rid != rid) return std::unexpected(fmt::format("no update with id {}", rid));
    if (!verified_) return std::unexpected(std::string("the update has not been downloaded"));
    const auto current = parse_version(config_.current_version);
    if (!current || !newer(pending_->manifest.parsed, *current))
        return std::unexpected(std::string("update refused: not newer than the running version"));
    if (config_.executable.empty())
        return std::unexpected(std::string("cannot install the update: the executable is unknown"));
    // After a failure the verified package stays, so `install` can be tried again with the same
    // id. After success the state is cleared and the id is no longer known.
    if (auto r = replace_executable(config_.executable, package_); !r) return r;
    package_.clear();
    verified_ = false;
    pending_.reset();
    return {};
}

}  // namespace nuvrel::updater
