// `bme680 serve`: samples one or several sensors at a fixed period and
// serves Prometheus metrics, a JSON API and a live page over HTTP.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

#include "cli/command_options.hpp"

namespace bme680::tool {

using namespace station;  // the tool is built on the station library

struct ServeOptions {
    std::vector<std::string> sensors;  // NAME=i2c:BUS[:ADDRESS], NAME=spi:PATH, NAME=sim
    std::string listen = "127.0.0.1:9680";
    std::string interval = "10";
    std::string gas_every = "1";
    std::string sim_outage;  // START:COUNT, simulated sensors only (tests)
    // Publishing.
    std::string mqtt;  // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
    std::string mqtt_ca;
    std::string mqtt_user;
    std::string mqtt_password_file;
    std::string mqtt_prefix = "bme680";
    std::string mqtt_node;  // empty: from the host name, /etc/machine-id and --listen
    bool ha_discovery = false;
    std::string ha_prefix = "homeassistant";
    std::string influx;  // http://HOST:PORT
    std::string influx_db;
    std::string influx_org;
    std::string influx_bucket;
    std::string influx_token_file;
    std::string influx_ca;
    std::string influx_user;
    std::string influx_password_file;
    std::optional<std::string> influx_host_tag;  // none: this machine's name
    std::string remote_write;                    // Prometheus remote-write: the receiver's URL
    std::string remote_write_ca;
    std::string remote_write_user;
    std::string remote_write_password_file;
    std::string remote_write_token_file;
    std::string remote_write_instance;  // empty: this machine's name
    std::string remote_write_job = "bme680";
    std::string history;         // the history files, {sensor} for the name; none: memory only
    std::string web_config;      // TLS and passwords; none: plain HTTP, open
    bool check_config = false;   // check the configuration and exit (before a reload)
    int check_running_port = 0;  // with it: the port the running service listens on
};

// The default port, unassigned among the well-known exporters' ports.
inline constexpr int kDefaultPort = 9680;

CLI::App *add_serve_command(CLI::App &app, Options &o, ServeOptions &so);
// Runs until SIGTERM or SIGINT; SIGHUP restarts it in place (argv again),
// which reads the configuration file anew.
int run_serve(const Options &o, const ServeOptions &so, char **argv);

}  // namespace bme680::tool
