// The exposition of metrics, in one unit: families written once into both
// the Prometheus text format (0.0.4) and OpenMetrics (1.0.0), label and help
// escaping, and the choice between the two by the scraper's Accept header.
// What is exposed comes from collectors (outlets/collectors.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bme680::outlets {

enum class MetricType : uint8_t { Gauge, Counter, Unknown };

// A sample value as both formats write it: NaN, +Inf, -Inf, else as %.10g.
std::string metric_number(double v);

// A label value with backslash, double quote and newline escaped (the same
// in both formats).
std::string escape_label(std::string_view value);

// A family's help in the text format: backslash and newline escaped.
std::string escape_help(std::string_view help);
// A family's help in OpenMetrics: backslash, newline and double quote escaped.
std::string escape_help_openmetrics(std::string_view help);

// Families in both formats at once: # HELP, # TYPE, then a line a sample.
// A counter family is named without its _total in OpenMetrics and its
// samples with it; an Unknown family is "untyped" in the text format.
class MetricsWriter {
public:
    void family(std::string_view name, MetricType type, std::string_view help);
    // The type as the text format names it: "gauge", "counter", "untyped".
    void family(const char *name, const char *type, const char *help);
    // A sample of the current family; `labels` is `name="value",...` with
    // each value already through escape_label, or empty.
    void value(std::string_view labels, double v);
    // The same with the labels as pairs, their values escaped here.
    void value(std::initializer_list<std::pair<std::string_view, std::string_view>> labels, double v);
    // Another writer's families after these.
    void append(const MetricsWriter &more);

    // The text format.
    [[nodiscard]] const std::string &text() const { return text_; }
    // OpenMetrics without its closing "# EOF" line, so that more can follow.
    [[nodiscard]] const std::string &openmetrics_body() const { return openmetrics_; }
    // OpenMetrics, whole.
    [[nodiscard]] std::string openmetrics() const { return openmetrics_ + std::string{kOpenMetricsEnd}; }

    static constexpr std::string_view kOpenMetricsEnd = "# EOF\n";

private:
    std::string text_;
    std::string openmetrics_;
    std::string text_name_;         // the family's sample name in the text format
    std::string openmetrics_name_;  // and in OpenMetrics (a counter's with _total)
};

// The two formats a scrape can get, with their content types.
enum class Exposition : uint8_t { Text, OpenMetrics };
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// The format an Accept header prefers (RFC 9110 quality values: the most
// specific range that matches a format gives its q, q=0 refuses it, the
// higher q wins and a tie goes to the text format). OpenMetrics matches
// without a version or at 1.0.0, the text format without one or at 0.0.4. A
// header that refuses both, or names neither, gets the text format.
Exposition negotiate(std::string_view accept);

// Families whose values are read at every scrape: counters that change
// between samples with every request (the HTTP front's). Their text is laid
// out once; a scrape appends it with the values of the moment, without a
// lock.
class LiveFamilies {
public:
    void family(std::string_view name, MetricType type, std::string_view help);
    // A sample of the current family, `labels` as for MetricsWriter::value.
    void value(std::string_view labels, const std::atomic<uint64_t> &source);
    // Appends the families in the format.
    void write(Exposition format, std::string &out) const;

private:
    struct Line {
        std::string before[2];  // by Exposition: any family header, then the sample's name and labels
        const std::atomic<uint64_t> *source = nullptr;
    };
    std::vector<Line> lines_;
    std::string pending_[2];  // headers of a family without samples yet
    std::string names_[2];
};

}  // namespace bme680::outlets
