#pragma once
// A value behind its own mutex. When an exception unwinds through a guard the value is marked
// poisoned: it may be half-updated, so later lock() calls fail until clear_poison().
// Every guard that could change the value moves its version on, so a reader that keeps a copy
// with the version it was read at may use the copy again, without the lock, while it holds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace nuvrel::base {

struct PoisonError {
    std::string to_string() const { return "poisoned lock: another task failed inside"; }
};

// Equal only for the same value, unchanged: `owner` is never taken by two Guarded.
struct GuardedVersion {
    std::uint64_t owner = 0, changes = 0;
    bool operator==(const GuardedVersion&) const = default;
};

namespace guarded_detail {
inline std::uint64_t fresh_owner() noexcept {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace guarded_detail

template <class T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)),
              lock_(std::move(o.lock_)),
              exceptions_(o.exceptions_),
              may_change_(o.may_change_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (!owner_) return;
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
            // Still under the lock: a reader that sees the new version sees the new value.
            if (may_change_) owner_->changed();
        }
        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }
        T& get() const noexcept { return owner_->value_; }

    private:
        friend class Guarded;
        Guard(Guarded& g, bool changes)
            : owner_(&g), lock_(g.mu_), exceptions_(std::uncaught_exceptions()), may_change_(changes) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
        bool may_change_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    template <class... A>
    explicit Guarded(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    std::expected<Guard, PoisonError> lock() {
        Guard g(*this, true);
        if (poisoned_) return std::unexpected(PoisonError{});
        return g;
    }
    // For clean-up paths that must reach the value anyway (wiping keys, for instance).
    Guard lock_ignoring_poison() { return Guard(*this, true); }

    // Waits on `cv`, with the lock of `g` (a guard of this value) released meanwhile, until
    // `ready(T&)` holds, the value is poisoned or `limit` passes; true unless time ran out. The
    // notifier changes the value under this same lock, so no wake-up is lost.
    template <class Rep, class Period, class Ready>
    bool wait_for(Guard& g, std::condition_variable& cv, std::chrono::duration<Rep, Period> limit, Ready&& ready) {
        return cv.wait_for(g.lock_, limit, [&] { return poisoned_ || ready(value_); });
    }

    // Runs f(T&) under the lock. Poisoned: f does not run and the result is std::nullopt
    // (false when f returns nothing). An exception from f poisons the value and propagates.
    template <class F>
    auto with(F&& f) {
        using R = std::invoke_result_t<F, T&>;
        auto g = lock();
        if constexpr (std::is_void_v<R>) {
            if (!g) return false;
            f(**g);
            return true;
        } else {
            if (!g) return std::optional<R>{};
            std::optional<R> r{f(**g)};
            return r;
        }
    }

    // Runs f(const T&, version) under the lock, which leaves the version as it is. Poisoned: f
    // does not run and the result is false.
    template <class F>
    bool read(F&& f) {
        Guard g(*this, false);
        if (poisoned_) return false;
        f(std::as_const(value_), version());
        return true;
    }

    // Moved on by every guard of lock() or with() and by every change of the poison mark.
    GuardedVersion version() const noexcept { return {id_, changes_.load(std::memory_order_acquire)}; }

    bool is_poisoned() const {
        std::lock_guard l(mu_);
        return poisoned_;
    }
    void clear_poison() {
        std::lock_guard l(mu_);
        poisoned_ = false;
        changed();
    }
    // Marks the value poisoned, as a failure while it was held would (keeps those paths testable).
    void poison() {
        std::lock_guard l(mu_);
        poisoned_ = true;
        changed();
    }

private:
    void changed() noexcept { changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    const std::uint64_t id_ = guarded_detail::fresh_owner();
    std::atomic<std::uint64_t> changes_{0};  // written under mu_
    mutable std::mutex mu_;
    bool poisoned_ = false;  // guarded by mu_
    T value_{};              // plain types start at zero
};

}  // namespace nuvrel::base
