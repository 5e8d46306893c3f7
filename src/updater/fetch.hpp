#pragma once
// The updater's HTTPS downloads over outward::send: certificate and host verified, https only
// (redirects included), bounded in size and in the time to connect.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace nuvrel::updater {

struct FetchOptions {
    std::size_t max_bytes = 0;
    long connect_timeout_seconds = 30;
    std::optional<std::string> ca_file;  // none: the system's trust store
};

struct FetchResult {
    long status = 0;
    std::vector<std::uint8_t> body;
};

std::expected<FetchResult, std::string> https_get(const std::string& url, const FetchOptions& options);

}  // namespace nuvrel::updater
