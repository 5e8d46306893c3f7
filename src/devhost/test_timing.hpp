#pragma once
// The dev host's seam for black-box checks of timed work, in both its modes.
#include <chrono>
#include <functional>

#include "vault/vault_state.hpp"

namespace nuvrel::devhost {

// NUVREL_TEST_WATCHER_SPEEDUP=F (F > 1): the clock of each unlock's watchers runs F times faster
// from its first reading on, and they poll F times more often. Empty otherwise.
std::function<vault::WatcherTiming()> watcher_timing_from_environment();
// The same factor divides the hosted auto-sync's 30 s (never below 10 ms).
std::chrono::milliseconds auto_sync_interval_from_environment();

}  // namespace nuvrel::devhost
