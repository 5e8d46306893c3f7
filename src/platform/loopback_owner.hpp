#pragma once
// Who owns the far end of an IPv4 loopback connection. Local clients hand a bearer token to
// whatever listens on a port; this lets them check first that the listener is a program of the
// same user, and lets a listener tell its own user's connections from those of other users.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace nuvrel::platform {

// The uid of the socket 127.0.0.1:server_port connected to 127.0.0.1:client_port: the accepted end
// of a connection we made from client_port, read from /proc/net/tcp. An error when the table cannot
// be read or holds no such row.
std::expected<uid_t, std::string> loopback_peer_owner(std::uint16_t server_port, std::uint16_t client_port,
                                                      const std::filesystem::path& table = "/proc/net/tcp");

// The uid of the socket at the other end of the connected IPv4 socket `fd`, a connection within
// this machine. Asked of the kernel's socket diagnostics, which answer for one socket at once;
// /proc/net/tcp when they cannot be asked. An error when neither knows a live socket there.
std::expected<uid_t, std::string> connection_peer_owner(int fd);

// The process holding that far end, when it can be found: its id and its program's file name.
// Only the socket owner's processes are searched (those of another user are not readable
// unless this one is root).
struct PeerProcess {
    pid_t pid = 0;
    std::string program;
};
std::optional<PeerProcess> connection_peer_process(int fd);

}  // namespace nuvrel::platform
