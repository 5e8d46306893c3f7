#pragma once
// The loopback ports a user's programs listen on, read from the kernel's table: where a program of
// that user may serve, for a client that must find a server whose port the system picked.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace nuvrel::platform {

// The ports on which sockets of `owner` listen at 127.0.0.1, in the table's order; none when the
// table cannot be read.
std::vector<std::uint16_t> loopback_listeners(uid_t owner, const std::filesystem::path& table = "/proc/net/tcp");

}  // namespace nuvrel::platform
