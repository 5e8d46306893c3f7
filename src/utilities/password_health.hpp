#pragma once
// The password health scan: every credential field of the vault's secret blocks, rated by the
// strength estimate, with values held more than once marked as reused.
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "pages/page.hpp"

namespace nuvrel::utilities {

// One credential of a decrypted body.
struct CredentialField {
    std::string label;         // as written between the brackets, escapes kept
    std::string key;           // trimmed, in its own case; "value" for a one-line block
    base::SecretString value;  // trimmed, never empty
};

// True for the keys that hold credentials ("password", "pwd", "token", ...), after full
// Unicode lower-casing.
bool is_credential_key(std::string_view key);

// The credential fields of a body whose blocks are already decrypted, in body order.
std::vector<CredentialField> extract_credentials(std::string_view body);

struct PasswordHealthEntry {
    std::string page_title;
    std::string page_path;
    std::string label;
    std::uint8_t score = 0;
    std::string label_text;
    std::string crack_time;
    double entropy_bits = 0;
    bool reused = false;
};

struct PasswordHealthSummary {
    std::uint64_t total = 0;
    std::map<std::uint8_t, std::uint64_t> by_score;  // scores no entry has are absent
    std::uint64_t reused_count = 0;
};

struct PasswordHealthReport {
    std::vector<PasswordHealthEntry> entries;  // pages in walk order, credentials in body order
    PasswordHealthSummary summary;
};

// Reads every page; a page that cannot be decrypted is passed over.
pages::PageResult<PasswordHealthReport> scan_password_health(const std::filesystem::path& vault_dir,
                                                             std::span<const std::uint8_t> key);

// {"entries":[...],"summary":{"total","by_score","reused_count"}}, compact.
std::string password_health_json(const PasswordHealthReport& report);

}  // namespace nuvrel::utilities
