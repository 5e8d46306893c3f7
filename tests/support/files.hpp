#pragma once
// Whole-file reading and writing for tests that set up or inspect files directly.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::testing {

// The file's bytes; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);
std::vector<std::uint8_t> slurp_bytes(const std::filesystem::path& p);

// Replaces the file's bytes, creating its parent folders first; false when it could not.
bool spit(const std::filesystem::path& p, std::string_view bytes);
bool spit(const std::filesystem::path& p, std::span<const std::uint8_t> bytes);

// Whether every folder from `dir` up to the root is a folder, not a link, on a file system whose
// changes the kernel all reports, so a file set watch can vouch for files under it.
bool kernel_reports_every_change_under(const std::filesystem::path& dir);

// Makes a FIFO at `p` (its parent folders first); false when it could not.
bool make_fifo(const std::filesystem::path& p);

// Runs `call` on a thread of its own; true when it returns within `limit`. A call still waiting
// then, on an open or a read of the FIFO at `fifo`, is released by opening and closing the FIFO's
// other end until it returns, so a reader that waits fails the test instead of hanging it.
bool returns_beside_fifo(const std::filesystem::path& fifo, const std::function<void()>& call,
                         std::chrono::seconds limit = std::chrono::seconds{60});

}  // namespace nuvrel::testing
