#include "cli/serve.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "bme680/air_quality.hpp"
#include "bme680/station/address.hpp"
#include "bme680/version.h"
#include "cli/web_assets.hpp"
#include "http/basic_auth.hpp"
#include "http/dispatcher.hpp"
#include "http/front.hpp"
#include "http/web_config.hpp"
#include "outlets/influx_writer.hpp"
#include "outlets/json_api.hpp"
#include "outlets/line_protocol.hpp"
#include "outlets/metrics.hpp"
#include "outlets/mqtt.hpp"
#include "service/history_file.hpp"
#include "service/runner.hpp"
#include "service/store.hpp"
#include "service/systemd_notify.hpp"

namespace bme680::tool {

using namespace station;  // the tool is built on the station library
namespace {

using std::chrono::milliseconds;

constexpr Limits kGasEveryLimits{1, 1000};
constexpr double kHistorySeconds = 24 * 3600;
constexpr std::size_t kHistoryMin = 8640;     // 24 h at the default period
constexpr std::size_t kHistoryMax = 1 << 17;  // 5 MiB a sensor at most
constexpr std::size_t kWorkers = 2;           // costly answers made at once
constexpr std::size_t kQueued = 8;            // costly answers waiting; beyond, 503
constexpr double kMaxHistoryQuery = 7 * 24 * 3600;
constexpr double kMaxHistoryPoints = 4000;  // a point a pixel on a wide screen
constexpr double kHistoryFileSeconds = 7 * 24 * 3600;
constexpr std::size_t kHistoryFileMax = std::size_t{1} << 20;  // 40 MiB a sensor at most

using Listen = station::HostPort;

std::optional<Failure> parse_listen(const std::string &text, Listen &out) {
    // Port 0: any free port, named in the start-up line.
    static constexpr station::AddressForm kForm{"--listen", "ADDRESS:PORT (127.0.0.1:9680, [::1]:9680)",
                                                Limits{0, 65535}};
    return station::parse_host_port(kForm, text, out);
}

// Names as they enter: sensor names that would share an MQTT topic or a
// Home Assistant id (those keep only lower-case letters, digits, - and _), a
// topic prefix that is no topic prefix, a password without a user.
std::optional<Failure> check_names(const std::vector<service::SensorSpec> &specs, const ServeOptions &so) {
    std::map<std::string, std::string> by_topic;
    for (const service::SensorSpec &s : specs) {
        const auto [at, fresh] = by_topic.emplace(outlets::topic_part(s.name), s.name);
        if (!fresh) {
            return Failure{kUsage, "--sensor: '" + at->second + "' and '" + s.name +
                                       "' would share the MQTT topics "
                                       "and Home Assistant ids of '" +
                                       at->first + "'; name them apart in letters or digits"};
        }
    }
    const std::string &prefix = so.mqtt_prefix;
    const bool control = std::any_of(prefix.begin(), prefix.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    if (prefix.empty() || prefix.size() > 200 || prefix.find_first_of("#+") != std::string::npos || control ||
        prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos) {
        return Failure{kUsage, "--mqtt-prefix: '" + air_quality::printable(prefix) +
                                   "' is not a topic prefix: one or more levels separated by /, without #, +, "
                                   "control characters or empty levels (for example bme680 or home/sensors)"};
    }
    if (!so.mqtt_node.empty() && (so.mqtt_node.size() > 64 || outlets::topic_part(so.mqtt_node) != so.mqtt_node)) {
        return Failure{kUsage, "--mqtt-node: '" + air_quality::printable(so.mqtt_node) +
                                   "' is not 1 to 64 lower-case letters, digits, - or _"};
    }
    if (!so.mqtt_password_file.empty() && so.mqtt_user.empty()) {
        return Failure{kUsage, "--mqtt-password-file needs --mqtt-user: a broker takes a password with a user"};
    }
    return std::nullopt;
}

// The MQTT node of this instance: the host name, and a hash of the machine's
// id with the address it listens on, so that two boards left with one host
// name, or two instances on one host, never share a client id or entities.
std::string default_node(const std::string &host, const std::string &listen) {
    std::string identity;
    std::ifstream("/etc/machine-id") >> identity;
    identity += '\n';
    identity += listen;
    uint32_t hash = 2166136261u;  // FNV-1a
    for (const char c : identity) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%08x", hash);
    return outlets::topic_part(host.empty() ? "bme680" : host) + suffix;
}

// An unspecified address (0.0.0.0, ::, or 0 as the resolver reads it).
bool opens_every_interface(const std::string &host) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *found = nullptr;
    if (host.empty() || host == "*") {
        return true;
    }
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return false;
    }
    bool any = false;
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            any = any || reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_ANY);
        } else if (a->ai_family == AF_INET6) {
            any = any || IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 *>(a->ai_addr)->sin6_addr);
        }
    }
    ::freeaddrinfo(found);
    return any;
}

