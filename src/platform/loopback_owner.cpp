#include "platform/loopback_owner.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

namespace nuvrel::platform {
namespace {

// 127.0.0.1 as the kernel prints it: the address in host byte order on little-endian machines.
std::string loopback_entry(std::uint16_t port) {
    return fmt::format("0100007F:{:04X}", port);
}

}  // namespace

std::expected<uid_t, std::string> loopback_peer_owner(std::uint16_t server_port, std::uint16_t client_port,
                                                      const std::filesystem::path& table) {
    std::ifstream in(table);
    if (!in) return std::unexpected(fmt::format("cannot read {}", table.string()));
    const std::string local = loopback_entry(server_port);
    const std::string remote = loopback_entry(client_port);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        std::istringstream row(line);
        std::string sl, loc, rem, st, queues, timer, retransmit, uid;
        if (!(row >> sl >> loc >> rem >> st >> queues >> timer >> retransmit >> uid)) continue;
        if (loc != local || rem != remote) continue;
        uid_t value = 0;
        const auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
        if (ec != std::errc{} || end != uid.data() + uid.size()) break;
        return value;
    }
    return std::unexpected(
        fmt::format("no connection 127.0.0.1:{} to 127.0.0.1:{} in {}", server_port, client_port, table.string()));
}

}  // namespace nuvrel::platform
