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

// A write's own work once its request is read (a page write's checks and file, the index's
// commit, the flushes, the closes, the history's batch): a smaller share of a processor than
// requests get when the cores are wanted, so a storm of writes does not starve the reads beside
// it, and never cutting into a running request's turn on waking; alone, the same as any. Writes
// still keep their own rate and tail. As for make_thread_idle.
void make_thread_write_behind() noexcept;
// Its nice value (with SCHED_BATCH), chosen against nice 2, 7 and 10 and without SCHED_BATCH beside a
// storm of API writes (bench/api_mixed.cpp).
inline constexpr int kWriteBehindNice = 5;

}  // namespace nuvrel::platform
