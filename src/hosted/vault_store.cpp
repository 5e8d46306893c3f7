#include "hosted/vault_store.hpp"

#include <fmt/format.h>

#include "hosted/json_reply.hpp"

namespace nuvrel::hosted {

namespace json = base::json;

namespace {

std::expected<BundleType, json::JsonError> read_bundle_type(const json::Value& v) {
    static const std::vector<std::string_view> kNames = {"incremental", "snapshot"};
    auto i = json::read_variant(v, kNames);
    if (!i) return std::unexpected(i.error());
    return *i == 0 ? BundleType::Incremental : BundleType::Snapshot;
}

std::expected<BundleEntry, json::JsonError> read_bundle(const json::Value& v) {
    BundleEntry b;
    json::ObjectReader o(v, "struct BundleEntry", true);
    o.required("version", b.version);
    o.optional(json::Aliased{"bundle_type", "blob_type"}, b.bundle_type, read_bundle_type);
    o.optional(json::Aliased{"blob_key", "blob_path"}, b.blob_key);
    o.optional("size_bytes", b.size_bytes);
    o.optional("created_at", b.created_at);
    o.optional("device_id", b.device_id);
    if (auto ok = o.finish(); !ok) return std::unexpected(ok.error());
    return b;
}

std::expected<std::optional<SnapshotEntry>, json::JsonError> read_snapshot(const json::Value& v) {
    if (v.is_null()) return std::optional<SnapshotEntry>{};
    SnapshotEntry s;
    json::ObjectReader o(v, "struct SnapshotEntry", true);
    o.required("version", s.version);
    o.required("blob_key", s.blob_key);
    o.required("size_bytes", s.size_bytes);
    o.required("created_at", s.created_at);
    if (auto ok = o.finish(); !ok) return std::unexpected(ok.error());
    return std::optional<SnapshotEntry>(std::move(s));
}

std::expected<SyncManifest, json::JsonError> read_manifest(const json::Value& v) {
    SyncManifest m;
    json::ObjectReader o(v, "struct SyncManifest", true);
    o.required("vault_id", m.vault_id);
    o.required("current_version", m.current_version);
    o.optional("latest_snapshot_version", m.latest_snapshot_version);
    o.optional(json::Aliased{"bundles", "blobs"}, m.bundles, json::array_of(read_bundle));
    o.optional("snapshot", m.snapshot, read_snapshot);
    if (auto ok = o.finish(); !ok) return std::unexpected(ok.error());
    return m;
}

std::expected<StorageUsage, json::JsonError> read_usage(const json::Value& v) {
    StorageUsage u;
    json::ObjectReader o(v, "struct StorageUsage", true);
    o.required(json::Aliased{"used_bytes", "total_bytes"}, u.used_bytes);
    o.required("quota_bytes", u.quota_bytes);
    if (auto ok = o.finish(); !ok) return std::unexpected(ok.error());
    return u;
}

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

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

}  // namespace

std::string_view bundle_type_name(BundleType t) noexcept {
    return t == BundleType::Snapshot ? "snapshot" : "incremental";
}

std::expected<SyncManifest, json::JsonError> parse_sync_manifest(std::string_view text) {
    return json::read_text(text, read_manifest);
}

std::expected<StorageUsage, json::JsonError> parse_storage_usage(std::string_view text) {
    return json::read_text(text, read_usage);
}

std::string push_query(const PushParams& p) {
    std::string q = fmt::format("version={}&bundle_type={}", p.version, p.bundle_type);
    if (p.expected_previous_version) q += fmt::format("&expected_previous_version={}", *p.expected_previous_version);
    if (p.force_reset) q += "&force_reset=true";
    if (p.head_oid) q += "&head_oid=" + percent_encode(*p.head_oid);
    return q;
}

SyncError push_conflict(std::span<const std::uint8_t> body, const std::optional<std::int64_t>& expected_sent) {
    auto doc = json::parse(base::as_text(body));
    const json::Value null;
    const json::Value& v = doc ? doc->root() : null;
    const std::int64_t server = signed_member(v, "current_version").value_or(0);
    const std::int64_t snapshot = signed_member(v, "latest_snapshot_version").value_or(0);
    const std::int64_t expected = signed_member(v, "client_expected_previous").value_or(expected_sent.value_or(0));
    return SyncError::version_mismatch(server, snapshot, expected);
}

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
    if (!reply) return std::unexpected(reply.error());
    if (is_success(reply->status)) return push_reply_version(reply->body);
    if (reply->status == 409) return std::unexpected(push_conflict(reply->body, params.expected_previous_version));
    if (reply->status == 413) return std::unexpected(SyncError::quota_exceeded());
    return std::unexpected(failed("push failed", *reply));
}

std::expected<std::vector<std::uint8_t>, SyncError> pull_bundle(const DeviceApiClient& client, std::uint64_t version) {
    const std::string path = fmt::format("/api/v2/vault/pull?version={}", version);
    auto reply = send_signed(client, {.method = "GET", .path = path, .max_reply_bytes = kMaxBundleReply});
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) return std::unexpected(failed("pull failed", *reply));
    return std::move(reply->body);
}

std::expected<PulledBundles, SyncError> pull_bundles_after(const DeviceApiClient& client, std::uint64_t after) {
    auto m = fetch_vault_manifest(client);
    if (!m) return std::unexpected(m.error());
    PulledBundles out;
    for (const auto& b : m->bundles) {
        if (b.version <= after) continue;
        auto bytes = pull_bundle(client, b.version);
        if (!bytes) return std::unexpected(bytes.error());
        out.emplace_back(b.version, std::move(*bytes));
    }
    return out;
}

std::expected<SyncManifest, SyncError> fetch_vault_manifest(const DeviceApiClient& client) {
    auto reply = send_signed(client, {.method = "GET", .path = "/api/v2/vault/manifest"});
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) return std::unexpected(failed("manifest fetch failed", *reply));
    auto m = parse_sync_manifest(base::as_text(reply->body));
    if (!m) return std::unexpected(SyncError::other("manifest parse error: " + m.error().to_string()));
    return std::move(*m);
}

std::expected<StorageUsage, SyncError> fetch_storage_usage(const DeviceApiClient& client) {
    auto reply = send_signed(client, {.method = "GET", .path = "/api/v2/vault/usage"});
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) return std::unexpected(failed("usage fetch failed", *reply));
    auto u = parse_storage_usage(base::as_text(reply->body));
    if (!u) return std::unexpected(SyncError::other("usage parse error: " + u.error().to_string()));
    return *u;
}

std::expected<void, SyncError> reset_remote_vault(const DeviceApiClient& client) {
    auto reply = send_signed(client, {.method = "POST", .path = "/api/v2/vault/reset"});
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) return std::unexpected(failed("remote reset failed", *reply));
    return {};
}

}  // namespace nuvrel::hosted
