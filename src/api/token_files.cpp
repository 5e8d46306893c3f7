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
    std::filesystem::path file;
    base::FileStamp stamp;
    T value;
};

// The kept value while `file` still has the stamp it was read under.
template <class T>
const T* still_kept(const std::optional<Kept<T>>& kept, const std::filesystem::path& file) {
    if (!kept || kept->file != file) return nullptr;
    const auto now = base::file_stamp(file);
    return now && *now == kept->stamp ? &kept->value : nullptr;
}

std::optional<vault::VaultConfig> parsed_settings(const std::string& text) {
    if (!base::utf8::is_valid(text)) return std::nullopt;
    auto cfg = vault::parse_config_json(text);
    if (!cfg) return std::nullopt;
    return std::move(*cfg);
}

bool holds_legacy_token(const vault::VaultConfig& cfg) {
    return cfg.local_api_token || cfg.local_api_notes_token || cfg.local_api_secrets_token;
}

std::expected<vault::ClientRegistry, base::IoError> parsed_clients(const std::string& text) {
    auto reg = vault::parse_client_registry(text);
    if (!reg) return std::unexpected(base::IoError::other(reg.error()));
    return std::move(*reg);
}

}  // namespace
}  // namespace token_files_detail

vault::VaultConfig token_layer_settings_reference(const std::filesystem::path& folder) {
    using namespace token_files_detail;
    if (auto text = base::read_file(vault::config_path(folder)))
        if (auto cfg = parsed_settings(*text)) return std::move(*cfg);
    // Missing or unreadable: the full read with its backup and defaults.
    return vault::read_config(folder);
}

vault::VaultConfig token_layer_settings(const std::filesystem::path& folder) {
    using namespace token_files_detail;
    thread_local std::optional<Kept<vault::VaultConfig>> kept;
    const auto file = vault::config_path(folder);
    if (const auto* cfg = still_kept(kept, file)) return *cfg;
    kept.reset();
    if (auto read = base::read_file_stamped(file)) {
        if (auto cfg = parsed_settings(read->text)) {
            // Settings holding a legacy token are not kept.
            if (read->stamp && !holds_legacy_token(*cfg))
                kept.emplace(Kept<vault::VaultConfig>{file, *read->stamp, *cfg});
            return std::move(*cfg);
        }
    }
    return vault::read_config(folder);
}

std::expected<vault::ClientRegistry, base::IoError> token_layer_clients_reference(const std::filesystem::path& folder) {
    using namespace token_files_detail;
    auto text = base::read_file(vault::clients_path(folder));
    if (!text) {
        if (text.error().is_not_found()) return vault::ClientRegistry{};
        return std::unexpected(text.error());
    }
    return parsed_clients(*text);
}

std::expected<vault::ClientRegistry, base::IoError> token_layer_clients(const std::filesystem::path& folder) {
    using namespace token_files_detail;
    thread_local std::optional<Kept<vault::ClientRegistry>> kept;
    const auto file = vault::clients_path(folder);
    if (const auto* reg = still_kept(kept, file)) return *reg;
    kept.reset();
    auto read = base::read_file_stamped(file);
    if (!read) {
        if (read.error().is_not_found()) return vault::ClientRegistry{};
        return std::unexpected(read.error());
    }
    auto reg = parsed_clients(read->text);
    if (reg && read->stamp) kept.emplace(Kept<vault::ClientRegistry>{file, *read->stamp, *reg});
    return reg;
}

}  // namespace nuvrel::api
