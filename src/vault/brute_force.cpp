/*
 * Slows repeated password guesses and carries the failure count across restarts. A caller goes
 * through password_attempt_gate, which either refuses with the seconds left or counts the attempt
 * as in flight and hands out a ticket. The outcome is reported on the ticket, whose destructor
 * takes the in-flight count back. In memory the last attempt is a steady-clock instant, on disk a
 * wall-clock second, so saving and loading convert between the two. Nothing is saved until the
 * guard has a vault directory, which load_brute_force sets.
 */
#include "vault/brute_force.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace nuvrel::vault {
namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono;

namespace {

std::uint64_t wall_secs(base::Clock& clock) {
    auto s = duration_cast<seconds>(clock.now().time_since_epoch()).count();
    // A wall clock before 1970 gives a negative count, which would become a huge unsigned number;
    // it reads as 0 instead.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

fs::path brute_force_path(const fs::path& vault_dir) {
    return vault_dir / ".securenotes" / "brute_force.json";
}

std::string brute_force_to_json(const PersistedBruteForce& rec) {
    // Doubled braces are fmt's escape for literal ones. An unset time is written as null, so both
    // keys are present in every record.
    return fmt::format("{{\n  \"failed_attempts\": {},\n  \"last_attempt_epoch_secs\": {}\n}}", rec.failed_attempts,
                       rec.last_attempt_epoch_secs ? fmt::format("{}", *rec.last_attempt_epoch_secs) : "null");
}

std::optional<PersistedBruteForce> parse_brute_force(std::string_view text) {
    if (!base::utf8::is_valid(text)) return std::nullopt;
    auto parsed = json::parse(text, json::kRecordFiles);
    if (!parsed) return std::nullopt;
    const json::Value& doc = parsed->root();
    PersistedBruteForce rec;
    auto read_count = [&](const json::Value& v) {
        auto n = json::read_as<std::uint32_t>(v);
        if (!n) return false;
        rec.failed_attempts = *n;
        return true;
    };
    auto read_last = [&](const json::Value& v) {
        // Two levels of optional: the outer one is empty when the value cannot be read, the inner
        // one is what the record keeps.
        auto n = json::read_as<std::optional<std::uint64_t>>(v);
        if (!n) return false;
        rec.last_attempt_epoch_secs = *n;
        return true;
    };
    // Two shapes are accepted, an array by position or an object by name, so [3] and [3,
    // 1700000000] both parse. The count is required in either shape, the time is not.
    if (doc.kind() == json::Kind::Array) {
        const auto& items = doc.items();
        if (items.empty() || items.size() > 2) return std::nullopt;
        if (!read_count(items[0])) return std::nullopt;
        if (items.size() == 2 && !read_last(items[1])) return std::nullopt;
        return rec;
    }
    if (doc.kind() != json::Kind::Object) return std::nullopt;
    bool seen_count = false, seen_last = false;
    // Unknown keys are skipped, but a known key given twice rejects the whole record.
    for (const auto& [k, v, key_end] : doc.members()) {
        if (k == "failed_attempts") {
            if (seen_count || !read_count(v)) return std::nullopt;
            seen_count = true;
        } else if (k == "last_attempt_epoch_secs") {
            if (seen_last || !read_last(v)) return std::nullopt;
            seen_last = true;
        }
    }
    if (!seen_count) return std::nullopt;
    return rec;
}

void save_brute_force(const BruteForceGuard& guard, base::Clock& clock) {
    if (!guard.vault_dir) return;
    PersistedBruteForce rec;
    rec.failed_attempts = guard.failed_attempts;
    if (guard.last_attempt) {
        std::uint64_t now = wall_secs(clock);
        auto elapsed = clock.steady_now() - *guard.last_attempt;
        // A negative span would wrap in the unsigned cast below, so an instant ahead of the steady
        // clock is stored as now.
        if (elapsed < steady_clock::duration::zero()) {
            rec.last_attempt_epoch_secs = now;
        } else {
            auto e = static_cast<std::uint64_t>(duration_cast<seconds>(elapsed).count());
            // With now at 1000 and 7.9 s elapsed, e is 7 and 993 is stored. The comparison keeps
            // the subtraction from wrapping below zero.
            rec.last_attempt_epoch_secs = now > e ? now - e : 0;
        }
    }
    (void)base::atomic_write_unless_same(brute_force_path(*guard.vault_dir), brute_force_to_json(rec));
}

std::expected<AttemptTicket, VaultError> password_attempt_gate(GuardCell& g, base::Clock& clock) {
    std::optional<std::uint64_t> refused;
    bool ok = g.with([&](BruteForceGuard& b) {
        // Added in 64 bits and then capped, so two large counters cannot wrap round to a small n
        // and skip the wait.
        std::uint64_t sum = std::uint64_t{b.failed_attempts} + b.in_flight;
        std::uint32_t n = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
        auto now = clock.steady_now();
        if (n > 4 && b.last_attempt) {
            // n = 5 waits 1 s, n = 8 waits 8 s, and from n = 15 on the shift stays at 10, which is
            // 1024 s.
            auto wait = seconds{std::uint64_t{1} << std::min<std::uint32_t>(n - 5, 10)};
            auto elapsed = now - *b.last_attempt;
            if (elapsed < steady_clock::duration::zero()) elapsed = steady_clock::duration::zero();
            if (elapsed < wait) {
                auto left = duration_cast<seconds>(wait - elapsed).count();
                // The cast drops the fraction, so one is added: with a 4 s wait and 1.5 s elapsed,
                // 2.5 s remain, left is 2 and the caller is told 3. A refusal leaves last_attempt
                // alone, so asking again does not extend the wait.
                refused = static_cast<std::uint64_t>(left) + 1;
                return;
            }
        }
        b.last_attempt = now;
        // The count stops at its maximum rather than wrapping to 0.
        if (b.in_flight < 0xFFFFFFFFu) ++b.in_flight;
    });
    if (!ok) return std::unexpected(VaultError::lock());
    if (refused) return std::unexpected(VaultError::too_many_attempts(*refused));
    return AttemptTicket(g, clock);
}

void record_failed_attempt(GuardCell& g, base::Clock& clock) {
    g.with([&](BruteForceGuard& b) {
        if (b.failed_attempts < 0xFFFFFFFFu) ++b.failed_attempts;
        // The wait restarts at the moment of failure, replacing the instant the gate set on
        // admission.
        b.last_attempt = clock.steady_now();
        save_brute_force(b, clock);
    });
}

void reset_failed_attempts(GuardCell& g, base::Clock& clock) {
    g.with([&](BruteForceGuard& b) {
        b.failed_attempts = 0;
        // in_flight is left alone, since tickets still open give back their own share when they
        // are destroyed.
        b.last_attempt.reset();
        save_brute_force(b, clock);
    });
}

void release_attempt(GuardCell& g) {
    g.with([](BruteForceGuard& b) {
        if (b.in_flight > 0) --b.in_flight;
    });
}

void load_brute_force(GuardCell& g, const fs::path& vault_dir, base::Clock& clock) {
    g.with([&](BruteForceGuard& b) {
        // Compared before the assignment on the next line, which would make it true in every case.
        const bool same_vault = b.vault_dir == vault_dir;
        b.vault_dir = vault_dir;
        auto text = base::read_file(brute_force_path(vault_dir));
        // A record that cannot be read or parsed leaves the counters in memory as they are.
        if (!text) return;
        auto rec = parse_brute_force(*text);
        if (!rec) return;
        // The record this process wrote last: its own instant is finer than the stored second.
        if (same_vault && b.last_attempt && rec->failed_attempts == b.failed_attempts && rec->last_attempt_epoch_secs)
            return;
        b.failed_attempts = rec->failed_attempts;
        if (!rec->last_attempt_epoch_secs) return;
        const auto wall = clock.now();
        const std::uint64_t now = wall_secs(clock);
        const std::uint64_t t = *rec->last_attempt_epoch_secs;
        const auto mono = clock.steady_now();
        if (t > now) {
            // A clock set back must not lengthen the wait: the attempt counts as now.
            b.last_attempt = mono;
            save_brute_force(b, clock);
            return;
        }
        // The stored second stands for a moment anywhere inside it; take its latest, so a process
        // started within the second of a failure still waits.
        const auto latest = system_clock::time_point(seconds{static_cast<std::int64_t>(t) + 1});
        // With t = 100 and a wall clock of 103.4, latest is 101 and elapsed is 2.4 s. At 100.3 the
        // result is negative and is raised to zero below.
        auto elapsed = duration_cast<steady_clock::duration>(wall - latest);
        if (elapsed < steady_clock::duration::zero()) elapsed = steady_clock::duration::zero();
        if (mono.time_since_epoch() < elapsed)
            b.last_attempt.reset();
        else
            b.last_attempt = mono - elapsed;
    });
}

AttemptTicket::~AttemptTicket() {
    // A moved-from ticket has a null g_, so one admission is released once however often its
    // ticket is moved.
    if (g_) release_attempt(*g_);
}
void AttemptTicket::failed() {
    if (g_) record_failed_attempt(*g_, *clock_);
}
void AttemptTicket::succeeded() {
    if (g_) reset_failed_attempts(*g_, *clock_);
}

}  // namespace nuvrel::vault
