#pragma once
// A UTC instant with nanosecond precision and its RFC 3339 text forms.
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace nuvrel::base {

class UtcDateTime {
public:
    // 1970-01-01T00:00:00Z.
    constexpr UtcDateTime() = default;

    // Seconds since the Unix epoch plus nanoseconds (0..999'999'999).
    static UtcDateTime from_unix(std::int64_t seconds, std::uint32_t nanos = 0) noexcept;
    static UtcDateTime from_time_point(std::chrono::system_clock::time_point tp) noexcept;
    // Calendar fields in UTC; fails when a field is out of range.
    static std::expected<UtcDateTime, std::string> from_civil(int year, unsigned month, unsigned day, unsigned hour,
                                                              unsigned minute, unsigned second,
                                                              std::uint32_t nanos = 0);

    static UtcDateTime now();
    static UtcDateTime now(const Clock& clock);

    // Any RFC 3339 date-time ("Z", "z" or a numeric offset; "T", "t" or a space between date
    // and time; any number of fraction digits, nanoseconds kept), converted to UTC.
    static std::expected<UtcDateTime, std::string> parse_rfc3339(std::string_view text);

    std::int64_t unix_seconds() const noexcept { return seconds_; }
    std::uint32_t nanos() const noexcept { return nanos_; }
    std::chrono::system_clock::time_point time_point() const noexcept;

    // "2024-05-01T09:30:00Z", with ".mmm", ".uuuuuu" or ".nnnnnnnnn" when the nanoseconds need it.
    std::string to_rfc3339() const;
    // The same text appended to `out`, for replies that write thousands of dates.
    void append_rfc3339(std::string& out) const;
    // The same with the offset written as "+00:00".
    std::string to_rfc3339_offset() const;
    // Formats with %Y %m %d %H %M %S %% (other text copied), e.g. "%Y-%m-%d-%H%M%S".
    std::string format(std::string_view pattern) const;

    friend constexpr auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;
    friend constexpr bool operator==(const UtcDateTime&, const UtcDateTime&) = default;

private:
    constexpr UtcDateTime(std::int64_t s, std::uint32_t n) : seconds_(s), nanos_(n) {}
    std::string format_with(std::string_view suffix) const;

    std::int64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
};

}  // namespace nuvrel::base
