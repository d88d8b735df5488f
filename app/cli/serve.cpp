#include "cli/serve.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>

#include "bme680/air_quality.hpp"
#include "bme680/station/address.hpp"
#include "bme680/version.h"
#include "http/web_config.hpp"
#include "outlets/mqtt.hpp"
#include "serve/lifecycle.hpp"
#include "serve/service.hpp"
#include "service/runner.hpp"

namespace bme680::tool {

using namespace station;  // the tool is built on the station library
namespace {

using std::chrono::milliseconds;

constexpr Limits kGasEveryLimits{1, 1000};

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
            spec.target.sim_outage = outage;
            // --simulate-scene plays in every simulated sensor, each its own room.
            spec.target.sim_scene = target.sim_scene;
            spec.target.sim_speed = target.sim_speed;
            spec.target.sim_variant = simulated++;
        }
    }
    return specs;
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

namespace {

// The configuration, checked whole before anything starts: every mistake
// ends the tool with its reason, and a reload's check (--check-config) ends
// here.
std::optional<Failure> configure(const Options &o, const ServeOptions &so, serve::Config &c) {
    std::optional<Failure> failure;
    c.sensors = sensor_specs(o, so, failure);
    if (failure) {
        return failure;
    }
    service::SamplingPlan &plan = c.plan;
    if (auto f = parse_measurement(o, plan.settings, plan.corrections)) {
        return f;
    }
    Clock::duration period{};
    if (auto f = parse_seconds("--interval", so.interval, Limits{0.1, 86400, "s"}, period)) {
        return f;
    }
    plan.period = std::chrono::duration_cast<milliseconds>(period);
    long long gas_every = 1;
    if (auto wrong = parse_integer("--gas-every", so.gas_every, kGasEveryLimits, gas_every)) {
        return Failure{kUsage, *wrong};
    }
    plan.gas_every = static_cast<unsigned>(gas_every);
    if (!o.state.empty() && !plan.settings.gas) {
        return Failure{kUsage, "--state keeps the air-quality baseline, which needs the gas reading: drop --no-gas"};
    }
    const bool several = c.sensors.size() > 1;
    if (several && !so.history.empty() && so.history.find("{sensor}") == std::string::npos) {
        return Failure{kUsage, "--history: '" + so.history +
                                   "' names one file for several sensors; put {sensor} in it, for example "
                                   "/var/lib/bme680/{sensor}.history"};
    }
    if (several && !o.state.empty() && o.state.find("{sensor}") == std::string::npos) {
        return Failure{kUsage, "--state: '" + o.state +
                                   "' names one file for several sensors; put {sensor} in it, for example "
                                   "/var/lib/bme680/{sensor}.state"};
    }
    plan.state_path = o.state;
    if (auto f = parse_aq_window(o, plan.settings.gas, plan.aq_window_s)) {
        return f;
    }
    if (auto f = check_names(c.sensors, so)) {
        return f;
    }
    c.listen_text = so.listen;
    if (auto f = parse_listen(so.listen, c.listen)) {
        return f;
    }
    if (!so.web_config.empty()) {
        if (auto wrong = http::read_web_config(so.web_config, c.web)) {
            return Failure{kUsage, *wrong};
        }
    }
    c.history = so.history;
    const bool every_interface = opens_every_interface(c.listen.host);
    if (every_interface && !so.check_config) {
        warn("--listen " + so.listen +
             " opens every interface: anyone who can reach this machine reads the sensors; 127.0.0.1:PORT keeps "
             "them to this machine");
    }
    for (const std::string &path : {o.state == default_state_path(true) ? o.state : std::string{},
                                    so.history == default_history_path() ? so.history : std::string{}}) {
        if (!path.empty() && !so.check_config) {
            if (auto f = make_state_folder(path)) {
                return f;
            }
        }
    }

    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::vector<std::string> names;
    for (const service::SensorSpec &s : c.sensors) {
        names.push_back(s.name);
    }
    if (!so.mqtt.empty()) {
        outlets::MqttOptions &mo = c.mqtt.emplace();
        mo.url = so.mqtt;
        mo.ca_file = so.mqtt_ca;
        mo.user = so.mqtt_user;
        mo.password_file = so.mqtt_password_file;
        mo.prefix = so.mqtt_prefix;
        mo.ha_discovery = so.ha_discovery;
        mo.ha_prefix = so.ha_prefix;
        mo.node = so.mqtt_node.empty() ? default_node(host, so.listen) : so.mqtt_node;
        mo.sensors = names;
        mo.interval_s = std::chrono::duration<double>(period).count();
        mo.version = BME680_VERSION;
        mo.gas = plan.settings.gas;
        // The live page, where Home Assistant can reach it: not on loopback
        // (on every interface: by this machine's name).
        const std::string &listen_host = c.listen.host;
        const bool loopback = listen_host.rfind("127.", 0) == 0 || listen_host == "::1" || listen_host == "localhost";
        if (c.listen.port != 0 && !loopback) {
            const std::string page_host = every_interface                              ? std::string{host}
                                          : listen_host.find(':') != std::string::npos ? "[" + listen_host + "]"
                                                                                       : listen_host;
            mo.page_url =
                std::string{c.web.tls ? "https://" : "http://"} + page_host + ":" + std::to_string(c.listen.port) + "/";
        }
    }
    if (!so.influx.empty()) {
        outlets::InfluxOptions &io = c.influx.emplace();
        io.url = so.influx;
        io.database = so.influx_db;
        io.org = so.influx_org;
        io.bucket = so.influx_bucket;
        io.token_file = so.influx_token_file;
        io.ca_file = so.influx_ca;
        io.user = so.influx_user;
        io.password_file = so.influx_password_file;
        io.host_tag = so.influx_host_tag.value_or(host);
    }
    return std::nullopt;
}

}  // namespace

int run_serve(const Options &o, const ServeOptions &so, char **argv) {
    serve::Config config;
    if (auto f = configure(o, so, config)) {
        return finish(*f);
    }
    if (so.check_config) {
        // A reload's check: everything above holds, and what start would load loads.
        if (auto f = serve::check_config(config)) {
            return finish(*f);
        }
        return kOk;
    }
    if (auto f = serve::run(std::move(config), argv)) {
        return finish(*f);
    }
    return kOk;
}

}  // namespace bme680::tool
