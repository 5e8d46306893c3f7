#pragma once
// Who owns the far end of one of our IPv4 loopback connections, read from /proc/net/tcp. Local
// clients hand a bearer token to whatever listens on a port; this lets them check first that the
// listener is a program of the same user.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace nuvrel::platform {

// The uid of the socket 127.0.0.1:server_port connected to 127.0.0.1:client_port: the accepted end
// of a connection we made from client_port. An error when the table cannot be read or holds no
// such row.
std::expected<uid_t, std::string> loopback_peer_owner(std::uint16_t server_port, std::uint16_t client_port,
                                                      const std::filesystem::path& table = "/proc/net/tcp");

}  // namespace nuvrel::platform
