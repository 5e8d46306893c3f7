/*
 * Keeps one sharing identity per vault as a small JSON file. read_sharing_identity returns the
 * stored record if it passes every check, and otherwise draws a new device id and stores it
 * through write_sharing_identity. Both find the file through identity_file, so they agree on its
 * place.
 */
#include "sharing/identity.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "pages/internal_records.hpp"
#include "sharing/json_text.hpp"

namespace nuvrel::sharing {
namespace {

namespace json = base::json;

bool is_device_id(const std::string& s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A missing file, bad JSON and a malformed device id all give nullopt. The caller then writes a
// fresh identity over the file, which also drops a stored email and its verified flag.
std::optional<SharingIdentity> read_stored(const std::filesystem::path& file) {
    auto text = base::read_regular_file(file);
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc) return std::nullopt;
    SharingIdentity id;
    json::ObjectReader r(doc->root(), "struct SharingIdentity");
    r.required("device_id", id.device_id);
    r.optional("email", id.email);
    r.optional("email_verified", id.email_verified);
    if (!r.finish() || !is_device_id(id.device_id)) return std::nullopt;
    return id;
}

}  // namespace

std::filesystem::path identity_file(const std::filesystem::path& vault_dir) {
    return pages::internal_dir(vault_dir) / "sharing-identity.json";
}

bool write_sharing_identity(const std::filesystem::path& vault_dir, const SharingIdentity& identity) {
    // The directory must exist before the file can be written into it.
    if (!pages::ensure_internal_dir(vault_dir)) return false;
    JsonText out;
    out.begin_object();
    out.key("device_id");
    out.string(identity.device_id);
    out.key("email");
    if (identity.email)
        out.string(*identity.email);
    else
        out.raw("null");
    out.key("email_verified");
    out.raw(identity.email_verified ? "true" : "false");
    out.end_object();
    return base::atomic_write(identity_file(vault_dir), out.view()).has_value();
}

SharingIdentity read_sharing_identity(const std::filesystem::path& vault_dir) {
    if (auto stored = read_stored(identity_file(vault_dir))) return *stored;
    SharingIdentity fresh;
    auto bytes = base::random_array<16>();
    if (bytes) {
        std::string uuid = base::format_uuid_v4(*bytes);
        // A UUID is 36 characters with 4 hyphens; dropping them leaves the 32 hex digits that
        // is_device_id demands on the next read.
        for (char c : uuid)
            if (c != '-') fresh.device_id += c;
    }
    // Without a random source there is no identity to keep; the call goes out without one.
    if (fresh.device_id.size() == 32) (void)write_sharing_identity(vault_dir, fresh);
    return fresh;
}

}  // namespace nuvrel::sharing
