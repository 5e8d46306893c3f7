/*
 * Talks to the sync service's vault endpoints and turns the replies into a manifest, usage
 * figures, bundle bytes or a SyncError. JSON replies go through record tables that fix field
 * names, aliases and which fields may be absent. A bundle travels another way: the account's usage
 * sets a cap, the body streams through a sink into a temporary file, and only a complete body is
 * read back into memory. A push maps status 409 to a version mismatch and 413 to a quota error,
 * while other failures keep the status and body text.
 */
#include "hosted/vault_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/json_fields.hpp"
#include "base/random.hpp"
#include "hosted/json_reply.hpp"
#include "platform/paths.hpp"

namespace nuvrel::hosted {

namespace json = base::json;

namespace {

// The index is the position in `kNames`, so the order of the names decides the mapping: 0 is
// incremental, 1 is snapshot.
std::expected<BundleType, json::JsonError> read_bundle_type(const json::Value& v) {
    static const std::vector<std::string_view> kNames = {"incremental", "snapshot"};
    auto i = json::read_variant(v, kNames);
    NUVREL_CHECK(i);
    return *i == 0 ? BundleType::Incremental : BundleType::Snapshot;
}

constexpr json::Record kBundleEntry{
    "struct BundleEntry",
    json::kObjectOrArray,
    json::field("version", &BundleEntry::version),
    json::field(json::Aliased{"bundle_type", "blob_type"}, &BundleEntry::bundle_type, json::Presence::Optional,
                json::reading(read_bundle_type)),
    json::field(json::Aliased{"blob_key", "blob_path"}, &BundleEntry::blob_key, json::Presence::Optional),
    json::field("size_bytes", &BundleEntry::size_bytes, json::Presence::Optional),
    json::field("created_at", &BundleEntry::created_at, json::Presence::Optional),
    json::field("device_id", &BundleEntry::device_id, json::Presence::Optional),
};

// No field is optional here, unlike in a bundle entry; it is the manifest's `snapshot` field as a
// whole that may be absent or null.
constexpr json::Record kSnapshotEntry{
    "struct SnapshotEntry",
    json::kObjectOrArray,
    json::field("version", &SnapshotEntry::version),
    json::field("blob_key", &SnapshotEntry::blob_key),
    json::field("size_bytes", &SnapshotEntry::size_bytes),
    json::field("created_at", &SnapshotEntry::created_at),
};

constexpr json::Record kManifest{
    "struct SyncManifest",
    json::kObjectOrArray,
    json::field("vault_id", &SyncManifest::vault_id),
    json::field("current_version", &SyncManifest::current_version),
    json::field("latest_snapshot_version", &SyncManifest::latest_snapshot_version, json::Presence::Optional),
    json::field(json::Aliased{"bundles", "blobs"}, &SyncManifest::bundles, json::Presence::Optional,
                json::list_of(kBundleEntry)),
    json::field("snapshot", &SyncManifest::snapshot, json::Presence::Optional, json::nested_or_null(kSnapshotEntry)),
};

constexpr json::Record kStorageUsage{
    "struct StorageUsage",
    json::kObjectOrArray,
    json::field(json::Aliased{"used_bytes", "total_bytes"}, &StorageUsage::used_bytes),
    json::field("quota_bytes", &StorageUsage::quota_bytes),
};

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Works byte by byte, so one UTF-8 character can become several escapes: "a/é" gives "a%2F%C3%A9".
// The unsigned cast keeps bytes above 0x7F from being formatted as negative numbers.
std::string percent_encode(std::string_view text) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c))
            out.push_back(ch);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// "push failed (404 Not Found): body"
SyncError failed(std::string_view what, const outward::HttpReply& reply) {
    return SyncError::other(fmt::format("{} ({}): {}", what, status_line(reply.status), body_text(reply.body)));
}