std::optional<Failure> parse_outage(const std::string &text, std::optional<std::pair<uint64_t, uint64_t>> &out) {
    if (text.empty()) {
        return std::nullopt;
    }
    const auto colon = text.find(':');
    long long from = 0;
    long long count = 0;
    if (colon == std::string::npos || parse_integer("--sim-outage", text.substr(0, colon), {0, 1e9}, from) ||
        parse_integer("--sim-outage", text.substr(colon + 1), {0, 1e9}, count)) {
        return Failure{kUsage, "--sim-outage: '" + text + "' is not START:COUNT"};
    }
    out = std::make_pair(static_cast<uint64_t>(from), static_cast<uint64_t>(count));
    return std::nullopt;
}

// The publishers' own metrics, after the service's.
struct Publishers {
    std::unique_ptr<outlets::MqttPublisher> mqtt;
    std::unique_ptr<outlets::InfluxWriter> influx;

    [[nodiscard]] std::string metrics() const {
        outlets::MetricsWriter w;
        const auto add = [&w](const char *name, const char *type, const char *help, double v) {
            w.family(name, type, help);
            w.value("", v);
        };
        if (mqtt) {
            add("bme680_mqtt_connected", "gauge", "1 while the MQTT broker is connected.", mqtt->connected() ? 1 : 0);
            add("bme680_mqtt_queue_messages", "gauge", "State messages waiting for the broker.",
                static_cast<double>(mqtt->queued()));
            add("bme680_mqtt_published_total", "counter", "State messages the broker acknowledged.",
                static_cast<double>(mqtt->published()));
            add("bme680_mqtt_dropped_total", "counter", "State messages dropped from a full queue, oldest first.",
                static_cast<double>(mqtt->dropped()));
        }
        if (influx) {
            add("bme680_influx_queue_lines", "gauge", "Lines waiting for InfluxDB.",
                static_cast<double>(influx->queued()));
            add("bme680_influx_written_total", "counter", "Lines InfluxDB took.",
                static_cast<double>(influx->written()));
            add("bme680_influx_failed_writes_total", "counter", "Batches InfluxDB did not take (retried).",
                static_cast<double>(influx->failed_writes()));
            add("bme680_influx_dropped_total", "counter", "Lines dropped from a full queue, oldest first.",
                static_cast<double>(influx->dropped()));
            add("bme680_influx_rejected_total", "counter",
                "Lines of batches InfluxDB refused for good (a 4xx such as a field type conflict), dropped.",
                static_cast<double>(influx->rejected()));
        }
        return w.text();
    }
};

// The HTTP front's own metrics: its connections, and those it closed itself.
std::string http_metrics(const http::Stats &stats) {
    outlets::MetricsWriter w;
    w.family("bme680_http_connections", "gauge", "HTTP connections open.");
    w.value("", static_cast<double>(stats.connections.load()));
    w.family("bme680_http_requests_total", "counter", "HTTP requests read.");
    w.value("", static_cast<double>(stats.requests.load()));
    w.family("bme680_http_closed_total", "counter",
             "HTTP connections the service closed: a deadline passed, room made for a new one, or a request refused.");
    for (std::size_t i = 0; i < http::kClosedReasons; ++i) {
        w.value(std::string{"reason=\""} + http::kClosedNames[i] + "\"", static_cast<double>(stats.closed[i].load()));
    }
    return w.text();
}

// The front, for the routes made before it: its metrics once it runs.
struct FrontView {
    const http::Front *front = nullptr;
};

