/*
 * Filters log lines by level and target, stamps them in UTC and hands them to one shared spdlog
 * logger that writes to stdout, to rotating files, or to stderr when nothing was set up before the
 * first use. A line passes the level check, then the capture hook, then the formatting, then the
 * logger's sinks. The logger and the levels sit in one state behind a mutex, held only to read or
 * change them and not while a line is written. Calling init replaces the logger but leaves the
 * levels as they were.
 */
#include "base/log.hpp"

#include <spdlog/details/file_helper.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

namespace nuvrel::base::log {

namespace {

namespace fs = std::filesystem;

// gmtime_r fills the caller's struct, so threads that log at once do not share a buffer.
std::tm utc_tm(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return tm;
}

std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// A file that is moved aside as "<name>_<UTC stamp>.log" before a write would take it past the
// limit; only the newest rotated files of the name are kept.
class StampedRotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    StampedRotatingSink(fs::path dir, std::string name, std::uint64_t max_bytes, std::size_t keep)
        : dir_(std::move(dir)), name_(std::move(name)), max_bytes_(max_bytes), keep_(keep) {
        // Opened for appending, so a restart goes on with the file, and its present size counts
        // towards the limit.
        file_.open(current_path().string(), false);
        size_ = file_.size();
    }

protected:
    // base_sink calls this with its mutex held, which is what guards file_ and size_.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        // With a limit of 100, a file of 80 takes 20 more bytes, while one of 90 is rotated first.
        // An empty file is never rotated, so a line longer than the limit still gets written,
        // alone past it.
        if (size_ > 0 && size_ + buf.size() > max_bytes_) rotate();
        file_.write(buf);
        size_ += buf.size();
    }
    void flush_() override { file_.flush(); }

private:
    fs::path current_path() const { return dir_ / (name_ + ".log"); }

    // The exact length tells names apart: for "app" it is 27 characters, so neither "app.log" nor
    // a stamped file of "app_extra" matches. The 19 characters of the stamp are not looked at.
    bool is_rotated_name(const std::string& f) const {
        // name + "_" + "YYYY-MM-DD_HH-MM-SS" + ".log"
        return f.size() == name_.size() + 1 + 19 + 4 && f.compare(0, name_.size(), name_) == 0 &&
               f[name_.size()] == '_' && f.ends_with(".log");
    }

    void rotate() {
        file_.close();
        std::error_code ec;
        std::vector<std::string> rotated;
        for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            auto f = it->path().filename().string();
            if (is_rotated_name(f)) rotated.push_back(f);
        }
        // The stamp has fixed width and runs from year to second, so order by name is order by
        // time, oldest first.
        std::sort(rotated.begin(), rotated.end());
        // Leaves one place for the file about to be moved: with keep_ at 3 and three rotated
        // files, the oldest goes and two stay. A keep_ of 0 acts like 1, as the current file is
        // still moved aside.
        const std::size_t keep_before = keep_ > 0 ? keep_ - 1 : 0;
        for (std::size_t i = 0; rotated.size() - i > keep_before; ++i) fs::remove(dir_ / rotated[i], ec);

        const auto tm = utc_tm(now_seconds());
        const auto target = dir_ / fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", name_, tm.tm_year + 1900,
                                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        // Two rotations within the same second give the same name; without this step the second
        // rename would replace the earlier file.
        if (fs::exists(target, ec)) fs::rename(target, target.string() + ".bak", ec);
        fs::rename(current_path(), target, ec);
        const bool moved = !ec;
        // When the move failed the file keeps growing rather than losing its lines.
        file_.open(current_path().string(), moved);
        // Zero after a successful move; otherwise the old size, so the next line tries to rotate
        // again.
        size_ = file_.size();
    }

    fs::path dir_;
    std::string name_;
    std::uint64_t max_bytes_;
    std::size_t keep_;
    spdlog::details::file_helper file_;
    std::size_t size_ = 0;
};

// Guarded by mu, except that a logger pointer copied out under the lock may be used after it is
// released.
struct State {
    std::mutex mu;
    std::shared_ptr<spdlog::logger> logger;
    Level level = Level::Info;
    std::vector<std::pair<std::string, Level>> target_levels;  // longest prefix first
};

// Built on first use, so logging works even from the constructors of other static objects.
State& state() {
    static State s;
    return s;
}

