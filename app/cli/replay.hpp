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
//
// A bad line (torn by a power cut, mended by hand, a value no sensor logs)
// is skipped and counted, and reading goes on: the rest of a log is worth
// its replay, and a caller that ends at the end with a failure still tells a
// script. Only input that is no log at all (its first line) or cannot be
// read further ends it.
class LogReader {
public:
    LogReader(std::istream &in, std::string name) : in_(in), name_(std::move(name)) {}

    // The next sample: false at the end or on a failure that ends the
    // reading. error() then names what went wrong, with the file and the
    // line numbers: the failure, or the lines skipped (the first few
    // named, with the first one's reason).
    bool next(LoggedSample &out);
    [[nodiscard]] const std::string &error() const { return error_; }
    [[nodiscard]] unsigned long line() const { return line_; }
    [[nodiscard]] unsigned long skipped() const { return skipped_; }

    // The resistance the simulated sensor measured for a logged one, when it
    // reproduced it (within 1 %); else none: the replay carries an invalid
    // gas reading (counted in unreproduced()).
    std::optional<double> reproduced(const std::optional<double> &logged_ohm,
                                     const std::optional<double> &measured_ohm);
    // The logged resistances not reproduced, told once at the end: empty when none.
    [[nodiscard]] std::string unreproduced() const;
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
    bool skip(const std::string &why);
    void tell_skipped();

    unsigned long line_ = 0;
    std::string error_;
    std::string reason_;  // of the last failure, without the place
    unsigned long skipped_ = 0;
    std::string first_skipped_;  // the first skipped line's reason
    std::string skipped_lines_;  // the first few skipped lines' numbers
    unsigned long unreproduced_ = 0;
    std::string first_unreproduced_;
};

}  // namespace bme680::tool
