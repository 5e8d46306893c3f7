#pragma once
// Work that must not slow what a person waits for, at the calling thread's own priority. Never
// the idle classes, for processors or the disk: a thread of one that holds a lock others need
// (the allocator's, the main loop's) is not run again while they spin for it, and the window
// stood still for a second behind such a thread.
namespace nuvrel::platform {

// Background work: the calling thread gets the smallest share of a processor or of the disk
// that other work wants, and whatever they leave. For the calling thread alone (and those it
// starts); what the system refuses is left as it was.
void make_thread_idle() noexcept;

// Work someone will wait for later, not now: a small share of a processor that other work
// wants, more than background work's. As for make_thread_idle.
void make_thread_background() noexcept;

}  // namespace nuvrel::platform
