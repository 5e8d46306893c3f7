#pragma once
// Background work that must never slow what a person waits for: the calling thread runs only on
// processors nothing else wants, and its disk reads wait behind every other's.
namespace nuvrel::platform {

// For the calling thread alone; what the system refuses is left as it was.
void make_thread_idle() noexcept;

}  // namespace nuvrel::platform
