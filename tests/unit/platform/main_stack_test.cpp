// The main thread's stack span read from the maps text: the same answer as pthread_getattr_np
// (the C library's own reading, the reference) for this process, and glibc's rules on made-up
// maps, whichever way the reads split the lines.
#include "platform/main_stack.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

using nuvrel::platform::StackSpan;

namespace {

TEST(MainStack, AgreesWithTheCLibraryForThisProcess) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    void* lo = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(pthread_attr_getstack(&attr, &lo, &size), 0);
    pthread_attr_destroy(&attr);
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &rl), 0);

    StackSpan span;
    ASSERT_TRUE(nuvrel::platform::main_thread_stack(static_cast<std::size_t>(rl.rlim_cur), span));
    EXPECT_EQ(span.lo, reinterpret_cast<std::uintptr_t>(lo));
    EXPECT_EQ(span.hi, reinterpret_cast<std::uintptr_t>(lo) + size);
}

// A descriptor reading `text` from its start.
int text_fd(const std::string& text) {
    const int fd = memfd_create("maps", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

TEST(MainStack, GlibcRulesOnMadeUpMaps) {
    constexpr std::size_t page = 0x1000;
    // The stack mapping 7ff000000000-7ff000100000; the end marker two pages and a bit below its top.
    constexpr std::uintptr_t marker = 0x7ff0000fd123;
    constexpr std::uintptr_t top = 0x7ff0000fe000;  // the page above the marker's page
    const std::string head =
        "55d0c0000000-55d0c0021000 r--p 00000000 fe:00 1 /usr/bin/prog\n"
        "not a mapping line\n"
        "-12 broken\n";
    const std::string stack = "7ff000000000-7ff000100000 rw-p 00000000 00:00 0                          [stack]\n";
    const std::string tail = "7ff000200000-7ff000204000 r--p 00000000 00:00 0 [vvar]\n";
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        bool found;
        StackSpan span;
    };
    const Case cases[] = {
        // The limit less the two pages above the marker, rounded down to a page.
        {"limit", head + stack + tail, 0x800000 + 0x123, true, {top - (0x800000 - 0x2000), top}},
        // A mapping closer below than the limit allows ends the stack.
        {"neighbour", head + "7fefffc00000-7feffff00000 rw-p 0 0 0\n" + stack, 0x800000, true, {0x7feffff00000, top}},
        // No limit at all: the mapping below bounds it (here the first one).
        {"unlimited", head + stack, RLIM_INFINITY, true, {0x55d0c0021000, top}},
        // The last line needs no newline.
        {"last line", head + stack.substr(0, stack.size() - 1), 0x100000, true, {top - 0xfe000, top}},
        {"no stack line", head + tail, 0x800000, false, {}},
        {"empty", "", 0x800000, false, {}},
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
            const int fd = text_fd(c.text);
            StackSpan span;
            EXPECT_EQ(nuvrel::platform::stack_span_from_maps(fd, marker, c.limit, page, span, chunk), c.found);
            if (c.found) {
                EXPECT_EQ(span, c.span);
            }
            ::close(fd);
        }
    }
}

}  // namespace