// The span a history request asks for (?seconds=N, default a day), or why not.
std::optional<std::string> seconds_asked(const http::Request &req, double &seconds) {
    seconds = kHistorySeconds;
    const std::string *asked = req.param("seconds");
    return asked != nullptr ? parse_real("seconds", *asked, {1, kMaxHistoryQuery}, seconds) : std::nullopt;
}

void routes(http::Dispatcher &http, const service::Store &store, double interval_s, const Publishers &publishers,
            const FrontView &front) {
    using Cost = http::Route::Cost;
    http.add("/metrics", {[&store, &publishers, &front, interval_s](const http::Request &req, http::Response &res) {
                 outlets::MetricsWriter plan;
                 plan.family("bme680_sample_interval_seconds", "gauge", "The sampling period (--interval).");
                 plan.value("", interval_s);
                 std::string text =
                     outlets::render_metrics(store.snapshot(), outlets::read_process_metrics(), BME680_VERSION) +
                     plan.text() + publishers.metrics() +
                     (front.front != nullptr ? http_metrics(front.front->stats()) : std::string{});
                 res.set("Vary", "Accept");
                 if (outlets::wants_openmetrics(req.header("accept"))) {
                     res.content_type = "application/openmetrics-text; version=1.0.0; charset=utf-8";
                     res.body = outlets::to_openmetrics(text);
                 } else {
                     res.content_type = "text/plain; version=0.0.4; charset=utf-8";
                     res.body = std::move(text);
                 }
             }});
    http.add("/api/v1/latest", {[&store](const http::Request &, http::Response &res) {
                 res.set("Cache-Control", "no-store");
                 res.content_type = "application/json";
                 res.body = outlets::render_latest(store.snapshot());
             }});
    const auto json_error = [](http::Response &res, const std::string &why) {
        res.status = 400;
        res.content_type = "application/json";
        res.body = nlohmann::json{{"error", why}}.dump();
    };
    http.add("/api/v1/history",
             {[&store, interval_s, json_error](const http::Request &req, http::Response &res) {
                  double seconds = 0;
                  if (auto wrong = seconds_asked(req, seconds)) {
                      json_error(res, *wrong);
                      return;
                  }
                  res.set("Cache-Control", "no-store");
                  res.content_type = "application/json";
                  if (const std::string *asked = req.param("points")) {
                      long long points = 0;
                      if (auto wrong = parse_integer("points", *asked, {1, kMaxHistoryPoints}, points)) {
                          json_error(res, *wrong);
                          return;
                      }
                      const auto n = static_cast<std::size_t>(points);
                      res.body = outlets::render_history(store.history(seconds, n), seconds, interval_s, n);
                      return;
                  }
                  res.body = outlets::render_history(store.history(seconds), seconds, interval_s);
              },
              Cost::Costly});
    http.add(
        "/api/v1/history.csv",
        {[&store](const http::Request &req, http::Response &res) {
             double seconds = 0;
             if (auto wrong = seconds_asked(req, seconds)) {
                 res.text(400, *wrong + "\n");
                 return;
             }
             // Every sample for up to a day, a mean a minute beyond.
             std::vector<std::pair<std::string, std::vector<service::HistoryPoint>>> history;
             if (seconds <= kHistorySeconds) {
                 history = store.history(seconds);
             } else {
                 for (const auto &[name, buckets] : store.history(seconds, static_cast<std::size_t>(seconds / 60))) {
                     std::vector<service::HistoryPoint> points;
                     for (const service::HistoryBucket &b : buckets) {
                         points.push_back(b.mean_point());
                     }
                     history.emplace_back(name, std::move(points));
                 }
             }
             res.set("Cache-Control", "no-store");
             res.set("Content-Disposition", "attachment; filename=\"bme680-history.csv\"");
             res.content_type = "text/csv; charset=utf-8";
             res.body = outlets::render_history_csv(history);
         },
         Cost::Costly});
    // The page and its files, by name from the table built into the tool: no
    // path from a request ever reaches the file system.
    for (const web::Asset &asset : web::assets()) {
        const std::string path = asset.name == "index.html" ? "/" : "/" + std::string{asset.name};
        http.add(path, {[&asset](const http::Request &, http::Response &res) {
                            res.content_type = std::string{asset.type};
                            res.body = std::string{asset.data};
                        },
                        Cost::Constant});
    }
}

