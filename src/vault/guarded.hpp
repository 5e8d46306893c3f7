#pragma once
// A value behind its own lock that turns unusable ("poisoned") when an exception unwinds
// while it is held, so later users see the failure instead of half-changed data.
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>

namespace nuvrel::vault {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T v) : value_(std::move(v)) {}

    // Runs f(T&) under the lock; nullopt (or false for void) when the lock is poisoned.
    template <class F>
    auto with(F&& f) {
        using Rv = std::invoke_result_t<F, T&>;
        std::lock_guard lk(m_);
        if constexpr (std::is_void_v<Rv>) {
            if (poisoned_) return false;
            Sentry s{*this};
            f(value_);
            s.ok = true;
            return true;
        } else {
            if (poisoned_) return std::optional<Rv>{};
            Sentry s{*this};
            std::optional<Rv> r{f(value_)};
            s.ok = true;
            return r;
        }
    }

    bool poisoned() const {
        std::lock_guard lk(m_);
        return poisoned_;
    }
    // Tests reach the poisoned paths through this.
    void poison() {
        std::lock_guard lk(m_);
        poisoned_ = true;
    }

private:
    struct Sentry {
        Guarded& g;
        bool ok = false;
        ~Sentry() {
            if (!ok) g.poisoned_ = true;
        }
    };
    mutable std::mutex m_;
    T value_{};
    bool poisoned_ = false;
};

}  // namespace nuvrel::vault
