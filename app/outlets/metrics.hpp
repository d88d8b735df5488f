// The Prometheus text exposition format (0.0.4) of the service's state.
#pragma once

#include <string>
#include <vector>

#include "service/store.hpp"

namespace bme680::outlets {

// Metric families in the text format: help, type, then one line a value.
class MetricsWriter {
public:
    void family(const char *name, const char *type, const char *help);
    void value(const std::string &labels, double v);
    [[nodiscard]] const std::string &text() const { return out_; }

private:
    std::string out_;
    std::string name_;
};

// A sample value as the format writes it (NaN, +Inf, -Inf, else %.10g).
std::string metric_number(double v);

// The process's own figures, read by the caller from /proc.
struct ProcessMetrics {
    double cpu_seconds = 0;
    double resident_bytes = 0;
    double virtual_bytes = 0;
    double start_time_seconds = 0;
    double open_fds = 0;
    double max_fds = 0;
};

ProcessMetrics read_process_metrics();

// Every metric with # HELP and # TYPE; a quantity that is absent (skipped,
// invalid gas, sensor down) is left out, never written as 0.
std::string render_metrics(const std::vector<service::SensorState> &sensors, const ProcessMetrics &process,
                           const std::string &version);

// The same exposition in the OpenMetrics text format (1.0.0), for a scraper
// that asks for it: a counter's family is named without its _total, and the
// text ends in # EOF.
std::string to_openmetrics(const std::string &prometheus_text);

// Whether an Accept header prefers OpenMetrics to the text format.
bool wants_openmetrics(const std::string &accept);

// A label value with backslash, double quote and newline escaped.
std::string escape_label(const std::string &value);

}  // namespace bme680::outlets
