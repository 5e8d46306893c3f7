#pragma once
// Per-client budget of sensitive requests within a sliding minute. Shared by every request of
// the local API and the SSH agent's signatures; emptied by the key lock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace nuvrel::api {

class SecretReadLimiter {
public:
    using Instant = std::chrono::steady_clock::time_point;

    // The client's count of recent reads including this one, or the whole seconds to wait
    // (at least 1) when the budget is spent; a refused read is not recorded. Limit 0 acts as 1.
    std::expected<std::uint32_t, std::uint64_t> record_secret_read(std::string_view client_id, std::uint32_t limit,
                                                                   Instant now);
    // Recorded reads younger than a minute (one stamped after `now` counts); changes nothing.
    std::uint32_t count_recent_secret_reads(std::string_view client_id, Instant now) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Instant>, std::less<>> reads_;
};

}  // namespace nuvrel::api
