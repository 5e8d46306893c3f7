// Replies of the account and sync service: the manifest, usage, registration, status and device
// list readers, and the push reply and conflict readers.
#include "base/json.hpp"
#include "fuzz_input.hpp"
#include "hosted/device_calls.hpp"
#include "hosted/devices.hpp"
#include "hosted/vault_store.hpp"

// Gives one input to the readers in turn; a refusal by one does not end the run, so the later ones
// still see it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    const std::string_view text = fuzz::as_text(data, size);
    const std::span<const std::uint8_t> bytes(data, size);

    if (auto m = hosted::parse_sync_manifest(text)) {
        for (const auto& b : m->bundles) (void)hosted::bundle_type_name(b.bundle_type);
    } else {
        (void)m.error().to_string();
    }
    // The parsed value is not examined; a refusal has its error rendered, so the message path runs
    // as well.
    if (auto u = hosted::parse_storage_usage(text); !u) (void)u.error().to_string();
    if (auto r = hosted::parse_register_response(text); !r) (void)r.error().to_string();
    if (auto p = hosted::parse_register_pending(text); !p) (void)p.error().to_string();
    if (auto s = hosted::parse_sync_status(text)) {
        (void)hosted::devices_json(s->devices);
    } else {
        (void)s.error().to_string();
    }
    if (auto doc = base::json::parse(text)) {
        auto list = hosted::read_device_list(doc->root());
        if (list) {
            // What the command replies reads back as the same list.
            const std::string out = hosted::devices_json(*list);
            // devices_json yields only the list, so it is put back under "devices" to give
            // read_device_list a root it can take.
            auto again = base::json::parse("{\"devices\":" + out + "}");
            fuzz::check(again.has_value(), "the device list reply is JSON");
            auto relisted = hosted::read_device_list(again->root());
            // Compares the number of devices, not their fields.
            fuzz::check(relisted && relisted->size() == list->size(), "the device list reply reads back");
        }
    }
    // An error is made out of whatever bytes came, so its kind must not depend on the body being
    // readable.
    const auto conflict = hosted::push_conflict(bytes, 7);
    fuzz::check(conflict.kind == sync::SyncError::Kind::VersionMismatch, "a 409 is always a version conflict");
    // An empty version passes unchecked. Otherwise "42" passes, while "4a" fails because
    // find_first_not_of gives 1.
    if (auto v = hosted::push_reply_version(bytes); v && !v->empty())
        fuzz::check(v->find_first_not_of("0123456789") == std::string::npos, "a pushed version is decimal");
    return 0;
}
