#pragma once
// A value behind its own mutex. When an exception unwinds through a guard the value is marked
// poisoned: it may be half-updated, so later lock() calls fail until clear_poison().
#include <chrono>
#include <condition_variable>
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

template <class T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }
        T& get() const noexcept { return owner_->value_; }

    private:
        friend class Guarded;
        explicit Guard(Guarded& g) : owner_(&g), lock_(g.mu_), exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    template <class... A>
    explicit Guarded(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    std::expected<Guard, PoisonError> lock() {
        Guard g(*this);
        if (poisoned_) return std::unexpected(PoisonError{});
        return g;
    }
    // For clean-up paths that must reach the value anyway (wiping keys, for instance).
    Guard lock_ignoring_poison() { return Guard(*this); }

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

    bool is_poisoned() const {
        std::lock_guard l(mu_);
        return poisoned_;
    }
    void clear_poison() {
        std::lock_guard l(mu_);
        poisoned_ = false;
    }
    // Marks the value poisoned, as a failure while it was held would (keeps those paths testable).
    void poison() {
        std::lock_guard l(mu_);
        poisoned_ = true;
    }

private:
    mutable std::mutex mu_;
    bool poisoned_ = false;  // guarded by mu_
    T value_{};              // plain types start at zero
};

}  // namespace nuvrel::base
