// The service put together: the store and its history files, the outlets,
// HTTP and a sampling thread for each bus, run until a signal ends or
// reloads it. The command line checks the configuration and fills Config.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bme680/station/address.hpp"
#include "bme680/station/failure.hpp"
#include "http/web_config.hpp"
#include "outlets/influx_writer.hpp"
#include "outlets/mqtt.hpp"
#include "outlets/remote_write.hpp"
#include "service/runner.hpp"

namespace bme680::serve {

// A configuration already checked.
struct Config {
    std::vector<service::SensorSpec> sensors;
    service::SamplingPlan plan;
    std::string listen_text;  // as given, for messages
    station::HostPort listen;
    http::WebConfig web;
    // The history files, "{sensor}" standing for the name; empty: memory only.
    std::string history;
    std::optional<outlets::MqttOptions> mqtt;
    std::optional<outlets::InfluxOptions> influx;
    std::optional<outlets::RemoteWriteOptions> remote_write;
};

// Runs until SIGTERM or SIGINT, or SIGHUP, which starts it again in place
// (argv again, the configuration read anew) once the new one checks out.
// A failure at start says why; a clean stop is none.
std::optional<station::Failure> run(Config config, char **argv);

}  // namespace bme680::serve
