#include "platform/loopback_listeners.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace nuvrel::platform {

std::vector<std::uint16_t> loopback_listeners(uid_t owner, const std::filesystem::path& table) {
    // 127.0.0.1 as the kernel prints it (the address in memory order), and the listening state.
    constexpr std::string_view kLoopback = "0100007F:";
    constexpr std::string_view kListen = "0A";
    std::vector<std::uint16_t> ports;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        std::istringstream row(line);
        std::string sl, local, remote, state, queues, timer, retransmit, uid;
        if (!(row >> sl >> local >> remote >> state >> queues >> timer >> retransmit >> uid)) continue;
        if (state != kListen || !local.starts_with(kLoopback) || uid != std::to_string(owner)) continue;
        std::uint16_t port = 0;
        const char* hex = local.data() + kLoopback.size();
        const auto [end, ec] = std::from_chars(hex, local.data() + local.size(), port, 16);
        if (ec == std::errc{} && end == local.data() + local.size()) ports.push_back(port);
    }
    return ports;
}

}  // namespace nuvrel::platform