std::vector<service::SensorSpec> sensor_specs(const Options &o, const ServeOptions &so,
                                              std::optional<Failure> &failure) {
    std::vector<service::SensorSpec> specs;
    std::optional<std::pair<uint64_t, uint64_t>> outage;
    if ((failure = parse_outage(so.sim_outage, outage))) {
        return {};
    }
    for (const std::string &text : so.sensors) {
        service::SensorSpec spec;
        if (auto wrong = service::parse_sensor_spec(text, spec)) {
            failure = Failure{kUsage, *wrong};
            return {};
        }
        for (const service::SensorSpec &other : specs) {
            if (other.name == spec.name) {
                failure = Failure{kUsage, "--sensor: the name '" + spec.name + "' is given twice"};
                return {};
            }
        }
        specs.push_back(spec);
    }
    SensorTarget target;
    if ((failure = parse_target(o, target, false))) {
        return {};
    }
    const bool named_by_bus_options =
        !o.bus.empty() || !o.spi.empty() || o.simulate || (!o.sim_scene.empty() && specs.empty());
    if (named_by_bus_options && !specs.empty()) {
        failure = Failure{kUsage, "give the sensors either with --sensor or with --bus, --spi or --simulate"};
        return {};
    }
    if (named_by_bus_options) {
        service::SensorSpec spec;
        spec.name = "default";
        spec.target = target;
        specs.push_back(spec);
    }
    if (specs.empty()) {
        failure = Failure{kUsage, "choose sensors with --sensor NAME=i2c:BUS[:ADDRESS], or --bus, --spi or --simulate"};
    }
    unsigned simulated = 0;
    for (service::SensorSpec &spec : specs) {
        if (spec.target.kind == SensorTarget::Kind::Simulated) {
            spec.sim_outage = outage;
            // --simulate-scene plays in every simulated sensor, each its own room.
            spec.target.sim_scene = target.sim_scene;
            spec.target.sim_speed = target.sim_speed;
            spec.target.sim_variant = simulated++;
        }
    }
    return specs;
}

// The configuration as it is now, checked by the tool itself in a child
// (the same command line with --check-config): a reload that would fail at
// start keeps the running service instead of ending it.
bool configuration_accepted(char **argv) {
    std::vector<char *> args;
    for (char **a = argv; *a != nullptr; ++a) {
        args.push_back(*a);
    }
    std::string flag = "--check-config";
    args.push_back(flag.data());
    args.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, args.data(), environ) != 0) {
        return true;  // cannot check: reload, as without the check
    }
    for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    warn("SIGHUP: the configuration check took more than 10 s; reloading without it");
    return true;
}

void notify(const char *state) {
    service::notify_systemd(state);
}

}  // namespace

