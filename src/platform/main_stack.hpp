#pragma once
// The main thread's stack as pthread_getattr_np reports it, found without its cost at start-up:
// that call reads and formats the whole of /proc/self/maps (every mapped library) through stdio.
// This reader uses plain system calls, a fixed buffer and no allocation, so a signal handler may
// call it when it needs the answer.
// Read from /proc/self/maps only when a fault needs it.
#include <cstddef>
#include <cstdint>

namespace nuvrel::platform {

// [lo, hi) of the stack; hi is the page above the one holding the stack's end marker.
struct StackSpan {
    std::uintptr_t lo = 0;
    std::uintptr_t hi = 0;
    bool operator==(const StackSpan&) const = default;
};

// The span as glibc computes it: the mapping holding `stack_end` (the C library's
// __libc_stack_end), `limit` bytes (the stack's soft limit) less what lies above the end
// marker, rounded down to a page, and never below the end of the mapping before it. Reads the
// maps text from `fd` in pieces of at most `chunk` bytes (at most 4096). False when no mapping
// holds `stack_end` or a read fails.
bool stack_span_from_maps(int fd, std::uintptr_t stack_end, std::size_t limit, std::size_t page, StackSpan& out,
                          std::size_t chunk = 4096) noexcept;

// The calling process's main-thread stack, read now from /proc/self/maps with the stack limit
// given (taken at start-up, as the C library does when asked then).
bool main_thread_stack(std::size_t limit, StackSpan& out) noexcept;

}  // namespace nuvrel::platform
