#include "platform/loopback_listeners.hpp"

#include <cstdio>
#include <fstream>
#include <string>

namespace nuvrel::platform {

std::vector<std::uint16_t> loopback_listeners(uid_t owner, const std::filesystem::path& table) {
    // 127.0.0.1 as the kernel prints it (the address in memory order), and the listening state.
    constexpr unsigned kLoopback = 0x0100007F, kListen = 0x0A;
    std::vector<std::uint16_t> ports;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        // sl: local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        unsigned address = 0, port = 0, state = 0, uid = 0;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %*X:%*X %2X %*X:%*X %*X:%*X %*X %u", &address, &port, &state,
                        &uid) == 4 &&
            address == kLoopback && state == kListen && uid == owner)
            ports.push_back(static_cast<std::uint16_t>(port));
    }
    return ports;
}

}  // namespace nuvrel::platform
