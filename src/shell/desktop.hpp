#pragma once
// The desktop application: crash hook, web view recovery, states, the window "main" with the
// embedded front end, the set-up step and the event loop.

namespace nuvrel::shell {

// Names the main thread and arms the stack-overflow report for it; first thing of the process.
void prepare_main_thread();

// Runs the desktop application and returns the process's exit status: the event loop's code,
// or 1 when the start failed (the crash log then holds the reason).
int run_desktop(int argc, char** argv);

}  // namespace nuvrel::shell
