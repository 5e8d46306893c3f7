/*
 * Checks the UTC date-time type in both directions: text is parsed and written back, and unix
 * seconds with nanoseconds are turned into text. Parsed values are compared after conversion to
 * UTC, so the original offset leaves no trace. The last test builds its expected text from
 * gmtime_r over a wide range of years, independent of the type's own calendar arithmetic.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "support/test_clock.hpp"

using nuvrel::base::UtcDateTime;

TEST(UtcDateTime, ParsesAnyOffsetIntoUtc) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"2024-05-01T09:30:00Z", "2024-05-01T09:30:00Z"},
        {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
        {"2024-05-01T00:30:00-01:30", "2024-05-01T02:00:00Z"},
        {"2024-05-01T01:00:00+02:00", "2024-04-30T23:00:00Z"},
        {"2024-05-01t09:30:00z", "2024-05-01T09:30:00Z"},
        {"2024-05-01 09:30:00Z", "2024-05-01T09:30:00Z"},
        {"2024-05-01T09:30:00.1Z", "2024-05-01T09:30:00.100Z"},
        {"2024-05-01T09:30:00.120Z", "2024-05-01T09:30:00.120Z"},
        {"2024-05-01T09:30:00.000120Z", "2024-05-01T09:30:00.000120Z"},
        {"2024-05-01T09:30:00.123456789Z", "2024-05-01T09:30:00.123456789Z"},
        {"2024-05-01T09:30:00.1234567891Z", "2024-05-01T09:30:00.123456789Z"},
        {"2024-05-01T09:30:00.000Z", "2024-05-01T09:30:00Z"},
        {"2024-02-29T23:59:59+00:00", "2024-02-29T23:59:59Z"},
        {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        auto t = UtcDateTime::parse_rfc3339(c.in);
        ASSERT_TRUE(t) << c.in << ": " << t.error();
        EXPECT_EQ(t->to_rfc3339(), c.out) << c.in;
    }
}

TEST(UtcDateTime, RefusesWhatIsNoDateTime) {
    // Among these, the offset is required and needs its colon, seconds must be present, a point
    // must have digits after it, fields are checked against the calendar (2023 has no 29
    // February), and spaces at either end are not skipped.
    for (const char* in :
         {"", "2024-05-01", "2024-05-01T09:30:00", "2024-05-01T09:30Z", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
          "2024-05-01T24:00:00Z", "2024-05-01T09:60:00Z", "2024-05-01T09:30:00.Z", "2024-05-01T09:30:00Z ",
          " 2024-05-01T09:30:00Z", "2024-05-01T09:30:00+0200", "2024-5-01T09:30:00Z", "yesterday"}) {
        EXPECT_FALSE(UtcDateTime::parse_rfc3339(in)) << in;
    }
}

TEST(UtcDateTime, OffsetFormAndPatterns) {
    auto t = *UtcDateTime::parse_rfc3339("2024-05-01T10:20:30Z");
    EXPECT_EQ(t.to_rfc3339_offset(), "2024-05-01T10:20:30+00:00");
    auto ms = UtcDateTime::from_unix(t.unix_seconds(), 120'000'000);
    EXPECT_EQ(ms.to_rfc3339_offset(), "2024-05-01T10:20:30.120+00:00");
    EXPECT_EQ(t.format("%Y-%m-%d-%H%M%S"), "2024-05-01-102030");
    EXPECT_EQ(t.format("%Y-%m-%d %H:%M:%S"), "2024-05-01 10:20:30");
    // A doubled percent sign gives one, and an unknown code is copied as it stands.
    EXPECT_EQ(t.format("100%% %q"), "100% %q");
    EXPECT_EQ(UtcDateTime{}.to_rfc3339(), "1970-01-01T00:00:00Z");
}

TEST(UtcDateTime, OrdersToTheNanosecond) {
    auto a = *UtcDateTime::parse_rfc3339("2024-05-01T10:20:30.000000001Z");
    // 12:20:30 at +02:00 is 10:20:30 UTC, so a and b differ by a single nanosecond. Comparing the
    // local clock times would hide what is being tested.
    auto b = *UtcDateTime::parse_rfc3339("2024-05-01T12:20:30.000000002+02:00");
    EXPECT_LT(a, b);
    EXPECT_EQ(a, *UtcDateTime::parse_rfc3339("2024-05-01T11:20:30.000000001+01:00"));
}

TEST(UtcDateTime, NowFollowsTheGivenClock) {
    nuvrel::testing::TestClock clock;
    clock.advance(std::chrono::nanoseconds{123});
    auto t = UtcDateTime::now(clock);
    // The test clock starts at 1'800'000'000 seconds, and the advance adds only the 123
    // nanoseconds.
    EXPECT_EQ(t.unix_seconds(), 1'800'000'000);
    EXPECT_EQ(t.nanos(), 123u);
    EXPECT_EQ(t.to_rfc3339(), "2027-01-15T08:00:00.000000123Z");
    EXPECT_EQ(UtcDateTime::from_time_point(t.time_point()), t);
    // One nanosecond before the epoch must split into second -1 and 999'999'999 nanoseconds.
    // Division that rounds toward zero would give second 0 with a negative remainder.
    auto before = UtcDateTime::from_time_point(std::chrono::system_clock::time_point{std::chrono::nanoseconds{-1}});
    EXPECT_EQ(before.to_rfc3339(), "1969-12-31T23:59:59.999999999Z");
}

// The calendar fields of the C library's own conversion, as the forms write them.
static std::string reference_text(std::int64_t seconds, const char* between, const char* date_time_gap) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    EXPECT_NE(::gmtime_r(&t, &tm), nullptr) << seconds;
    char buf[64];
    // The year is widened before 1900 is added and padded to four places, sign included, so year
    // -1 reads "-001" and year 10000 takes five digits.
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d%s%02d%s%02d%s%02d", static_cast<long long>(tm.tm_year) + 1900,
                  tm.tm_mon + 1, tm.tm_mday, date_time_gap, tm.tm_hour, between, tm.tm_min, between, tm.tm_sec);
    return buf;
}

TEST(UtcDateTime, TextFormsAgreeWithTheCLibrarysCalendar) {
    // Year boundaries of the quick digits (0000, 9999, 10000 and before), leap days, and every
    // kind of fraction, against the C library's calendar.
    const std::int64_t year_0 = -62'167'219'200;
    // The first second of the year 10000; the second before it is the last with a four-digit year.
    const std::int64_t year_10000 = 253'402'300'800;
    std::vector<std::int64_t> seconds = {
        0,      -1,         86'399,         86'400,     951'782'400,           1'700'000'000,
        year_0, year_0 - 1, year_10000 - 1, year_10000, year_0 - 86'400 * 400, year_10000 + 86'400 * 366};
    // Sweeps from 1957 to 2096 in steps of about 90 days. The step is no whole number of minutes,
    // so the time of day changes along with the date.
    for (std::int64_t s = -400'000'000; s < 4'000'000'000; s += 7'777'777) seconds.push_back(s);
    for (const std::int64_t s : seconds) {
        EXPECT_EQ(UtcDateTime::from_unix(s).format("%Y-%m-%d-%H%M%S"), reference_text(s, "", "-")) << s;
        for (const std::uint32_t n : {0u, 1u, 5u, 120'000'000u, 999'999'999u, 1'000u, 123'456'000u, 7'000'000u}) {
            std::string want = reference_text(s, ":", "T");
            if (n % 1'000'000'000 != 0) {
                char fraction[16];
                // The coarsest unit is tried first, because a multiple of a million is also a
                // multiple of a thousand. So 7'000'000 gives ".007", 1'000 gives ".000001" and 1
                // gives ".000000001".
                if (n % 1'000'000 == 0)
                    std::snprintf(fraction, sizeof fraction, ".%03u", n / 1'000'000);
                else if (n % 1'000 == 0)
                    std::snprintf(fraction, sizeof fraction, ".%06u", n / 1'000);
                else
                    std::snprintf(fraction, sizeof fraction, ".%09u", n);
                want += fraction;
            }
            want += 'Z';
            const auto t = UtcDateTime::from_unix(s, n);
            EXPECT_EQ(t.to_rfc3339(), want) << s << " " << n;
            // The leading "x" must survive, which shows that the text is appended and does not
            // replace the string.
            std::string out = "x";
            t.append_rfc3339(out);
            EXPECT_EQ(out, "x" + want) << s << " " << n;
        }
    }
}
