#pragma once
// Work that must not slow what a person waits for, at the calling thread's own priority.
namespace nuvrel::platform {

// Background work that must never slow what a person waits for: the calling thread runs only on
// processors nothing else wants, and its disk reads wait behind every other's. For the calling
// thread alone; what the system refuses is left as it was.
void make_thread_idle() noexcept;

// Work someone will wait for later, not now: the calling thread, and those it starts, get a
// small share of a processor that other work wants, yet are never starved as an idle one is.
// What the system refuses is left as it was.
void make_thread_background() noexcept;

}  // namespace nuvrel::platform
