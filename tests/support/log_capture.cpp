/*
 * Collects log lines in one process-wide list while a LogCapture exists. The constructor empties
 * the list and installs record as the log's capture function; the destructor removes it. Readers
 * filter a copy from lines(), so they hold the lock only while copying. List and hook are shared,
 * so captures must not overlap: a second one empties the first one's lines, and whichever ends
 * first stops both.
 */
#include "support/log_capture.hpp"

#include <mutex>

namespace nuvrel::testing {

namespace {

// Guards g_lines, as lines may be logged on other threads than the test's.
std::mutex g_mutex;
std::vector<LoggedLine> g_lines;

void record(base::log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lk(g_mutex);
    g_lines.push_back({level, std::string(target), std::string(message)});
}

std::string targeted_text(const LoggedLine& l) {
    return l.target + " " + l.message;
}

}  // namespace

LogCapture::LogCapture() {
    clear();
    base::log::set_capture(&record);
}

LogCapture::~LogCapture() {
    base::log::set_capture(nullptr);
}

std::vector<LoggedLine> LogCapture::lines() const {
    std::lock_guard lk(g_mutex);
    return g_lines;
}

// Without a level, lines of all levels are given, in the order logged.
std::vector<std::string> LogCapture::messages(std::optional<base::log::Level> level) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
        if (!level || l.level == *level) out.push_back(l.message);
    return out;
}

std::vector<base::log::Level> LogCapture::levels() const {
    std::vector<base::log::Level> out;
    for (const auto& l : lines()) out.push_back(l.level);
    return out;
}

std::vector<std::string> LogCapture::targeted(std::optional<base::log::Level> level) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
        if (!level || l.level == *level) out.push_back(targeted_text(l));
    return out;
}

std::size_t LogCapture::count(std::string_view part) const {
    std::size_t n = 0;
    // Adds one per matching line, however often part occurs in it. A part may span target and
    // message, and an empty one matches every line.
    for (const auto& l : lines()) n += targeted_text(l).find(part) != std::string::npos;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lk(g_mutex);
    g_lines.clear();
}

std::vector<std::string> LogCapture::take() {
    std::vector<std::string> out;
    {
        // One lock covers copying and emptying; a line logged between two separate steps would be
        // lost.
        std::lock_guard lk(g_mutex);
        for (const auto& l : g_lines) out.push_back(targeted_text(l));
        g_lines.clear();
    }
    return out;
}

}  // namespace nuvrel::testing
