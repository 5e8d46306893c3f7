/*
 * Finds the bounds of the main thread's stack by scanning the text of the process's memory map.
 * Bytes go from a fixed buffer through a small state machine, which hands over a line's address
 * pair at its newline. Each pair is tested against the stack's end marker, and the first mapping
 * that holds it settles the answer and stops the reading. Until then, the end of the latest
 * mapping is kept as the floor for the stack.
 */
#include "platform/main_stack.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/hex.hpp"

// Set by the dynamic loader: the highest address of the initial stack in use at start.
extern "C" void* __libc_stack_end;

namespace nuvrel::platform {
namespace main_stack_detail {
namespace {

// One "from-to" head per line; the rest of each line is skipped. Fed byte by byte, so a line
// may span reads.
struct MapsLineReader {
    enum class State { From, To, Skip } state = State::From;
    std::uintptr_t from = 0, to = 0;
    bool from_digits = false, to_digits = false;

    // True when `c` ended a line whose head was a well-formed "from-to".
    bool feed(char c) noexcept {
        if (c == '\n') {
            // A line may end right after its second number or carry more text. Digits in `to`
            // prove the whole head, as To is entered only after a digit and a dash.
            const bool whole = (state == State::To && to_digits) || (state == State::Skip && to_digits);
            state = State::From;
            from_digits = to_digits = false;
            // Kept apart because the running values restart at zero for the next line; meaningful
            // only when this call returns true.
            from_done_ = from;
            to_done_ = to;
            from = to = 0;
            return whole;
        }
        switch (state) {
            case State::From:
                if (const int d = base::hex_digit(c); d >= 0) {
                    from = from << 4 | static_cast<unsigned>(d);
                    from_digits = true;
                } else {
                    state = (c == '-' && from_digits) ? State::To : State::Skip;
                }
                break;
            case State::To:
                if (const int d = base::hex_digit(c); d >= 0) {
                    to = to << 4 | static_cast<unsigned>(d);
                    to_digits = true;
                } else {
                    state = State::Skip;
                }
                break;
            case State::Skip:
                break;
        }
        return false;
    }
    std::uintptr_t line_from() const noexcept { return from_done_; }
    std::uintptr_t line_to() const noexcept { return to_done_; }

private:
    std::uintptr_t from_done_ = 0, to_done_ = 0;
};

}  // namespace
}  // namespace main_stack_detail

bool stack_span_from_maps(int fd, std::uintptr_t stack_end, std::size_t limit, std::size_t page, StackSpan& out,
                          std::size_t chunk) noexcept {
    using main_stack_detail::MapsLineReader;
    char buf[4096];
    // A zero chunk would make read return 0, which the loop takes for the end of the text.
    if (chunk == 0 || chunk > sizeof buf) chunk = sizeof buf;
    // The mask needs `page` to be a power of two.
    const std::uintptr_t top = (stack_end & ~(std::uintptr_t{page} - 1)) + page;
    MapsLineReader reader;
    std::uintptr_t last_to = 0;
    auto take = [&](std::uintptr_t from, std::uintptr_t to) {
        if (!(from <= stack_end && stack_end < to)) {
            last_to = to;
            return false;
        }
        // With 4096-byte pages, a marker at 0x7ffd1234 gives top 0x7ffd2000; a mapping ending at
        // 0x7ffd3000 and a limit of 0x800000 leave 0x7ff000, so lo is 0x7f7d3000.
        std::size_t size = (limit - static_cast<std::size_t>(to - top)) & ~(page - 1);
        // A huge limit, such as an unlimited one, ends here: the span then reaches down to the
        // previous mapping.
        if (size > top - last_to) size = top - last_to;
        out = StackSpan{top - size, top};
        return true;
    };
    for (;;) {
        const ssize_t n = ::read(fd, buf, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i)
            if (reader.feed(buf[i]) && take(reader.line_from(), reader.line_to())) return true;
    }
    // A last line without its newline.
    return reader.feed('\n') && take(reader.line_from(), reader.line_to());
}

bool main_thread_stack(std::size_t limit, StackSpan& out) noexcept {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const long page = ::sysconf(_SC_PAGESIZE);
    const bool ok = stack_span_from_maps(fd, reinterpret_cast<std::uintptr_t>(__libc_stack_end), limit,
                                         static_cast<std::size_t>(page), out);
    ::close(fd);
    return ok;
}

}  // namespace nuvrel::platform
