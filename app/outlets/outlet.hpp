// What the service publishes to: each sample as it arrives, the outlet's own
// metrics on /metrics, and a stop within a deadline. The service holds a list
// of them; a new outlet is its own unit and one line where they are made.
#pragma once

#include <chrono>
#include <string>

#include "bme680/station/sample.hpp"
#include "outlets/metrics.hpp"

namespace bme680::outlets {

class Outlet {
public:
    Outlet() = default;
    Outlet(const Outlet &) = delete;
    Outlet &operator=(const Outlet &) = delete;
    virtual ~Outlet() = default;

    // Called on the sampling thread: queues, never waits on the network.
    virtual void take(const std::string &sensor, const station::Sample &sample) = 0;
    // Its families, after the service's.
    virtual void write_metrics(MetricsWriter &w) const = 0;
    // Sends what it can of its queue and says goodbye, within `deadline`.
    virtual void stop(std::chrono::milliseconds deadline) = 0;
};

}  // namespace bme680::outlets