// A bundle reply on its way in: written to a private file of the runtime folder rather than
// held in memory, refused past its cap, read back only once whole. The file goes with it.
class ReplyFile {
public:
    // Makes sure of the private folder first, then names the file with 8 random bytes as 16 hex
    // digits, so that pulls running side by side do not share a name. A failure at any step gives
    // an error that names the folder.
    static std::expected<ReplyFile, SyncError> create(std::uint64_t cap) {
        const auto dir = platform::app_runtime_dir();
        auto refusal = [&dir](const base::IoError& e) {
            return std::unexpected(
                SyncError::other(fmt::format("no private file for the pull in {}: {}", dir.string(), e.to_string())));
        };
        if (auto d = base::ensure_private_dir(dir); !d) return refusal(d.error());
        auto suffix = base::random_array<8>();
        if (!suffix) return refusal(suffix.error());
        std::string name = "pull-";
        for (std::uint8_t b : *suffix) name += fmt::format("{:02x}", b);
        auto file = base::create_new_file(dir / name);
        if (!file) return refusal(file.error());
        return ReplyFile(dir / name, std::move(*file), cap);
    }

    ReplyFile(ReplyFile&& o) noexcept
        : path_(std::move(o.path_)),
          file_(std::move(o.file_)),
          cap_(o.cap_),
          written_(o.written_),
          over_(o.over_),
          write_error_(std::move(o.write_error_)) {
        // Hands over the duty to delete. A moved-from path has an unspecified value, so without
        // this the source's destructor could remove the file still in use.
        o.path_.clear();
    }
    ReplyFile& operator=(ReplyFile&&) = delete;
    ~ReplyFile() {
        if (path_.empty()) return;
        // The error code overload keeps a failed removal from throwing out of the destructor.
        // `file_` is still open here, since members are destroyed after this body; POSIX allows
        // removing an open file.
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }

    // The body sink: false once the cap is passed or a write fails.
    bool take(std::span<const std::uint8_t> piece) {
        // `written_` never exceeds `cap_`, so the subtraction cannot wrap, whereas a sum of the
        // sizes could. With a cap of 100 and 90 written, a piece of 10 is taken and one of 11 is
        // refused whole.
        if (piece.size() > cap_ - written_) {
            over_ = true;
            return false;
        }
        if (auto w = file_.write_all(piece); !w) {
            write_error_ = w.error().to_string();
            return false;
        }
        written_ += piece.size();
        return true;
    }
    bool over() const noexcept { return over_; }
    const std::string& write_error() const noexcept { return write_error_; }

