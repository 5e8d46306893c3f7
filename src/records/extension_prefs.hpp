#pragma once
// The browser-extension preferences "extension-prefs.json" (sealed under the vault key): one
// record, replaced whole by every save. Which credential fills a site and where the extension
// stays silent live here, so only the desktop commands read or write it.
// Sealed, so every command of theirs needs the key.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/io_error.hpp"
#include "base/json.hpp"

namespace nuvrel::records {

struct DomainCredentialPref {
    std::string domain;
    std::string preferred_page_path;
    std::string preferred_label;
    std::optional<std::string> match_mode;
    friend bool operator==(const DomainCredentialPref&, const DomainCredentialPref&) = default;
};

struct RecentlyUsedEntry {
    std::string page_path;
    std::string label;
    std::string domain;
    std::string username;
    std::string timestamp;
    friend bool operator==(const RecentlyUsedEntry&, const RecentlyUsedEntry&) = default;
};

struct GeneratorDefaults {
    std::uint32_t length = 0;
    bool uppercase = false;
    bool lowercase = false;
    bool digits = false;
    bool symbols = false;
    bool exclude_ambiguous = false;
    friend bool operator==(const GeneratorDefaults&, const GeneratorDefaults&) = default;
};

// Default-constructed: the record a vault without a usable file has.
struct ExtensionPrefs {
    std::vector<std::string> excluded_domains;
    std::vector<DomainCredentialPref> domain_preferences;
    std::vector<RecentlyUsedEntry> recently_used;
    std::optional<GeneratorDefaults> generator_defaults;
    std::optional<std::string> updated_at;
    friend bool operator==(const ExtensionPrefs&, const ExtensionPrefs&) = default;
};

// The strict reader, for the file and for a command's argument alike.
std::expected<ExtensionPrefs, base::json::JsonError> read_extension_prefs(const base::json::Value& v);
// Compact, every key present in field order, absent values as null.
std::string extension_prefs_json(const ExtensionPrefs& prefs);

// The stored record, or the default one when the file is missing, unusable or undecryptable.
ExtensionPrefs load_extension_prefs(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> key);
// Replaces the record whole, stamped with the clock's UTC time whatever `updated_at` it held.
std::expected<void, base::IoError> save_extension_prefs(const std::filesystem::path& vault_dir, ExtensionPrefs prefs,
                                                        std::span<const std::uint8_t> key,
                                                        const base::Clock& clock = base::system_clock());

}  // namespace nuvrel::records
