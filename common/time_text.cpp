/*
 * Reads the real-time clock and renders it as UTC text. utc_now splits one reading into
 * broken-down UTC fields plus whole microseconds, which both formatters share, and
 * seconds_to_next_utc_second turns the nanosecond part into a wait past the next whole second.
 */
#include "common/time_text.h"

#include <time.h>

#include <cstdio>

namespace brenvik {
namespace {

// Past the second's boundary, so that a clock slewed back by a little
// still reads the next second.
constexpr double kSecondMargin = 0.002;

struct UtcNow {
    struct tm fields;
    long microseconds;
};

UtcNow utc_now() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    UtcNow result;
    gmtime_r(&now.tv_sec, &result.fields);
    // Truncated, not rounded: tv_nsec 345678901 gives 345678.
    result.microseconds = now.tv_nsec / 1000;
    return result;
}

}  // namespace

std::string iso_utc_now() {
    UtcNow now = utc_now();
    char buffer[64];
    size_t length = strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &now.fields);
    std::string text(buffer, length);
    // The fraction is dropped only when it is exactly zero, so a reading of 999 ns, which
    // truncates to 0 µs, also prints as a whole second.
    if (now.microseconds != 0) {
        std::snprintf(buffer, sizeof buffer, ".%06ld", now.microseconds);
        text += buffer;
    }
    return text + "+00:00";
}

std::string compact_utc_now() {
    UtcNow now = utc_now();
    char buffer[32];
    size_t length = strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &now.fields);
    return std::string(buffer, length);
}

double seconds_to_next_utc_second() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // With tv_nsec 700000000 the wait is 1 - 0.7 + 0.002 = 0.302 s.
    return 1.0 - static_cast<double>(now.tv_nsec) / 1e9 + kSecondMargin;
}

}  // namespace brenvik
