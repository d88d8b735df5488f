// Recorded logs read back: the tool's own JSON Lines or CSV, one sample a
// line, so that a replay can feed them through the simulated sensor.
#pragma once

#include <chrono>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "bme680/station/failure.hpp"
#include "bme680/station/sample.hpp"

namespace bme680::tool {

using namespace station;  // the tool is built on the station library

// What a replay needs of one logged sample: its time and the field table's
// measured quantities, absent where the log had none (gas_ohm also where the
// reading was invalid or not taken); nothing derived is read back.
using LoggedSample = Sample;

// RFC 3339 as the tool writes it (2026-12-31T07:02:10.123Z), with or without
// fractions, with Z or an offset such as +01:00; a date that does not exist
// (2026-02-31) or lies outside 1678 to 2261 is none.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(const std::string &text);

// Reads a log line by line; the format is told by the first line (a CSV
// header starts with "time,"; JSON Lines with "{").
class LogReader {
public:
    LogReader(std::istream &in, std::string name) : in_(in), name_(std::move(name)) {}

    // The next sample: false at the end or on a failure, which error() then
    // names with the file and the line number.
    bool next(LoggedSample &out);
    [[nodiscard]] const std::string &error() const { return error_; }
    [[nodiscard]] unsigned long line() const { return line_; }
    // The longest line read: the tool's lines are a few hundred bytes.
    static constexpr std::size_t kMaxLineBytes = 65536;

private:
    bool read_line(std::string &text);
    bool check_ranges(LoggedSample &out);
    bool fail(const std::string &why);
    bool parse_json(const std::string &text, LoggedSample &out);
    bool parse_csv(const std::string &text, LoggedSample &out);

    std::istream &in_;
    std::string name_;
    enum class Kind : uint8_t { Unknown, Json, Csv } kind_ = Kind::Unknown;
    std::vector<std::string> columns_;
    unsigned long line_ = 0;
    std::string error_;
};

}  // namespace bme680::tool