CLI::App *add_serve_command(CLI::App &app, Options &o, ServeOptions &so) {
    CLI::App *serve = app.add_subcommand("serve", "sample sensors and serve metrics, a JSON API and a live page");
    // The configuration file belongs to the tool, so that its [serve] table
    // names the command; `serve --config FILE` reaches it by falling through.
    app.set_config("--config", "", "TOML file: a [serve] table with any option of serve, without its dashes");
    app.allow_config_extras(CLI::config_extras_mode::error);
    serve->fallthrough();
    serve->footer(
        "--config FILE: a TOML file whose [serve] table holds any of these options without their dashes\n"
        "(the packaged service reads /etc/bme680/serve.toml).");
    add_bus_options(*serve, o);
    serve->add_option("--sensor", so.sensors,
                      "a sensor, NAME=i2c:BUS[:ADDRESS], NAME=spi:PATH or NAME=sim; repeatable (instead of --bus, "
                      "--spi or --simulate, which name one sensor called default)");
    add_measurement_options(*serve, o);
    serve
        ->add_option("--state", o.state,
                     "file that keeps each sensor's air-quality baseline across restarts, {sensor} standing for "
                     "the sensor's name (needed with several sensors); saved every 5 minutes and at the end; "
                     "without a value, the default")
        ->expected(0, 1)
        ->default_str(default_state_path(true));
    add_aq_window_option(*serve, o);
    serve
        ->add_option("--history", so.history,
                     "file that keeps each sensor's history across restarts (a week, appended as samples arrive), "
                     "{sensor} standing for the sensor's name (needed with several sensors); without a value, "
                     "beside the default state")
        ->expected(0, 1)
        ->default_str(default_history_path());
    serve->add_option("--interval", so.interval,
                      "seconds from one sample's start to the next, 0.1 to 86400 (default 10)");
    serve->add_option("--gas-every", so.gas_every,
                      "heat and measure gas on every Nth sample only, 1 to 1000; between them the last gas value is "
                      "reported with its age (default 1)");
    serve->add_option("--listen", so.listen,
                      "ADDRESS:PORT to serve HTTP on (default 127.0.0.1:9680; 0.0.0.0:9680 opens it to the network)");
    serve->add_option("--web-config", so.web_config,
                      "YAML file in the Prometheus exporters' web configuration format: TLS (tls_server_config) and "
                      "passwords (basic_auth_users, bcrypt hashes) for every page of the service; read again on "
                      "SIGHUP");
    serve->add_option("--sim-outage", so.sim_outage)->group("");
    serve->add_flag("--check-config", so.check_config)->group("");
    serve->add_option("--mqtt", so.mqtt, "publish to an MQTT broker, mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
        ->group("Publishing");
    serve->add_option("--mqtt-ca", so.mqtt_ca, "CA certificate file for mqtts:// (default: the system's)")
        ->group("Publishing");
    serve->add_option("--mqtt-user", so.mqtt_user, "MQTT user name")->group("Publishing");
    serve
        ->add_option("--mqtt-password-file", so.mqtt_password_file,
                     "file whose first line is the MQTT password (never on the command line)")
        ->group("Publishing");
    serve->add_option("--mqtt-prefix", so.mqtt_prefix, "topic prefix (default bme680)")->group("Publishing");
    serve
        ->add_option("--mqtt-node", so.mqtt_node,
                     "this instance in client id, topics and Home Assistant ids (default: HOSTNAME-XXXXXXXX from the "
                     "host name, /etc/machine-id and --listen)")
        ->group("Publishing");
    serve->add_flag("--ha-discovery", so.ha_discovery, "publish Home Assistant discovery configs")->group("Publishing");
    serve->add_option("--ha-prefix", so.ha_prefix, "Home Assistant discovery prefix (default homeassistant)")
        ->group("Publishing");
    serve->add_option("--influx", so.influx, "write to InfluxDB, its base address http://HOST:PORT")
        ->group("Publishing");
    serve->add_option("--influx-db", so.influx_db, "InfluxDB 1.x database")->group("Publishing");
    serve->add_option("--influx-org", so.influx_org, "InfluxDB 2.x organisation")->group("Publishing");
    serve->add_option("--influx-bucket", so.influx_bucket, "InfluxDB 2.x bucket")->group("Publishing");
    serve->add_option("--influx-token-file", so.influx_token_file, "file whose first line is the InfluxDB 2.x token")
        ->group("Publishing");
    serve
        ->add_option("--influx-ca", so.influx_ca,
                     "CA certificate to check an https:// InfluxDB by (default the system's)")
        ->group("Publishing");
    serve->add_option("--influx-user", so.influx_user, "InfluxDB 1.x user, when the server asks for a login")
        ->group("Publishing");
    serve
        ->add_option("--influx-password-file", so.influx_password_file, "file whose first line is that user's password")
        ->group("Publishing");
    serve
        ->add_option("--influx-host-tag", so.influx_host_tag,
                     "the host tag of every line, so that boards with the same sensor names stay apart (default "
                     "this machine's name; empty: none)")
        ->group("Publishing");
    return serve;
}

int run_serve(const Options &o, const ServeOptions &so, char **argv) {
    std::optional<Failure> failure;
    const std::vector<service::SensorSpec> specs = sensor_specs(o, so, failure);
    if (failure) {
        return finish(*failure);
    }
    service::SamplingPlan plan;
    if (auto f = parse_measurement(o, plan.settings, plan.corrections)) {
        return finish(*f);
    }
    Clock::duration period{};
    if (auto f = parse_seconds("--interval", so.interval, Limits{0.1, 86400, "s"}, period)) {
        return finish(*f);
    }
    plan.period = std::chrono::duration_cast<milliseconds>(period);
    long long gas_every = 1;
    if (auto wrong = parse_integer("--gas-every", so.gas_every, kGasEveryLimits, gas_every)) {
        return finish(Failure{kUsage, *wrong});
    }
    plan.gas_every = static_cast<unsigned>(gas_every);
    if (!o.state.empty() && !plan.settings.gas) {
        return finish(
            Failure{kUsage, "--state keeps the air-quality baseline, which needs the gas reading: drop --no-gas"});
    }
    if (specs.size() > 1 && !so.history.empty() && so.history.find("{sensor}") == std::string::npos) {
        return finish(Failure{kUsage, "--history: '" + so.history +
                                          "' names one file for several sensors; put {sensor} in it, for example "
                                          "/var/lib/bme680/{sensor}.history"});
    }
    if (specs.size() > 1 && !o.state.empty() && o.state.find("{sensor}") == std::string::npos) {
        return finish(Failure{kUsage, "--state: '" + o.state +
                                          "' names one file for several sensors; put {sensor} in it, for example "
                                          "/var/lib/bme680/{sensor}.state"});
    }
    plan.state_path = o.state;
    if (o.state == default_state_path(true)) {
        if (auto f = make_state_folder(o.state)) {
            return finish(*f);
        }
    }
    if (auto f = parse_aq_window(o, plan.settings.gas, plan.aq_window_s)) {
        return finish(*f);
    }
    if (auto f = check_names(specs, so)) {
        return finish(*f);
    }
    Listen listen;
    if (auto f = parse_listen(so.listen, listen)) {
        return finish(*f);
    }
    http::WebConfig web;
    if (!so.web_config.empty()) {
        if (auto wrong = http::read_web_config(so.web_config, web)) {
            return finish(Failure{kUsage, *wrong});
        }
    }
    if (so.check_config) {
        return kOk;  // a reload's check: everything above holds
    }
    const bool every_interface = opens_every_interface(listen.host);
    if (every_interface) {
        warn("--listen " + so.listen +
             " opens every interface: anyone who can reach this machine reads the sensors; 127.0.0.1:PORT keeps "
             "them to this machine");
    }

    // Signals are taken by sigtimedwait below: every thread started from
    // here on inherits them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&signals, sig);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a client that goes away is a failed write, not the end

    const double interval_s = std::chrono::duration<double>(period).count();
    std::vector<std::string> names;
    names.reserve(specs.size());
    for (const service::SensorSpec &s : specs) {
        names.push_back(s.name);
    }
    service::Store store(names, service::history_points_for(kHistorySeconds, interval_s, kHistoryMin, kHistoryMax));
    // The history on disk: a week at the period, read back before the first sample.
    if (!so.history.empty()) {
        if (so.history == default_history_path()) {
            if (auto f = make_state_folder(so.history)) {
                return finish(*f);
            }
        }
        const std::size_t keep =
            service::history_points_for(kHistoryFileSeconds, interval_s, kHistoryMin, kHistoryFileMax);
        for (const std::string &name : names) {
            auto file = std::make_unique<service::HistoryFile>();
            std::vector<service::HistoryPoint> points;
            const std::string path = service::state_path_for(so.history, name);
            if (auto wrong = service::HistoryFile::open(path, keep, *file, points)) {
                return finish(Failure{kIoError, *wrong});
            }
            store.keep_history(name, std::move(file), points);
        }
    }

    // Publishers first: a refused MQTT login ends the service before it starts.
    Publishers publishers;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    if (!so.mqtt.empty()) {
        outlets::MqttOptions mo;
        mo.url = so.mqtt;
        mo.ca_file = so.mqtt_ca;
        mo.user = so.mqtt_user;
        mo.password_file = so.mqtt_password_file;
        mo.prefix = so.mqtt_prefix;
        mo.ha_discovery = so.ha_discovery;
        mo.ha_prefix = so.ha_prefix;
        mo.node = so.mqtt_node.empty() ? default_node(host, so.listen) : so.mqtt_node;
        mo.sensors = names;
        mo.interval_s = interval_s;
        mo.version = BME680_VERSION;
        mo.gas = plan.settings.gas;
        // The live page, where Home Assistant can reach it: not on loopback
        // (on every interface: by this machine's name).
        const bool loopback = listen.host.rfind("127.", 0) == 0 || listen.host == "::1" || listen.host == "localhost";
        if (listen.port != 0 && !loopback) {
            const std::string page_host = every_interface                              ? std::string{host}
                                          : listen.host.find(':') != std::string::npos ? "[" + listen.host + "]"
                                                                                       : listen.host;
            mo.page_url =
                std::string{web.tls ? "https://" : "http://"} + page_host + ":" + std::to_string(listen.port) + "/";
        }
        publishers.mqtt = std::make_unique<outlets::MqttPublisher>(mo);
        if (auto f = publishers.mqtt->start(milliseconds(5000))) {
            return finish(*f);
        }
    }
    if (!so.influx.empty()) {
        outlets::InfluxOptions io;
        io.url = so.influx;
        io.database = so.influx_db;
        io.org = so.influx_org;
        io.bucket = so.influx_bucket;
        io.token_file = so.influx_token_file;
        io.ca_file = so.influx_ca;
        io.user = so.influx_user;
        io.password_file = so.influx_password_file;
        publishers.influx = std::make_unique<outlets::InfluxWriter>(io);
        if (auto f = publishers.influx->start()) {
            return finish(*f);
        }
    }
    const std::string influx_host = so.influx_host_tag.value_or(host);
    store.on_sample([&publishers, &influx_host](const std::string &sensor, const station::Sample &sample) {
        if (publishers.mqtt) {
            publishers.mqtt->publish_sample(sensor, sample);
        }
        if (publishers.influx) {
            publishers.influx->add(outlets::line_protocol(sensor, sample, influx_host));
        }
    });

    // Room for the connections the front holds, where the hard limit allows.
    rlimit files{};
    std::size_t max_connections = http::Limits{}.max_connections;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        const rlim_t want = std::min<rlim_t>(files.rlim_max, 4096);
        if (files.rlim_cur < want) {
            files.rlim_cur = want;
            (void)setrlimit(RLIMIT_NOFILE, &files);
            (void)getrlimit(RLIMIT_NOFILE, &files);
        }
        if (files.rlim_cur != RLIM_INFINITY) {
            const rlim_t room = files.rlim_cur > 128 ? files.rlim_cur - 64 : 64;
            max_connections = room < max_connections ? static_cast<std::size_t>(room) : max_connections;
        }
    }
    http::Limits limits;
    limits.max_connections = max_connections;
    http::Dispatcher dispatcher(kWorkers, kQueued);
    FrontView front_view;
    routes(dispatcher, store, interval_s, publishers, front_view);
    if (!web.users.empty()) {
        std::string why;
        auto auth = http::make_basic_auth(web.users, why);
        if (!auth) {
            return finish(Failure{kIoError, "--web-config: " + why});
        }
        dispatcher.protect(std::move(auth));
    }
    std::string bind_error;
    const http::Endpoint endpoint{listen.host, listen.port};
    std::unique_ptr<http::Front> front = web.tls
                                             ? http::make_tls_front(endpoint, dispatcher, limits, *web.tls, bind_error)
                                             : http::make_plain_front(endpoint, dispatcher, limits, bind_error);
    if (!front) {
        return finish(Failure{web.tls ? kIoError : kCannotListen, "cannot listen on " + so.listen + ": " + bind_error});
    }
    front_view.front = front.get();
    const int port = front->port();
    const std::string where = (listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host) +
                              ":" + std::to_string(port);
    // The HTTP thread says when it has ended: at a stop, clients that hold
    // their connections are not waited for long.
    std::mutex http_mutex;
    std::condition_variable http_ended;
    bool http_done = false;
    std::thread http_thread([&] {
        front->run();
        const std::lock_guard lock(http_mutex);
        http_done = true;
        http_ended.notify_all();
    });

    std::vector<std::unique_ptr<service::BusRunner>> runners;
    for (std::vector<service::SensorSpec> &group : service::group_by_bus(specs)) {
        runners.push_back(std::make_unique<service::BusRunner>(std::move(group), plan, store));
        runners.back()->start();
    }
    station::log_format(station::Priority::Info, "serving %zu sensor%s on %s://%s/ every %g s%s", specs.size(),
                        specs.size() == 1 ? "" : "s", web.tls ? "https" : "http", where.c_str(), interval_s,
                        web.users.empty() ? "" : ", with passwords");
    notify("READY=1");

    const auto watchdog_interval = service::systemd_watchdog();
    const bool watchdog = watchdog_interval.has_value();
    const uint64_t watchdog_usec = watchdog ? static_cast<uint64_t>(watchdog_interval->count()) : 0;
    // Asleep between signals: woken only by them, or for the watchdog.
    const auto tick = watchdog ? std::min<std::chrono::microseconds>(std::chrono::microseconds(watchdog_usec / 2),
                                                                     std::chrono::seconds(1))
                               : std::chrono::microseconds(std::chrono::hours(1));
    int received = 0;
    while (received == 0) {
        timespec wait{static_cast<time_t>(tick.count() / 1000000), static_cast<long>(tick.count() % 1000000) * 1000};
        const int sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig == SIGHUP && !configuration_accepted(argv)) {
            warn("SIGHUP: the configuration is refused (the reason is above); the service keeps running as it was");
        } else if (sig > 0) {
            received = sig;
        } else if (watchdog) {
            // Fed only while every sampling thread is not stuck in a sample
            // and HTTP runs: a wedged bus lets the watchdog lapse, and
            // systemd restarts the service.
            const auto limit =
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::max<std::chrono::microseconds>(
                    std::chrono::microseconds(watchdog_usec / 2), milliseconds(plan.settings.heater_ms + 2000)));
            const bool sampling =
                std::all_of(runners.begin(), runners.end(), [&limit](const auto &r) { return r->alive(limit); });
            // The front's loop answered the last ping: it turns.
            const bool serving = std::chrono::steady_clock::now() - front->turned() < 2 * tick + milliseconds(500);
            if (sampling && serving) {
                notify("WATCHDOG=1");
            }
            front->ping();
        }
    }
    notify(received == SIGHUP ? "RELOADING=1" : "STOPPING=1");

    // Stop within a second: HTTP closes at once; a sample in flight finishes
    // if it can in time, else it is abandoned with the process.
    // Within two seconds whatever clients do: half a second for the answers
    // in flight, then the connections still held are left to the exit.
    front->stop(milliseconds(500));
    bool http_abandoned = false;
    {
        std::unique_lock lock(http_mutex);
        http_abandoned = !http_ended.wait_for(lock, milliseconds(700), [&] { return http_done; });
    }
    dispatcher.shutdown();
    if (http_abandoned) {
        station::log_format(station::Priority::Info, "connections still open are closed with the process");
        http_thread.detach();
    } else {
        http_thread.join();
    }
    std::mutex done_mutex;
    std::condition_variable done;
    bool stopped = false;
    std::thread stopper([&] {
        for (auto &r : runners) {
            r->stop();
        }
        const std::lock_guard lock(done_mutex);
        stopped = true;
        done.notify_all();
    });
    bool abandoned = false;
    {
        std::unique_lock lock(done_mutex);
        done.wait_for(lock, milliseconds(800), [&] { return stopped; });
        abandoned = !stopped;
    }
    if (abandoned) {
        // The exec or the exit ends the thread in the sample; the outlets
        // still get their offline message and their flush.
        station::log_format(station::Priority::Warning, "a sample in flight is abandoned");
        stopper.detach();
    } else {
        stopper.join();
    }
    if (publishers.influx) {
        publishers.influx->stop(milliseconds(300));
    }
    if (publishers.mqtt) {
        publishers.mqtt->stop();
    }
    if (received == SIGHUP) {
        station::log_format(station::Priority::Notice, "SIGHUP: starting again with the configuration as it is now");
        // The signals stay blocked across the exec: one that comes meanwhile
        // (a second SIGHUP, a SIGTERM) waits, pending, for the new process's
        // own loop instead of ending it with the default action.
        execv("/proc/self/exe", argv);
        return finish(Failure{kIoError, std::string{"restart after SIGHUP: "} + std::strerror(errno)});
    }
    station::log_format(station::Priority::Info, "stopped");
    if (abandoned || http_abandoned) {
        // Threads still run on objects of this function: no unwinding.
        std::fflush(stderr);
        std::_Exit(kOk);
    }
    return kOk;
}

}  // namespace bme680::tool
