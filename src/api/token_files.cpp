#include "api/token_files.hpp"

#include <optional>
#include <string>

#include "base/file_stamp.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace nuvrel::api {
namespace token_files_detail {
namespace {

template <class T>
struct Kept {
    std::filesystem::path folder;
    std::filesystem::path file;
    base::FileStamp stamp;
    T value;
};

// The kept value while the folder's file still has the stamp it was read under.
template <class T>
const T* still_kept(const std::optional<Kept<T>>& kept, const std::filesystem::path& folder) {
    if (!kept || kept->folder.native() != folder.native()) return nullptr;
    const auto now = base::file_stamp(kept->file);
    return now && *now == kept->stamp ? &kept->value : nullptr;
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
    if (!reg) return std::unexpected(base::IoError::other(reg.error()));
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

SharedSettings token_layer_settings(const std::filesystem::path& folder) {
    using namespace token_files_detail;
    thread_local std::optional<Kept<SharedSettings>> kept;
    if (const auto* cfg = still_kept(kept, folder)) return *cfg;
    kept.reset();
    const auto file = vault::config_path(folder);
    if (auto read = base::read_file_stamped(file)) {
        if (auto cfg = parsed_settings(read->text)) {
            // Settings holding a legacy token are not kept.
            if (read->stamp && !holds_legacy_token(*cfg))
                kept.emplace(Kept<SharedSettings>{folder, file, *read->stamp, cfg});
            return cfg;
        }
    }
    return settings_recovered(folder);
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
    using namespace token_files_detail;
    thread_local std::optional<Kept<SharedRegistry>> kept;
    if (const auto* reg = still_kept(kept, folder)) return *reg;
    kept.reset();
    const auto file = vault::clients_path(folder);
    auto read = base::read_file_stamped(file);
    if (!read) {
        if (read.error().is_not_found()) return std::make_shared<const vault::ClientRegistry>();
        return std::unexpected(read.error());
    }
    auto reg = parsed_clients(read->text);
    if (reg && read->stamp) kept.emplace(Kept<SharedRegistry>{folder, file, *read->stamp, *reg});
    return reg;
}

}  // namespace nuvrel::api
