/*
 * Sends one HTTP request, plain or over TLS, and works out how long a Retry-After value asks to
 * wait. The plain path runs the exchange here on an io_context of its own, while the TLS path
 * looks up an entry point in the web module and passes it the request and places for the answer
 * and the error text. Waits are read either as a count of seconds or as a date, which a cursor
 * consumes piece by piece, trying one form after another. No state is kept between calls.
 */
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "http/client_impl.hpp"
#include "http/module.hpp"

namespace bme680::http {
namespace {

// A month's name as dates write it, 1 to 12; 0 for none.
unsigned month_of(std::string_view name) {
    static constexpr std::string_view kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (unsigned i = 0; i < 12; ++i) {
        if (name == kMonths[i]) {
            return i + 1;
        }
    }
    return 0;
}

// Reads a date's parts off the front of a text.
struct Cursor {
    std::string_view rest;

    bool literal(std::string_view text) {
        // On a rest shorter than the text, substr gives what is left, which compares unequal, so
        // the end of input needs no check of its own.
        if (rest.substr(0, text.size()) != text) {
            return false;
        }
        rest.remove_prefix(text.size());
        return true;
    }
    // Letters, at least one.
    bool word(std::string_view &out) {
        std::size_t n = 0;
        // The cast matters: isalpha is undefined for negative values, which a plain char can hold
        // for bytes above 127.
        while (n < rest.size() && std::isalpha(static_cast<unsigned char>(rest[n])) != 0) {
            ++n;
        }
        out = rest.substr(0, n);
        rest.remove_prefix(n);
        return n > 0;
    }
    // Exactly `digits` digits.
    bool number(std::size_t digits, int &out) {
        // Checked before from_chars, which would accept a minus sign and read "-5" as a
        // two-character number.
        if (rest.size() < digits || !std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(digits),
                                                 [](char d) { return d >= '0' && d <= '9'; })) {
            return false;
        }
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, out);
        if (ec != std::errc{} || end != rest.data() + digits) {
            return false;
        }
        rest.remove_prefix(digits);
        return true;
    }
    bool month(unsigned &out) {
        std::string_view name;
        // The word is consumed even when it names no month, so after a failure the cursor cannot
        // be reused where it stands.
        return word(name) && (out = month_of(name)) != 0;
    }
    // HH:MM:SS
    bool clock(int &hour, int &minute, int &second) {
        return number(2, hour) && literal(":") && number(2, minute) && literal(":") && number(2, second);
    }
};

// An HTTP-date as a time, in any of its three forms; none for anything else.
std::optional<std::chrono::system_clock::time_point> http_date(std::string_view text,
                                                               std::chrono::system_clock::time_point now) {
    int day = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    unsigned month = 0;
    std::string_view weekday;
    // Sun, 06 Nov 1994 08:49:37 GMT
    Cursor c{text};
    // The chain stops at the first part that does not fit, leaving the cursor midway and some
    // values set. That is why each later form starts from a fresh cursor. The weekday is read as
    // letters and not compared with the date.
    bool read = c.word(weekday) && weekday.size() == 3 && c.literal(", ") && c.number(2, day) && c.literal(" ") &&
                c.month(month) && c.literal(" ") && c.number(4, year) && c.literal(" ") &&
                c.clock(hour, minute, second) && c.literal(" GMT") && c.rest.empty();
    if (!read) {
        // Sunday, 06-Nov-94 08:49:37 GMT: the two-digit year within 50 years of now, as the standard asks
        c = Cursor{text};
        read = c.word(weekday) && c.literal(", ") && c.number(2, day) && c.literal("-") && c.month(month) &&
               c.literal("-") && c.number(2, year) && c.literal(" ") && c.clock(hour, minute, second) &&
               c.literal(" GMT") && c.rest.empty();
        if (read) {
            const int today =
                static_cast<int>(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(now)}.year());
            // The year is first put in the current century, then moved back if too far ahead. With
            // today in 2025, 94 becomes 2094, which is past 2075, so 1994; 30 becomes 2030 and
            // stays.
            year += today / 100 * 100;
            if (year > today + 50) {
                year -= 100;
            }
        }
    }
    if (!read) {
        // Sun Nov  6 08:49:37 1994
        c = Cursor{text};
        read = c.word(weekday) && weekday.size() == 3 && c.literal(" ") && c.month(month) && c.literal(" ") &&
               (c.literal(" ") ? c.number(1, day) : c.number(2, day)) && c.literal(" ") &&
               c.clock(hour, minute, second) && c.literal(" ") && c.number(4, year) && c.rest.empty();
    }
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                           std::chrono::day{static_cast<unsigned>(std::max(day, 0))}};
    // The date is built even from a failed read, so read is tested before it is used. date.ok()
    // refuses days such as 31 February. Second 60 is let through for a leap second and counts as
    // the start of the next minute.
    if (!read || !date.ok() || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
           std::chrono::seconds{second};
}

}  // namespace

std::optional<std::chrono::milliseconds> retry_after(std::string_view value, std::chrono::system_clock::time_point now,
                                                     std::chrono::milliseconds longest) {
    using std::chrono::milliseconds;
    if (value.empty()) {
        return std::nullopt;
    }
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Digits past what a wait could be are the longest wait.
        const std::size_t digits = value.find_first_not_of('0');
        // Nothing but zeros means no wait, reported as none rather than as zero milliseconds.
        if (digits == std::string_view::npos) {
            return std::nullopt;
        }
        // Leading zeros do not count towards the nine digits: "0120" has three that matter and
        // gives 120000 ms, unless longest is shorter.
        if (value.size() - digits > 9) {
            return longest;
        }
        long seconds = 0;
        std::from_chars(value.data() + digits, value.data() + value.size(), seconds);
        return std::min(milliseconds{seconds * 1000}, longest);
    }
    const auto at = http_date(value, now);
    if (!at || *at <= now) {
        return std::nullopt;
    }
    // Rounded up, so that the wait does not end a fraction of a millisecond before the time named.
    return std::min(std::chrono::ceil<milliseconds>(*at - now), longest);
}

station::Result<ClientResponse> send(const ClientRequest &request) {
    boost::asio::io_context ioc{1};
    boost::beast::tcp_stream stream(ioc);
    // The last argument is a step run on the stream; a plain connection has nothing to do there,
    // so it reports success at once.
    return detail::exchange(ioc, stream, request,
                            [](boost::beast::tcp_stream &, auto &&done) { done(boost::beast::error_code{}); });
}

station::Result<ClientResponse> send_tls(const ClientRequest &request) {
    // The module's entry takes pointers and leaves its reason in a string.
    using SendTls = bool (*)(const ClientRequest *, ClientResponse *, std::string *);
    const auto entry = web_module_entry("bme680_send_tls");
    if (!entry) {
        return entry.failure();
    }
    ClientResponse response;
    std::string why;
    // The cast is unchecked, so SendTls must match the module's function exactly; change both
    // together. The reason is used only when the call returns false, and becomes a kIoError
    // failure.
    if (!reinterpret_cast<SendTls>(entry.value())(&request, &response, &why)) {
        return station::Failure{station::kIoError, why};
    }
    return response;
}

}  // namespace bme680::http
