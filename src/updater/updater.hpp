#pragma once
// The self-updater: asks the update endpoint for this platform's newest version, downloads
// the package, verifies its minisign signature under the release key and replaces the
// executable with it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/manifest.hpp"

namespace nuvrel::updater {

inline constexpr std::size_t kMaxPackageBytes = 256u * 1024 * 1024;

struct UpdaterConfig {
    std::string endpoint;              // "{{target}}" and "{{arch}}" are filled in before each check
    std::string pubkey;                // base64 of the public-key file; empty: updates are not configured
    std::filesystem::path executable;  // what an installation replaces
    std::string current_version = NUVREL_VERSION;
    std::optional<std::string> ca_file;  // none: the system's trust store
};

// The build's own settings, the running executable as the target.
UpdaterConfig release_config();

// "x86_64", "aarch64", ... as the kernel names the machine.
std::string machine_arch();
std::string endpoint_url(std::string endpoint, std::string_view target, std::string_view arch);

// The trusted comment a release of `version` is signed with ("nuvrel 4.3.0"): a package is
// installed only under the version its signature names.
std::string signed_comment_for(std::string_view version);

// Writes the bytes beside the target with its mode and renames them over it; the error says
// when the target's folder or the target is not writable.
std::expected<void, std::string> replace_executable(const std::filesystem::path& target,
                                                    const std::vector<std::uint8_t>& bytes);

struct Update {
    std::uint32_t rid = 0;
    std::string current_version;
    Manifest manifest;
};

class Updater {
public:
    explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

    // A newer version than the current one, or none.
    std::expected<std::optional<Update>, std::string> check();
    // Downloads the update the check named and keeps it once its signature holds.
    std::expected<void, std::string> download(std::uint32_t rid);
    // Installs the verified download of that update.
    std::expected<void, std::string> install(std::uint32_t rid);

private:
    std::expected<void, std::string> configured() const;

    UpdaterConfig config_;
    std::mutex mutex_;
    std::uint32_t next_rid_ = 1;
    std::optional<Update> pending_;
    std::vector<std::uint8_t> package_;
    bool verified_ = false;
};

}  // namespace nuvrel::updater
