/*
 * Formats a time point as UTC text with exactly three fractional digits and a Z, dropping what is
 * finer than a millisecond.
 */
#include "bme680/station/time_format.hpp"

#include <ctime>

namespace bme680::station {

std::string rfc3339_ms(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ms = time_point_cast<milliseconds>(time);
    auto millis = static_cast<long>((ms.time_since_epoch() % seconds{1}).count());
    auto secs = system_clock::to_time_t(time_point_cast<seconds>(ms));
    // Both casts round toward zero: 1 ms before the epoch gives millis -1 and secs 0, which become
    // 999 and -1, so the text reads 1969-12-31T23:59:59.999Z.
    if (millis < 0) {  // before 1970: the second below, plus the rest
        millis += 1000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    const auto m = static_cast<unsigned>(millis);  // 0 to 999
    const char digits[] = {'.',
                           static_cast<char>('0' + m / 100),
                           static_cast<char>('0' + m / 10 % 10),
                           static_cast<char>('0' + m % 10),
                           'Z',
                           '\0'};
    return std::string{date} + digits;
}

}  // namespace bme680::station
