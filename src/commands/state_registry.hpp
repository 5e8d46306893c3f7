#pragma once
// Type-keyed registry of the managed states: one instance per type, never replaced or removed.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/runtime.hpp"
#include "commands/states.hpp"

namespace nuvrel::commands {

class StateRegistry {
public:
    // Registers `state` as the one instance of T. A second registration of T keeps the first.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        std::lock_guard lock(mutex_);
        return states_.emplace(key<T>(), std::shared_ptr<void>(std::move(state))).second;
    }

    // The registered instance, or null when T was never registered.
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(key<T>());
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // The registered instance; asking for a type never registered is a programming error.
    template <class T>
    std::shared_ptr<T> state() const {
        if (auto s = try_state<T>()) return s;
        base::fatal_internal_error(std::string("state() called before manage() for ") +
                                   std::string(StateName<T>::value));
    }

private:
    // One distinct address per type; works for types only declared here.
    template <class T>
    static const void* key() noexcept {
        static const char tag = 0;
        return &tag;
    }

    mutable std::mutex mutex_;
    std::unordered_map<const void*, std::shared_ptr<void>> states_;
};

}  // namespace nuvrel::commands
