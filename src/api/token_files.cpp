#include "api/token_files.hpp"

#include <optional>
#include <string>

#include "api/vault_files_watch.hpp"
#include "base/expected.hpp"
#include "base/file_stamp.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "sync/sync_state.hpp"

namespace nuvrel::api {
namespace token_files_detail {
namespace {

// A number the vault files' watch answered; none where it cannot tell.
using Look = std::optional<std::uint64_t>;

template <class T>
struct Kept {
    std::filesystem::path folder;
    std::filesystem::path file;
    std::optional<base::FileStamp> stamp;  // one that stands for the text read
    Look seen;                             // a look under which the value was known to hold
    T value;
};

// The kept value while the watch answers a look it held under, or else while the folder's file
// still has the stamp it was read under; `look` was taken before this call, so a stamp that
// still matches proves the value holds under it as well.
template <class T>
const T* still_kept(std::optional<Kept<T>>& kept, const std::filesystem::path& folder, Look look) {
    if (!kept || kept->folder.native() != folder.native()) return nullptr;
    if (look && kept->seen == look) return &kept->value;
    if (!kept->stamp) return nullptr;
    const auto now = base::file_stamp(kept->file);
    if (!now || *now != *kept->stamp) return nullptr;
    kept->seen = look;
    return &kept->value;
}

// The kept value while it holds; else what `read` gives under the look taken first, with `kept`
// emptied for it to fill.
template <class T, class Read>
auto kept_or_read(std::optional<Kept<T>>& kept, const std::filesystem::path& folder, Look look, Read read)
    -> decltype(read(Look{})) {
    if (const auto* v = still_kept(kept, folder, look)) return *v;
    kept.reset();
    return read(look);
}

SharedSettings parsed_settings(const std::string& text) {
    if (!base::utf8::is_valid(text)) return nullptr;
    auto cfg = vault::parse_config_json(text);
    if (!cfg) return nullptr;
    return std::make_shared<const vault::VaultConfig>(std::move(*cfg));
}

// Missing or unreadable: the full read with its backup and defaults.
SharedSettings settings_recovered(const std::filesystem::path& folder) {
    return std::make_shared<const vault::VaultConfig>(vault::read_config(folder));
}

bool holds_legacy_token(const vault::VaultConfig& cfg) {
    return cfg.local_api_token || cfg.local_api_notes_token || cfg.local_api_secrets_token;
}

std::expected<SharedRegistry, base::IoError> parsed_clients(const std::string& text) {
    auto reg = vault::parse_client_registry(text);
    NUVREL_CHECK_MAP(reg, base::IoError::other);
    return std::make_shared<const vault::ClientRegistry>(std::move(*reg));
}

}  // namespace
}  // namespace token_files_detail

SharedSettings token_layer_settings_reference(const std::filesystem::path& folder) {
    using namespace token_files_detail;
    if (auto text = base::read_file(vault::config_path(folder)))
        if (auto cfg = parsed_settings(*text)) return cfg;
    return settings_recovered(folder);
}

// A read made after the look holds under it, however recent the file's last change: any later
// change makes the watch answer another number.
SharedSettings token_layer_settings(const std::filesystem::path& folder) {
    return token_layer_settings(folder, vault_files_look(folder));
}

SharedSettings token_layer_settings(const std::filesystem::path& folder, std::optional<std::uint64_t> look_before) {
    using namespace token_files_detail;
    thread_local std::optional<Kept<SharedSettings>> kept;
    return kept_or_read(kept, folder, look_before, [&](Look look) {
        const auto file = vault::config_path(folder);
        if (auto read = base::read_file_stamped(file)) {
            if (auto cfg = parsed_settings(read->text)) {
                // Settings holding a legacy token are not kept.
                if ((read->stamp || look) && !holds_legacy_token(*cfg))
                    kept.emplace(Kept<SharedSettings>{folder, file, read->stamp, look, cfg});
                return cfg;
            }
        }
        return settings_recovered(folder);
    });
}

std::expected<SharedRegistry, base::IoError> token_layer_clients_reference(const std::filesystem::path& folder) {
    using namespace token_files_detail;
    auto text = base::read_file(vault::clients_path(folder));
    if (!text) {
        if (text.error().is_not_found()) return std::make_shared<const vault::ClientRegistry>();
        return std::unexpected(text.error());
    }
    return parsed_clients(*text);
}

std::expected<SharedRegistry, base::IoError> token_layer_clients(const std::filesystem::path& folder) {
    return token_layer_clients(folder, vault_files_look(folder));
}

std::expected<SharedRegistry, base::IoError> token_layer_clients(const std::filesystem::path& folder,
                                                                 std::optional<std::uint64_t> look_before) {
    using namespace token_files_detail;
    thread_local std::optional<Kept<SharedRegistry>> kept;
    return kept_or_read(kept, folder, look_before, [&](Look look) -> std::expected<SharedRegistry, base::IoError> {
        const auto file = vault::clients_path(folder);
        auto read = base::read_file_stamped(file);
        if (!read) {
            if (read.error().is_not_found()) return std::make_shared<const vault::ClientRegistry>();
            return std::unexpected(read.error());
        }
        auto reg = parsed_clients(read->text);
        if (reg && (read->stamp || look)) kept.emplace(Kept<SharedRegistry>{folder, file, read->stamp, look, *reg});
        return reg;
    });
}

std::optional<std::uint64_t> last_synced_version_reference(const std::filesystem::path& folder) {
    auto state = sync::read_sync_state(folder);
    if (!state || !*state) return std::nullopt;
    return (*state)->last_synced_version;
}

std::optional<std::uint64_t> last_synced_version(const std::filesystem::path& folder) {
    using namespace token_files_detail;
    using Synced = std::optional<std::uint64_t>;
    thread_local std::optional<Kept<Synced>> kept;
    return kept_or_read(kept, folder, vault_files_look(folder), [&](Look look) {
        Synced v = last_synced_version_reference(folder);
        if (look) kept.emplace(Kept<Synced>{folder, {}, std::nullopt, look, v});
        return v;
    });
}

}  // namespace nuvrel::api
