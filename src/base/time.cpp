/*
 * Converts between a count of UTC seconds plus nanoseconds and calendar fields, clock time points
 * and RFC 3339 text. Reading goes from text through a cursor to checked calendar fields, then to a
 * day number and seconds, with the offset taken off last. Writing runs the other way: floor
 * division splits the seconds into a day and a second of that day, and the day becomes year, month
 * and day. Nanoseconds count forward from their second, before 1970 too, so comparing seconds and
 * then nanoseconds gives time order.
 */
#include "base/time.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <iterator>

namespace nuvrel::base {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Years are counted from March, which puts the leap day last; January and February therefore
    // belong to the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0. For m = 5 the month index is 2 and (153 * 2 + 2) / 5 =
    // 61, the days of March and April. The -3 wraps as unsigned, and adding m wraps it back.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. That date
    // gives era 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

// Inverse of days_from_civil, using the same March-based years and 400-year eras.
constexpr Civil civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    // The shift by 146096 makes the division round down for days before year 0, which keeps doe in
    // 0..146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Leap days are taken out before dividing by 365. Day 1460 is the 29 February that ends year
    // 3: (1460 - 1) / 365 = 3, where 1460 / 365 would already give 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

constexpr bool is_leap(std::int64_t y) noexcept {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must already be known to be 1..12, since it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
    static constexpr unsigned k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : k[m - 1];
}

// Rounds towards minus infinity, where C++ division rounds towards zero. With a = -1 and b = 86400
// it gives -1, so the second before the epoch is second 86399 of day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Reads text from left to right. A failed digits() or lit() leaves the position where it was, so
// alternatives can be tried one after another.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool digits(std::size_t n, unsigned& out) {
        if (pos_ + n > s_.size()) return false;
        unsigned v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            char c = s_[pos_ + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        pos_ += n;
        out = v;
        return true;
    }
    bool lit(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // At the end this gives -1, which no byte can equal. skip() has no bounds check, so callers
    // peek first.
    int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
    void skip() { ++pos_; }
    bool done() const { return pos_ == s_.size(); }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

UtcDateTime UtcDateTime::from_unix(std::int64_t seconds, std::uint32_t nanos) noexcept {
    // Whole seconds in nanos are carried over: 1'500'000'000 adds one second and leaves
    // 500'000'000.
    seconds += nanos / 1'000'000'000u;
    return UtcDateTime{seconds, nanos % 1'000'000'000u};
}

UtcDateTime UtcDateTime::from_time_point(std::chrono::system_clock::time_point tp) noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    // One nanosecond before the epoch becomes second -1 with 999'999'999 nanoseconds; truncation
    // would leave a negative remainder that does not fit the unsigned field.
    const std::int64_t s = floor_div(ns, 1'000'000'000);
    return UtcDateTime{s, static_cast<std::uint32_t>(ns - s * 1'000'000'000)};
}

std::chrono::system_clock::time_point UtcDateTime::time_point() const noexcept {
    // The clock's own tick may be coarser than a nanosecond, in which case the cast drops the
    // finer digits.
    return std::chrono::system_clock::time_point{std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds{seconds_} + std::chrono::nanoseconds{nanos_})};
}

UtcDateTime UtcDateTime::now() {
    return now(system_clock());
}
UtcDateTime UtcDateTime::now(const Clock& clock) {
    return from_time_point(clock.now());
}

std::expected<UtcDateTime, std::string> UtcDateTime::from_civil(int year, unsigned month, unsigned day, unsigned hour,
                                                                unsigned minute, unsigned second, std::uint32_t nanos) {
    // The month is tested before days_in_month runs, because the short circuit is what keeps its
    // table index in range.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59 || nanos > 999'999'999)
        return std::unexpected(std::string("input is out of range"));
    const std::int64_t s = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return UtcDateTime{s, nanos};
}

std::expected<UtcDateTime, std::string> UtcDateTime::parse_rfc3339(std::string_view text) {
    const auto bad = [] { return std::unexpected(std::string("input contains invalid characters")); };
    Cursor c(text);
    unsigned year, month, day, hour, minute, second;
    if (!c.digits(4, year) || !c.lit('-') || !c.digits(2, month) || !c.lit('-') || !c.digits(2, day)) return bad();
    if (!(c.lit('T') || c.lit('t') || c.lit(' '))) return bad();
    if (!c.digits(2, hour) || !c.lit(':') || !c.digits(2, minute) || !c.lit(':') || !c.digits(2, second)) return bad();
    std::uint32_t nanos = 0;
    if (c.lit('.')) {
        int n = 0;
        while (c.peek() >= '0' && c.peek() <= '9') {
            // Digits after the ninth are read but dropped, without rounding.
            if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(c.peek() - '0');
            ++n;
            c.skip();
        }
        if (n == 0) return bad();
        // Scales a short fraction up to nanoseconds: ".5" leaves nanos = 5 and n = 1, and eight
        // multiplications make 500'000'000.
        for (int i = n; i < 9; ++i) nanos *= 10;
    }
    std::int64_t offset = 0;
    if (c.lit('Z') || c.lit('z')) {
    } else if (c.peek() == '+' || c.peek() == '-') {
        const bool neg = c.peek() == '-';
        c.skip();
        unsigned oh, om;
        if (!c.digits(2, oh) || !c.lit(':') || !c.digits(2, om)) return bad();
        if (oh > 23 || om > 59) return std::unexpected(std::string("input is out of range"));
        offset = static_cast<std::int64_t>(oh * 3600 + om * 60) * (neg ? -1 : 1);
    } else {
        // Only a text that stops where the offset belongs is called premature; one that stops
        // earlier has already failed as invalid characters.
        return std::unexpected(std::string(c.done() ? "premature end of input" : "input contains invalid characters"));
    }
    if (!c.done()) return std::unexpected(std::string("trailing input"));
    auto local = from_civil(static_cast<int>(year), month, day, hour, minute, second, nanos);
    if (!local) return local;
    // Local time is ahead of UTC by the offset, so 10:00+02:00 loses 7200 seconds and becomes
    // 08:00Z. This can move the date, even into another year.
    return UtcDateTime{local->seconds_ - offset, nanos};
}

namespace {

// `v` (0 or more) in at least `width` digits, zeros in front.
void append_padded(std::string& out, std::uint64_t v, std::size_t width) {
    char buf[24];
    std::size_t n = 0;
    // Digits come out last one first and are pushed in reverse below. The do loop gives zero its
    // one digit; 20 digits hold the largest value, and width must not exceed the buffer.
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < width) buf[n++] = '0';
    while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

std::string UtcDateTime::format(std::string_view pattern) const {
    const std::int64_t days = floor_div(seconds_, 86400);
    const auto sod = static_cast<std::uint64_t>(seconds_ - days * 86400);
    const Civil cv = civil_from_days(days);
    std::string out;
    out.reserve(pattern.size() + 16);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A lone '%' at the end of the pattern is copied as text, which also keeps the ++i below
        // within bounds.
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out.push_back(pattern[i]);
            continue;
        }
        switch (pattern[++i]) {
            case 'Y':
                // A negative year would wrap in the unsigned cast, so fmt writes it; the width
                // counts the sign, giving "-001" for year -1.
                if (cv.year >= 0)
                    append_padded(out, static_cast<std::uint64_t>(cv.year), 4);
                else
                    fmt::format_to(std::back_inserter(out), FMT_COMPILE("{:04}"), cv.year);
                break;
            case 'm':
                append_padded(out, cv.month, 2);
                break;
            case 'd':
                append_padded(out, cv.day, 2);
                break;
            case 'H':
                append_padded(out, sod / 3600, 2);
                break;
            case 'M':
                append_padded(out, sod / 60 % 60, 2);
                break;
            case 'S':
                append_padded(out, sod % 60, 2);
                break;
            case '%':
                out.push_back('%');
                break;
            default:
                out.push_back('%');
                out.push_back(pattern[i]);
                break;
        }
    }
    return out;
}

std::string UtcDateTime::format_with(std::string_view suffix) const {
    std::string out = format("%Y-%m-%dT%H:%M:%S");
    if (nanos_ != 0) {
        // Picks the shortest of 3, 6 or 9 digits that loses nothing: 500'000'000 gives ".500",
        // 120'000 gives ".000120" and 1'500 gives ".000001500". append_rfc3339 must choose the
        // same way.
        if (nanos_ % 1'000'000 == 0)
            fmt::format_to(std::back_inserter(out), FMT_COMPILE(".{:03}"), nanos_ / 1'000'000);
        else if (nanos_ % 1'000 == 0)
            fmt::format_to(std::back_inserter(out), FMT_COMPILE(".{:06}"), nanos_ / 1'000);
        else
            fmt::format_to(std::back_inserter(out), FMT_COMPILE(".{:09}"), nanos_);
    }
    out += suffix;
    return out;
}

std::string UtcDateTime::to_rfc3339() const {
    std::string out;
    append_rfc3339(out);
    return out;
}
void UtcDateTime::append_rfc3339(std::string& out) const {
    const std::int64_t days = floor_div(seconds_, 86400);
    const auto sod = static_cast<unsigned>(seconds_ - days * 86400);
    const Civil cv = civil_from_days(days);
    // Digits by hand for a four-digit year and nanoseconds within their second, which every
    // stored date has; anything else is written the general way.
    if (cv.year < 0 || cv.year > 9999 || nanos_ > 999'999'999) {
        out += format_with("Z");
        return;
    }
    append_padded(out, static_cast<std::uint64_t>(cv.year), 4);
    out.push_back('-');
    append_padded(out, cv.month, 2);
    out.push_back('-');
    append_padded(out, cv.day, 2);
    out.push_back('T');
    append_padded(out, sod / 3600, 2);
    out.push_back(':');
    append_padded(out, sod / 60 % 60, 2);
    out.push_back(':');
    append_padded(out, sod % 60, 2);
    if (nanos_ != 0) {
        out.push_back('.');
        if (nanos_ % 1'000'000 == 0)
            append_padded(out, nanos_ / 1'000'000, 3);
        else if (nanos_ % 1'000 == 0)
            append_padded(out, nanos_ / 1'000, 6);
        else
            append_padded(out, nanos_, 9);
    }
    out.push_back('Z');
}

std::string UtcDateTime::to_rfc3339_offset() const {
    return format_with("+00:00");
}

}  // namespace nuvrel::base
