#pragma once
// The desktop application: crash hook, then the window module (GTK, WebKit, tray), which the
// program carries inside itself and loads only for a window.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "shell/single_instance.hpp"

namespace nuvrel::shell {

// Names the main thread and arms the stack-overflow report for it; first thing of the process.
void prepare_main_thread();

// A fault that ends the process leaves its entry in the crash log. Called once the web engine has
// put its own fault handlers in place: those are kept and asked first.
void arm_fault_log();

// Later starts' hand-overs, passed to the window once it can take them; earlier ones have no
// window to bring forward and are dropped.
class HandoverRelay {
public:
    void deliver(Handover h) {
        std::lock_guard lock(mutex_);
        if (to_) to_(std::move(h));
    }
    void route_to(std::function<void(Handover)> to) {
        std::lock_guard lock(mutex_);
        to_ = std::move(to);
    }

private:
    std::mutex mutex_;
    std::function<void(Handover)> to_;
};

// What the program hands the window module: this instance's claim, made before the module
// loads so that a later start hands over without loading it.
struct DesktopStart {
    std::unique_ptr<InstanceLock> instance;
    std::shared_ptr<HandoverRelay> handovers;
};

// Runs the desktop application from the window module's bytes and returns the process's exit
// status: the event loop's code, or 1 when the start failed (the crash log then holds the reason).
int run_desktop(int argc, char** argv, std::span<const std::uint8_t> window_module);

}  // namespace nuvrel::shell
