#pragma once
// The log lines written while a LogCapture lives, for tests that check what was logged.
// One capture at a time: the log has one capture hook.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace nuvrel::testing {

struct LoggedLine {
    base::log::Level level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    LogCapture();  // starts empty
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedLine> lines() const;
    // The messages (of one level only, when given).
    std::vector<std::string> messages(std::optional<base::log::Level> level = std::nullopt) const;
    std::vector<base::log::Level> levels() const;
    // "target message" of each line (of one level only, when given).
    std::vector<std::string> targeted(std::optional<base::log::Level> level = std::nullopt) const;
    // Lines whose "target message" holds the text.
    std::size_t count(std::string_view part) const;
    bool contains(std::string_view part) const { return count(part) > 0; }
    void clear();
    // The "target message" lines so far; the capture starts empty again.
    std::vector<std::string> take();
};

}  // namespace nuvrel::testing
