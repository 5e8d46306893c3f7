#pragma once
// A loopback stand-in from tests/standins, started for one test and stopped with it. The script
// prints its port as its first line; control routes are driven with the curl tool.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::testing {

class StandIn {
public:
    // Runs /usr/bin/python3 SCRIPT ARGS...; waits (bounded) for the port line. Throws when none comes.
    explicit StandIn(const std::string& script, const std::vector<std::string>& args = {});
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // "http://127.0.0.1:PORT"
    std::string url() const;

    // The reply body of a GET, and a POST of a JSON text, on the stand-in's own routes.
    std::string get(std::string_view path) const;
    void post(std::string_view path, std::string_view json) const;

private:
    void stop() noexcept;

    pid_t pid_ = -1;
    int out_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace nuvrel::testing
