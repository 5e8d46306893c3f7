/*
 * Keeps, per client, a queue of the times of its recent reads, oldest first. Recording drops
 * expired entries from the front, then either refuses or appends; counting only looks. One mutex
 * covers the whole map.
 */
#include "api/limiter.hpp"

#include <algorithm>

namespace nuvrel::api {
namespace {

constexpr auto kWindow = std::chrono::seconds(60);

// A time stamped after `now` has age zero, so it counts as fresh instead of giving a negative age.
std::chrono::steady_clock::duration age(SecretReadLimiter::Instant then, SecretReadLimiter::Instant now) {
    return now > then ? now - then : std::chrono::steady_clock::duration::zero();
}

}  // namespace

std::expected<std::uint32_t, std::uint64_t> SecretReadLimiter::record_secret_read(std::string_view client_id,
                                                                                  std::uint32_t limit, Instant now) {
    std::lock_guard lock(mutex_);
    auto it = reads_.find(client_id);
    if (it == reads_.end()) it = reads_.emplace(std::string(client_id), std::deque<Instant>{}).first;
    auto& q = it->second;
    while (!q.empty() && std::chrono::duration_cast<std::chrono::seconds>(age(q.front(), now)) >= kWindow)
        q.pop_front();
    const std::size_t effective = limit == 0 ? 1 : limit;
    if (q.size() >= effective) {
        // The wait lasts until the oldest read expires: if it is 20 seconds old, 60 - 20 = 40.
        // With half a second left the cast gives 0, which is raised to 1.
        auto left = std::chrono::duration_cast<std::chrono::seconds>(kWindow - age(q.front(), now)).count();
        return std::unexpected(static_cast<std::uint64_t>(std::max<std::int64_t>(left, 1)));
    }
    q.push_back(now);
    return static_cast<std::uint32_t>(q.size());
}

std::uint32_t SecretReadLimiter::count_recent_secret_reads(std::string_view client_id, Instant now) const {
    std::lock_guard lock(mutex_);
    auto it = reads_.find(client_id);
    if (it == reads_.end()) return 0;
    return static_cast<std::uint32_t>(
        std::count_if(it->second.begin(), it->second.end(), [&](Instant t) { return age(t, now) < kWindow; }));
}

void SecretReadLimiter::clear() {
    std::lock_guard lock(mutex_);
    reads_.clear();
}

}  // namespace nuvrel::api
