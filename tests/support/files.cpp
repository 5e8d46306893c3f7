/*
 * Reads and writes whole files for tests, and answers questions about folder watching and calls
 * that may block on a FIFO. Failed reads come back as empty content and failed writes as false,
 * without saying why. The FIFO check is harsher: it ends the process when a waiting call cannot be
 * released.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <system_error>

#include "platform/tree_watcher.hpp"

namespace nuvrel::testing {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> slurp_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool spit(const std::filesystem::path& p, std::string_view bytes) {
    std::error_code ec;
    // The error is dropped because a missing folder makes the open below fail, which the return
    // value shows.
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write that fails only then is still seen by fail().
    out.close();
    return !out.fail();
}

bool spit(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
    return spit(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool kernel_reports_every_change_under(const std::filesystem::path& dir) {
    std::error_code ec;
    // canonical resolves links and relative parts, so a path with either differs from dir and is
    // refused.
    if (std::filesystem::canonical(dir, ec) != dir || ec) return false;
    // For /a/b this asks about /a/b, /a and /. The root is its own parent, so the loop must end
    // there explicitly.
    for (std::filesystem::path p = dir;; p = p.parent_path()) {
        if (!platform::TreeWatcher::reports_all_changes(p)) return false;
        if (p == p.root_path()) return true;
    }
}

bool make_fifo(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    return ::mkfifo(p.c_str(), 0600) == 0;
}

bool returns_beside_fifo(const std::filesystem::path& fifo, const std::function<void()>& call,
                         std::chrono::seconds limit) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(limit) == std::future_status::ready) return true;
    // A writer that opens and goes away gives the waiting reader its end of file.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Repeated because the call may open the FIFO again. With O_NONBLOCK the open fails at once
    // when nobody is reading, so this loop never blocks on it.
    while (done.wait_for(std::chrono::milliseconds{50}) != std::future_status::ready) {
        if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "%s: the call still waits after its release; stopping\n", fifo.c_str());
            // Returning is no way out: the future from std::async waits for its thread when
            // destroyed.
            std::abort();
        }
    }
    return false;
}

}  // namespace nuvrel::testing
