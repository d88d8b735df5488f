/*
 * Turns the text of a recorded log back into samples, one line at a time. A caller loops on
 * LogReader::next(), which reads a line, settles the format on the first line with content, and
 * hands the text to the JSON or the CSV parser; both end in the same range check. Parsers report
 * through fail(), and next() turns such a failure into a skipped line, so that error_ holds either
 * a failure that ended the reading or, at the end, a summary of the skips. After each sample the
 * caller may pass its gas resistance to reproduced(), which counts mismatches for a closing
 * message.
 */
#include "cli/replay.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "bme680/station/fields.hpp"

namespace bme680::tool {

using namespace station;  // the tool is built on the station library
namespace {

// Gives one part more than there are separators, so empty cells keep their place: "a,,b" gives
// "a", "" and "b", and an empty text gives one empty part. parse_csv relies on this to match cells
// to columns by index.
std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(sep, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Reads exactly count decimal digits at a fixed place, with no sign or blank accepted. The length
// is checked before a character is touched; on a bad character out holds the digits read so far,
// so callers must go by the result.
bool digits(const std::string &text, std::size_t at, std::size_t count, int &out) {
    if (at + count > text.size()) {
        return false;
    }
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// A finite number, or absent for an empty field; false when malformed.
bool csv_number(const std::string &text, std::optional<double> &out) {
    if (text.empty()) {
        out.reset();
        return true;
    }
    double v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The number must fill the whole cell: "21.5x" parses as 21.5 but leaves ptr before the end.
    // from_chars also accepts "nan" and "inf", which the last test refuses.
    if (ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(v)) {
        return false;
    }
    out = v;
    return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(const std::string &text) {
    std::tm tm{};
    int year = 0;
    int month = 0;
    // The order matters: the size test comes before the fixed positions are indexed. 20 is the
    // shortest form, 19 characters of date and time plus a Z.
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, tm.tm_mday) || (text[10] != 'T' && text[10] != ' ') ||
        !digits(text, 11, 2, tm.tm_hour) || text[13] != ':' || !digits(text, 14, 2, tm.tm_min) || text[16] != ':' ||
        !digits(text, 17, 2, tm.tm_sec)) {
        return std::nullopt;
    }
    // A real date, within what the clock holds (nanoseconds from 1970:
    // 1677-09-21 to 2262-04-11), so that none wraps or rolls over.
    constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year through the 400 rule, 2100 is not, 2024 is through the first part.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month is tested before it indexes kDays. Second 60 passes for a leap second, and timegm
    // carries it into the next minute. The years 1677 and 2262, which the clock holds only in
    // part, are refused whole.
    if (year < 1678 || year > 2261 || month < 1 || month > 12 || tm.tm_mday < 1 ||
        tm.tm_mday > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60) {
        return std::nullopt;
    }
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    std::size_t at = 19;
    long long nanos = 0;
    if (at < text.size() && text[at] == '.') {
        // The first fraction digit is worth 100,000,000 ns, each further one a tenth of that:
        // ".123" gives 123,000,000. After nine digits scale is 0, so longer fractions are cut, not
        // rounded.
        long long scale = 100000000;
        ++at;
        const std::size_t first = at;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            nanos += (text[at] - '0') * scale;
            scale /= 10;
        }
        if (at == first) {
            return std::nullopt;
        }
    }
    long offset_s = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
        offset_s = 0;
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        int hours = 0;
        int minutes = 0;
        if (!digits(text, at + 1, 2, hours) || !digits(text, at + 4, 2, minutes) || hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        // The sign covers hours and minutes together: "-01:30" gives -5400. The offset is
        // subtracted below, so 08:02:10+01:00 becomes 07:02:10 UTC.
        offset_s = (hours * 3600L + minutes * 60L) * (text[at] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    // timegm takes the fields as UTC; mktime would apply the time zone of the machine that replays
    // the log.
    const time_t utc = timegm(&tm);
    using namespace std::chrono;
    return system_clock::time_point{
        duration_cast<system_clock::duration>(seconds{utc - offset_s} + nanoseconds{nanos})};
}

// Returns false so that a parser can end with "return fail(...)". The bare reason is kept apart
// because skip() puts the line number in front itself.
bool LogReader::fail(const std::string &why) {
    error_ = name_ + ", line " + std::to_string(line_) + ": " + why;
    reason_ = why;
    return false;
}

// A line that is not a sample: counted, the first few named, and skipped.
bool LogReader::skip(const std::string &why) {
    constexpr unsigned long kNamed = 10;
    if (skipped_ == 0) {
        first_skipped_ = "line " + std::to_string(line_) + ": " + why;
    }
    if (skipped_ < kNamed) {
        // The first ten numbers are listed, the eleventh skip adds ", ..." once, and later ones
        // raise only the count, so the message stays short however damaged the log is.
        skipped_lines_ += (skipped_ == 0 ? "" : ", ") + std::to_string(line_);
    } else if (skipped_ == kNamed) {
        skipped_lines_ += ", ...";
    }
    ++skipped_;
    return false;
}

void LogReader::tell_skipped() {
    // A failure already in error_ is kept; the summary goes only into an empty one.
    if (skipped_ > 0 && error_.empty()) {
        error_ = name_ + ": " + std::to_string(skipped_) + (skipped_ == 1 ? " bad line" : " bad lines") + " skipped (" +
                 skipped_lines_ + "); " + first_skipped_;
    }
}

// One line, without its end; false at the end of the input. A line longer
// than kMaxLineBytes is read no further (its length is what counts).
bool LogReader::read_line(std::string &text) {
    text.clear();
    std::streambuf *in = in_.rdbuf();
    // Tells a last line without a newline, which still counts, from the real end of the input. An
    // empty line returns true with an empty text.
    bool any = false;
    for (int c = in->sbumpc(); c != std::char_traits<char>::eof(); c = in->sbumpc()) {
        any = true;
        if (c == '\n') {
            return true;
        }
        // Lets the text grow to one byte over the limit, which is how next() recognises a line as
        // too long. The rest is consumed but not stored, so the next call starts at the next line.
        if (text.size() <= kMaxLineBytes) {
            text.push_back(static_cast<char>(c));
        }
    }
    return any;
}

bool LogReader::next(LoggedSample &out) {
    std::string text;
    while (read_line(text)) {
        ++line_;
        if (text.size() > kMaxLineBytes) {
            skip("longer than " + std::to_string(kMaxLineBytes) + " bytes: not a line of the tool's logs");
            continue;
        }
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        // Blank lines raise line_, so reported numbers match an editor's, but do not count as bad.
        if (text.empty()) {
            continue;
        }
        // Decided once. A JSON line goes on to be parsed as the first sample, whereas the CSV
        // header is used up here and its names become the columns for all later lines.
        if (kind_ == Kind::Unknown) {
            if (text.front() == '{') {
                kind_ = Kind::Json;
            } else if (text.rfind("time,", 0) == 0) {
                kind_ = Kind::Csv;
                columns_ = split(text, ',');
                continue;
            } else {
                return fail("not a log of the tool's JSON Lines or CSV (a CSV log starts with its 'time,...' header)");
            }
        }
        error_.clear();
        if (kind_ == Kind::Json ? parse_json(text, out) : parse_csv(text, out)) {
            return true;
        }
        skip(reason_);
        // The parser has put its failure into error_; unless emptied here, it would keep
        // tell_skipped() from writing the summary at the end.
        error_.clear();
    }
    if (in_.bad()) {
        return fail("cannot be read any further");
    }
    tell_skipped();
    return false;
}

// What a sensor can have logged: its operating range. A value beyond it is
// no reading of one, and the simulated sensor could only change it.
bool LogReader::check_ranges(LoggedSample &out) {
    struct Range {
        const char *key;
        std::optional<double> LoggedSample::*field;
        double low;
        double high;
        const char *unit;
    };
    static constexpr Range kRanges[] = {{"temperature_c", &Sample::temperature_c, -40, 85, "degC"},
                                        {"pressure_hpa", &Sample::pressure_hpa, 300, 1100, "hPa"},
                                        {"humidity_pct", &Sample::humidity_pct, 0, 100, "%RH"}};
    for (const Range &r : kRanges) {
        const std::optional<double> &v = out.*r.field;
        // An absent value passes, and both bounds are included: 85 degC is kept, 85.1 is not. The
        // negated form also refuses a NaN, for which each comparison is false.
        if (v && !(*v >= r.low && *v <= r.high)) {
            char text[160];
            std::snprintf(text, sizeof text, "%s %g is outside the sensor's %g to %g %s", r.key, *v, r.low, r.high,
                          r.unit);
            return fail(text);
        }
    }
    // A resistance no gas range reports is kept: the replay carries it as
    // an invalid gas reading, as the sensor flags one, and counts it.
    return true;
}

bool LogReader::parse_json(const std::string &text, LoggedSample &out) {
    // The last argument turns exceptions off: broken JSON comes back as a discarded value, so a
    // torn line costs one skip and not the replay.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return fail("not a JSON object");
    }
    const auto time = j.find("time");
    if (time == j.end() || !time->is_string()) {
        return fail("no \"time\" text");
    }
    const auto parsed = parse_rfc3339(time->get<std::string>());
    if (!parsed) {
        return fail("the time '" + time->get<std::string>() + "' is not RFC 3339");
    }
    // Cleared first, because the caller may pass the same object for each line and a quantity
    // missing here must not keep the previous sample's value.
    out = LoggedSample{};
    out.time = *parsed;
    for (const Field &f : kFields) {
        if (!f.measured()) {
            continue;
        }
        const auto v = j.find(f.key);
        if (v == j.end() || v->is_null()) {
            continue;
        }
        if (!v->is_number() || !std::isfinite(v->get<double>())) {
            return fail(std::string{"\""} + f.key + "\" is not a number");
        }
        out.*f.value = v->get<double>();
    }
    const auto valid = j.find("gas_valid");
    // Only an explicit false drops the resistance; a log without this key, or with null, keeps it.
    if (valid != j.end() && valid->is_boolean() && !valid->get<bool>()) {
        out.gas_ohm.reset();
    }
    return check_ranges(out);
}

bool LogReader::parse_csv(const std::string &text, LoggedSample &out) {
    const std::vector<std::string> cells = split(text, ',');
    // A count that differs from the header's would shift values into the wrong columns, so the
    // line is refused before a cell is read.
    if (cells.size() != columns_.size()) {
        return fail(std::to_string(cells.size()) + " fields where the header names " + std::to_string(columns_.size()));
    }
    out = LoggedSample{};
    bool gas_valid = true;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const std::string &column = columns_[i];
        const std::string &cell = cells[i];
        const auto *measured = std::find_if(std::begin(kFields), std::end(kFields),
                                            [&column](const Field &f) { return f.measured() && column == f.key; });
        // Null for a column that is not a measured quantity; unless it is one of the two handled
        // by name below, its cell is ignored.
        std::optional<double> *field = measured == std::end(kFields) ? nullptr : &(out.*measured->value);
        if (column == "time") {
            const auto parsed = parse_rfc3339(cell);
            if (!parsed) {
                return fail("the time '" + cell + "' is not RFC 3339");
            }
            out.time = *parsed;
        } else if (column == "gas_valid") {
            gas_valid = cell != "false";
        } else if (field != nullptr && !csv_number(cell, *field)) {
            std::string why = "the " + column;
            why.append(" '").append(cell).append("' is not a number");
            return fail(why);
        }
    }
    // Applied after the loop, so the result does not depend on whether gas_valid stands before or
    // after gas_ohm in the header.
    if (!gas_valid) {
        out.gas_ohm.reset();
    }
    return check_ranges(out);
}

std::optional<double> LogReader::reproduced(const std::optional<double> &logged_ohm,
                                            const std::optional<double> &measured_ohm) {
    constexpr double kTolerance = 0.01;
    if (!logged_ohm) {
        return std::nullopt;
    }
    // With 100000 ohm logged, 100900 measured gives 0.009 and passes, and the measured value is
    // returned, not the logged one; 102000 gives 0.02 and is counted. A logged 0 cannot pass,
    // since the quotient is infinite or NaN.
    if (measured_ohm && std::abs(*measured_ohm / *logged_ohm - 1.0) <= kTolerance) {
        return measured_ohm;
    }
    if (unreproduced_++ == 0) {
        char text[64];
        // line_ is the line next() read last, so reproduced() has to be called before the next
        // sample is fetched for this number to be right.
        std::snprintf(text, sizeof text, "%g ohm at line %lu", *logged_ohm, line_);
        first_unreproduced_ = text;
    }
    return std::nullopt;
}

std::string LogReader::unreproduced() const {
    if (unreproduced_ == 0) {
        return {};
    }
    return name_ + ": " + std::to_string(unreproduced_) +
           (unreproduced_ == 1 ? " resistance lies" : " resistances lie") +
           " beyond what the simulated sensor reproduces within 1 % (the first: " + first_unreproduced_ +
           "); replayed as invalid gas readings";
}

}  // namespace bme680::tool