// Kept outside State so that write() can read it without the lock.
std::atomic<void (*)(Level, std::string_view, std::string_view)> g_capture{nullptr};

std::shared_ptr<spdlog::logger> make_logger(std::vector<spdlog::sink_ptr> sinks) {
    // The text arrives complete from format_line, so the pattern is the bare message; the
    // formatter adds the line end.
    for (auto& s : sinks) s->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    auto logger = std::make_shared<spdlog::logger>("nuvrel", sinks.begin(), sinks.end());
    // Lets everything through, since enabled() has already decided; flushing from trace up means
    // each line is flushed as it is logged.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    // A sink that cannot write must not take the program with it.
    logger->set_error_handler([](const std::string&) {});
    return logger;
}

// Returns a shared copy, so a caller can go on logging while init() swaps the logger; the old one
// lives until its last holder lets go.
std::shared_ptr<spdlog::logger> current_logger() {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (!s.logger) s.logger = make_logger({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
    return s.logger;
}

// Matches whole segments: "net" covers "net" and "net::http" but not "network".
bool covers(std::string_view prefix, std::string_view target) {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
    }
    return spdlog::level::info;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "INFO";
}

// Zero seconds, Info, "net" and "up" give "[1970-01-01][00:00:00][net][INFO] up".
std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target, std::string_view message) {
    const auto tm = utc_tm(unix_seconds);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_name(level), message);
}

std::expected<void, IoError> init(const fs::path* log_dir, bool to_stdout) {
    return init(log_dir, to_stdout, Options{});
}

// Each file name gets its own sink, and every sink receives every line. On an error the function
// returns before touching the state, so the former logger stays in use. With neither a directory
// nor stdout the logger has no sinks and lines go nowhere, as the stderr fallback applies only
// while no logger is set.
std::expected<void, IoError> init(const fs::path* log_dir, bool to_stdout, const Options& options) {
    std::vector<spdlog::sink_ptr> sinks;
    if (to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    if (log_dir) {
        std::error_code ec;
        fs::create_directories(*log_dir, ec);
        if (ec) return std::unexpected(IoError::from_errno(ec.value()));
        for (const auto& name : options.file_names) {
            try {
                sinks.push_back(std::make_shared<StampedRotatingSink>(*log_dir, name, options.max_file_bytes,
                                                                      options.rotated_files_kept));
            } catch (const std::exception& e) {
                return std::unexpected(IoError::other(e.what()));
            }
        }
    }
    auto logger = make_logger(std::move(sinks));
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (s.logger) s.logger->flush();
    s.logger = std::move(logger);
    return {};
}

void set_level(Level level) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.level = level;
}

void set_target_level(std::string_view target, Level level) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    auto it = std::find_if(s.target_levels.begin(), s.target_levels.end(), [&](auto& p) { return p.first == target; });
    if (it != s.target_levels.end()) {
        it->second = level;
        return;
    }
    s.target_levels.emplace_back(std::string(target), level);
    // enabled() takes the first match, so longer prefixes must come first. Equal lengths need no
    // rule: two different prefixes of one length cannot both cover a target.
    std::stable_sort(s.target_levels.begin(), s.target_levels.end(),
                     [](auto& a, auto& b) { return a.first.size() > b.first.size(); });
}

// With "net" at Warn and "net::http" at Debug, a Debug line from "net::http::client" passes and
// one from "net::dns" does not. The comparison relies on Level's values rising with severity.
bool enabled(Level level, std::string_view target) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    Level min = s.level;
    for (auto& [prefix, l] : s.target_levels) {
        if (covers(prefix, target)) {
            min = l;
            break;
        }
    }
    return level >= min;
}

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level, target)) return;
    // The hook gets the bare message, before the stamp is added, and runs without the state's lock
    // held.
    if (auto cap = g_capture.load(std::memory_order_acquire)) cap(level, target, message);
    const auto line = format_line(now_seconds(), level, target, message);
    // Passed as a string view, the line is taken as plain text, so braces in a message are not
    // read as format fields.
    current_logger()->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
}

// Null turns capturing off. A write() that has already loaded the former function may still call
// it after this returns.
void set_capture(void (*sink)(Level, std::string_view, std::string_view)) {
    g_capture.store(sink, std::memory_order_release);
}

void flush() {
    current_logger()->flush();
}

}  // namespace nuvrel::base::log