    // The whole body, from the very file written (the writer's descriptor cannot read), when it
    // holds what was taken and no more than the cap.
    std::expected<std::vector<std::uint8_t>, SyncError> read_back() const {
        auto io = [](int e) { return std::unexpected(SyncError::io(base::IoError::from_errno(e))); };
        const base::FileHandle in(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (in.fd() < 0) return io(errno);
        struct stat written {
        }, st{};
        if (::fstat(file_.fd(), &written) != 0 || ::fstat(in.fd(), &st) != 0) return io(errno);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // Device and inode must match those of the descriptor written through, which shows that
        // the path still names the same file. The size must equal the count taken and stay within
        // the cap, and this is settled before a buffer of that size is allocated.
        if (st.st_dev != written.st_dev || st.st_ino != written.st_ino || size != written_ || size > cap_)
            return std::unexpected(SyncError::other("the pulled reply changed on disk while it was read"));
        std::vector<std::uint8_t> body(static_cast<std::size_t>(size));
        std::size_t done = 0;
        // `pread` may return fewer bytes than asked, so the loop goes on from `done`. Zero means
        // the file became shorter after its size was read. An empty body skips the loop and gives
        // an empty vector.
        while (done < body.size()) {
            const ssize_t n = ::pread(in.fd(), body.data() + done, body.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return io(errno);
            if (n == 0) return std::unexpected(SyncError::other("the pulled reply ended early on disk"));
            done += static_cast<std::size_t>(n);
        }
        return body;
    }

private:
    ReplyFile(std::filesystem::path path, base::FileHandle file, std::uint64_t cap)
        : path_(std::move(path)), file_(std::move(file)), cap_(cap) {}

    std::filesystem::path path_;
    base::FileHandle file_;
    std::uint64_t cap_ = 0;
    std::uint64_t written_ = 0;
    bool over_ = false;
    std::string write_error_;
};

// The usage comes from the caller, so one figure can serve several versions. The local `file`
// removes the temporary file on each way out, and because the sink refers to it, it has to outlive
// the request.
std::expected<std::vector<std::uint8_t>, SyncError> pull_within(const DeviceApiClient& client, std::uint64_t version,
                                                                const StorageUsage& usage) {
    const std::uint64_t cap = bundle_reply_cap(usage);
    auto file = ReplyFile::create(cap);
    NUVREL_CHECK(file);
    const std::string path = fmt::format("/api/v2/vault/pull?version={}", version);
    auto reply =
        send_signed(client, {.method = "GET",
                             .path = path,
                             .max_reply_bytes = kMaxBundleReply,
                             .body_sink = [&f = *file](std::span<const std::uint8_t> piece) { return f.take(piece); }});
    // The sink can only answer false, so its reasons are read from `file` first, the cap and then
    // a write error; only after that does the reply's own error count.
    if (file->over())
        return std::unexpected(SyncError::other(fmt::format(
            "the service sent more than {} bytes for version {} while the account stores {} bytes; the pull was "
            "refused",
            cap, version, std::max<std::int64_t>(usage.used_bytes, 0))));
    if (!reply && !file->write_error().empty())
        return std::unexpected(SyncError::other("the pulled reply could not be stored: " + file->write_error()));
    NUVREL_CHECK(reply);
    auto body = file->read_back();
    NUVREL_CHECK(body);
    // Put back before the status check, so that a failure message can quote the body.
    reply->body = std::move(*body);
    if (!is_success(reply->status)) return std::unexpected(failed("pull failed", *reply));
    return std::move(reply->body);
}

}  // namespace

std::uint64_t bundle_reply_cap(const StorageUsage& usage) noexcept {
    // Negative usage counts as zero. The inner `min` bounds the figure before the margin is added,
    // so huge usage cannot inflate the sum; the outer one holds the result to `kMaxBundleReply`.
    const auto used = static_cast<std::uint64_t>(std::max<std::int64_t>(usage.used_bytes, 0));
    return std::min(kMaxBundleReply, std::min(used, kMaxBundleReply) + kBundleReplyMargin);
}

std::string_view bundle_type_name(BundleType t) noexcept {
    return t == BundleType::Snapshot ? "snapshot" : "incremental";
}

std::expected<SyncManifest, json::JsonError> parse_sync_manifest(std::string_view text) {
    return json::read_text(text, kManifest.reader());
}

std::expected<StorageUsage, json::JsonError> parse_storage_usage(std::string_view text) {
    return json::read_text(text, kStorageUsage.reader());
}

// Presence decides, not value: an expected version of 0 is still sent. Only `head_oid` is
// percent-encoded, so `bundle_type` must already be fit for a query.
std::string push_query(const PushParams& p) {
    std::string q = fmt::format("version={}&bundle_type={}", p.version, p.bundle_type);
    if (p.expected_previous_version) q += fmt::format("&expected_previous_version={}", *p.expected_previous_version);
    if (p.force_reset) q += "&force_reset=true";
    if (p.head_oid) q += "&head_oid=" + percent_encode(*p.head_oid);
    return q;
}

// Missing members still give a usable error: the two server versions fall back to 0, the expected
// one to what was sent and then to 0. A body of "busy" after sending 6 gives 0, 0 and 6.
SyncError push_conflict(std::span<const std::uint8_t> body, const std::optional<std::int64_t>& expected_sent) {
    auto doc = json::parse(base::as_text(body));
    const json::Value null;
    const json::Value& v = doc ? doc->root() : null;
    const std::int64_t server = signed_member(v, "current_version").value_or(0);
    const std::int64_t snapshot = signed_member(v, "latest_snapshot_version").value_or(0);
    const std::int64_t expected = signed_member(v, "client_expected_previous").value_or(expected_sent.value_or(0));
    return SyncError::version_mismatch(server, snapshot, expected);
}

// The push has already succeeded here, so JSON without a usable version is no error: {"version":7}
// gives "7", while {"version":-1} and [] give an empty string.
std::expected<std::string, SyncError> push_reply_version(std::span<const std::uint8_t> body) {
    auto doc = json::parse(base::as_text(body));
    if (!doc) return std::unexpected(SyncError::http(doc.error().to_string()));
    const json::Value& v = doc->root();
    if (v.kind() != json::Kind::Object) return std::string();
    const json::Value* version = v.find("version");
    if (!version) return std::string();
    auto n = json::read_as<std::uint64_t>(*version);
    return n ? std::to_string(*n) : std::string();
}

std::expected<std::string, SyncError> push_bundle(const DeviceApiClient& client, std::span<const std::uint8_t> bundle,
                                                  const PushParams& params) {
    const std::string path = "/api/v2/vault/push?" + push_query(params);
    auto reply = send_signed(
        client, {.method = "POST", .path = path, .body = bundle, .content_type = "application/octet-stream"});
    NUVREL_CHECK(reply);
    if (is_success(reply->status)) return push_reply_version(reply->body);
    if (reply->status == 409) return std::unexpected(push_conflict(reply->body, params.expected_previous_version));
    if (reply->status == 413) return std::unexpected(SyncError::quota_exceeded());
    return std::unexpected(failed("push failed", *reply));
}

std::expected<std::vector<std::uint8_t>, SyncError> pull_bundle(const DeviceApiClient& client, std::uint64_t version) {
    auto usage = fetch_storage_usage(client);
    NUVREL_CHECK(usage);
    return pull_within(client, version, *usage);
}

// With `after` at 5 and versions 4, 5, 6 and 7 listed, 6 and 7 are pulled. A failure part way
// drops the bundles already fetched, so the caller gets the whole run or an error.
std::expected<PulledBundles, SyncError> pull_bundles_after(const DeviceApiClient& client, std::uint64_t after) {
    auto m = fetch_vault_manifest(client);
    NUVREL_CHECK(m);
    PulledBundles out;
    std::optional<StorageUsage> usage;
    for (const auto& b : m->bundles) {
        if (b.version <= after) continue;
        // Asked at the first version wanted, so a manifest with nothing newer costs no usage
        // request.
        if (!usage) {
            auto u = fetch_storage_usage(client);
            NUVREL_CHECK(u);
            usage = *u;
        }
        auto bytes = pull_within(client, b.version, *usage);
        NUVREL_CHECK(bytes);
        out.emplace_back(b.version, std::move(*bytes));
    }
    return out;
}

// Three failures stay apart: a failed request passes on its own error, a non-success status quotes
// the body, and an unreadable manifest carries the parser's message.
std::expected<SyncManifest, SyncError> fetch_vault_manifest(const DeviceApiClient& client) {
    auto reply = send_signed(client, {.method = "GET", .path = "/api/v2/vault/manifest"});
    NUVREL_CHECK(reply);
    if (!is_success(reply->status)) return std::unexpected(failed("manifest fetch failed", *reply));
    auto m = parse_sync_manifest(base::as_text(reply->body));
    if (!m) return std::unexpected(SyncError::other("manifest parse error: " + m.error().to_string()));
    return std::move(*m);
}

// Pulls need this figure for their cap, so a failure here stops them before a bundle is requested.
std::expected<StorageUsage, SyncError> fetch_storage_usage(const DeviceApiClient& client) {
    auto reply = send_signed(client, {.method = "GET", .path = "/api/v2/vault/usage"});
    NUVREL_CHECK(reply);
    if (!is_success(reply->status)) return std::unexpected(failed("usage fetch failed", *reply));
    auto u = parse_storage_usage(base::as_text(reply->body));
    if (!u) return std::unexpected(SyncError::other("usage parse error: " + u.error().to_string()));
    return *u;
}

// Sends no body, and on success ignores the reply's; the status alone decides.
std::expected<void, SyncError> reset_remote_vault(const DeviceApiClient& client) {
    auto reply = send_signed(client, {.method = "POST", .path = "/api/v2/vault/reset"});
    NUVREL_CHECK(reply);
    if (!is_success(reply->status)) return std::unexpected(failed("remote reset failed", *reply));
    return {};
}

}  // namespace nuvrel::hosted
