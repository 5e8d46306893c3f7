#pragma once
// Failed-attempt guard: after five failures each further attempt waits 2^(n-5) s, up to 1024 s.
// Attempts in flight count as failures for the gate. Counters persist in .securenotes/brute_force.json.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "vault/vault_error.hpp"

namespace nuvrel::vault {

struct BruteForceGuard {
    std::optional<std::filesystem::path> vault_dir;
    std::optional<std::chrono::steady_clock::time_point> last_attempt;
    std::uint32_t failed_attempts = 0;
    std::uint32_t in_flight = 0;
};

struct PersistedBruteForce {
    std::uint32_t failed_attempts = 0;
    std::optional<std::uint64_t> last_attempt_epoch_secs;
    bool operator==(const PersistedBruteForce&) const = default;
};

using GuardCell = base::Guarded<BruteForceGuard>;

// Ends one admitted attempt when it goes out of scope (whatever the outcome).
class AttemptTicket {
public:
    AttemptTicket(GuardCell& g, base::Clock& clock) : g_(&g), clock_(&clock) {}
    AttemptTicket(AttemptTicket&& o) noexcept : g_(o.g_), clock_(o.clock_) { o.g_ = nullptr; }
    AttemptTicket& operator=(AttemptTicket&&) = delete;
    AttemptTicket(const AttemptTicket&) = delete;
    ~AttemptTicket();
    void failed();     // record_failed_attempt
    void succeeded();  // reset_failed_attempts

private:
    GuardCell* g_;
    base::Clock* clock_;
};

std::expected<AttemptTicket, VaultError> password_attempt_gate(GuardCell& g, base::Clock& clock);
void record_failed_attempt(GuardCell& g, base::Clock& clock);
void reset_failed_attempts(GuardCell& g, base::Clock& clock);
void release_attempt(GuardCell& g);
void load_brute_force(GuardCell& g, const std::filesystem::path& vault_dir, base::Clock& clock);

// Writes the record of the guard's counters to its vault (if any). Call with the guard locked.
void save_brute_force(const BruteForceGuard& guard, base::Clock& clock);

std::filesystem::path brute_force_path(const std::filesystem::path& vault_dir);
std::string brute_force_to_json(const PersistedBruteForce& rec);
std::optional<PersistedBruteForce> parse_brute_force(std::string_view text);

}  // namespace nuvrel::vault
