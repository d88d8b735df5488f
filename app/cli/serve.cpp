/*
 * Declares the options of the serve command and turns their values into one checked configuration
 * for the service. Parsing fills the two option structs; run_serve() passes them to configure(),
 * which runs its steps in a fixed order because later ones read what earlier ones stored: sensors,
 * sampling plan and listening address come before the MQTT, remote-write and InfluxDB settings
 * built from them. A step returns a Failure or nothing, and the first Failure ends the chain. The
 * finished configuration is then either only checked or moved into serve::run().
 */
#include "cli/serve.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <tuple>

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

// The form carries the option's name and an example for messages, and the port limits. The lower
// limit of 0 is deliberate: mqtt_options() has to handle that port separately, because the real
// one is not known yet.
station::Result<Listen> parse_listen(const std::string &text) {
    // Port 0: any free port, named in the start-up line.
    static constexpr station::AddressForm kForm{"--listen", "ADDRESS:PORT (127.0.0.1:9680, [::1]:9680)",
                                                Limits{0, 65535}};
    return station::parse_host_port(kForm, text);
}

// Names as they enter: sensor names that would share an MQTT topic or a
// Home Assistant id (those keep only lower-case letters, digits, - and _), a
// topic prefix that is no topic prefix, a password without a user.
std::optional<Failure> check_names(const std::vector<service::SensorSpec> &specs, const ServeOptions &so) {
    // Keyed by the topic form of a name, with the name as given for the value. emplace() leaves an
    // existing entry alone, so on a clash at->second is the earlier sensor and the message can
    // name both.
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
    // Both prefixes begin topics that are published to and subscribed to:
    // a wildcard or an empty level would make every publication fail.
    for (const auto &[option, prefix, example] : {std::tuple<const char *, const std::string &, const char *>{
                                                      "--mqtt-prefix", so.mqtt_prefix, "bme680 or home/sensors"},
                                                  std::tuple<const char *, const std::string &, const char *>{
                                                      "--ha-prefix", so.ha_prefix, "homeassistant or home/ha"}}) {
        // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative
        // there, fall below 0x20 and be taken for control characters.
        const bool control = std::any_of(prefix.begin(), prefix.end(),
                                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
        // "home/sensors" passes; "/home", "home/" and "home//x" each hold an empty level and are
        // refused, as are the wildcards # and +. The empty test comes first because front() and
        // back() need at least one character.
        if (prefix.empty() || prefix.size() > 200 || prefix.find_first_of("#+") != std::string::npos || control ||
            prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos) {
            return Failure{kUsage, std::string{option} + ": '" + air_quality::printable(prefix) +
                                       "' is not a topic prefix: one or more levels separated by /, without #, +, "
                                       "control characters or empty levels (for example " +
                                       example + ")"};
        }
    }
    // The node must already equal its own topic form, so an unsuitable name is refused here and
    // not silently changed into another. An empty one is left for default_node() to replace.
    if (!so.mqtt_node.empty() && (so.mqtt_node.size() > 64 || outlets::topic_part(so.mqtt_node) != so.mqtt_node)) {
        return Failure{kUsage, "--mqtt-node: '" + air_quality::printable(so.mqtt_node) +
                                   "' is not 1 to 64 lower-case letters, digits, - or _"};
    }
    // Looks at the options alone and does not read the file. Like the checks above, it applies
    // even when no broker is given.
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
    // Reads the first word of the file. If it cannot be read, identity stays empty and the hash
    // rests on the listen text alone, so a node name still results.
    std::ifstream("/etc/machine-id") >> identity;
    identity += '\n';
    // The text of --listen goes in as typed, so writing it differently gives another node, and
    // with it other topics and entity ids.
    identity += listen;
    uint32_t hash = 2166136261u;  // FNV-1a
    for (const char c : identity) {
        // Unsigned 32-bit arithmetic wraps by definition, which this hash relies on. The cast to
        // unsigned char keeps the result the same whether char is signed or not.
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    // Holds a dash, eight hex digits and the terminator, 10 bytes in all.
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%08x", hash);
    return outlets::topic_part(host.empty() ? "bme680" : host) + suffix;
}

// An unspecified address (0.0.0.0, ::, or 0 as the resolver reads it).
bool opens_every_interface(const std::string &host) {
    addrinfo hints{};
    // Only numeric addresses are read, so no name lookup is made and start-up does not wait on a
    // resolver. A host name such as localhost fails the call and counts as not opening every
    // interface.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *found = nullptr;
    if (host.empty() || host == "*") {
        return true;
    }
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return false;
    }
    // The resolver may return several entries for one address, and of either family; one
    // unspecified entry is enough. The list belongs to the caller and is freed after the loop,
    // which is why the loop does not return early.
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

// --sim-outage START:COUNT, none when not given.
station::Result<std::optional<std::pair<uint64_t, uint64_t>>> parse_outage(const std::string &text) {
    // Success with nothing inside: the caller can tell "not given" from a Failure.
    if (text.empty()) {
        return std::optional<std::pair<uint64_t, uint64_t>>{};
    }
    const auto colon = text.find(':');
    const Failure wrong{kUsage, "--sim-outage: '" + text + "' is not START:COUNT"};
    if (colon == std::string::npos) {
        return wrong;
    }
    // "5:3" gives the pair 5 and 3. Each side may be 0 to 1e9, whole numbers that a double holds
    // exactly, so the casts below lose nothing. A bad side is reported with the whole text, not
    // with the parser's own reason.
    const auto from = parse_integer("--sim-outage", text.substr(0, colon), {0, 1e9});
    const auto count = parse_integer("--sim-outage", text.substr(colon + 1), {0, 1e9});
    if (!from || !count) {
        return wrong;
    }
    return std::optional{std::make_pair(static_cast<uint64_t>(from.value()), static_cast<uint64_t>(count.value()))};
}

// Gathers the sensors from one of two sources, repeated --sensor options or the bus options that
// describe a single one, and refuses a mix. The result holds at least one sensor.
station::Result<std::vector<service::SensorSpec>> sensor_specs(const Options &o, const ServeOptions &so) {
    // Parsed before the sensors, so a malformed value is reported even when no simulated sensor
    // would use it.
    const auto outage = parse_outage(so.sim_outage);
    if (!outage) {
        return outage.failure();
    }
    std::vector<service::SensorSpec> specs;
    for (const std::string &text : so.sensors) {
        auto spec = service::parse_sensor_spec(text);
        if (!spec) {
            return spec.failure();
        }
        // Compares names exactly as typed; names that differ but fold to the same topic are left
        // to check_names().
        for (const service::SensorSpec &other : specs) {
            if (other.name == spec.value().name) {
                return Failure{kUsage, "--sensor: the name '" + other.name + "' is given twice"};
            }
        }
        specs.push_back(std::move(spec.value()));
    }
    // Needed even when sensors come from --sensor: the scene and speed of the simulation are taken
    // from this target further down.
    SensorTarget target;
    if (auto f = parse_target(o, target, false)) {
        return *f;
    }
    // A scene on its own chooses one simulated sensor, but beside --sensor it is only a setting
    // for the simulated ones listed there. Without the specs.empty() part, that combination would
    // be refused as a mix just below.
    const bool named_by_bus_options =
        !o.bus.empty() || !o.spi.empty() || o.simulate || (!o.sim_scene.empty() && specs.empty());
    if (named_by_bus_options && !specs.empty()) {
        return Failure{kUsage, "give the sensors either with --sensor or with --bus, --spi or --simulate"};
    }
    if (named_by_bus_options) {
        service::SensorSpec spec;
        spec.name = "default";
        spec.target = target;
        specs.push_back(spec);
    }
    if (specs.empty()) {
        return Failure{kUsage, "choose sensors with --sensor NAME=i2c:BUS[:ADDRESS], or --bus, --spi or --simulate"};
    }
    // Counts simulated sensors only, so they are numbered without gaps: for sim, i2c, sim the
    // variants are 0 and 1. Real sensors are left untouched by this loop.
    unsigned simulated = 0;
    for (service::SensorSpec &spec : specs) {
        if (spec.target.kind == SensorTarget::Kind::Simulated) {
            spec.target.sim_outage = outage.value();
            // --simulate-scene plays in every simulated sensor, each its own room.
            spec.target.sim_scene = target.sim_scene;
            spec.target.sim_speed = target.sim_speed;
            spec.target.sim_variant = simulated++;
        }
    }
    return specs;
}

// Prometheus remote-write, for a board that no Prometheus can reach.
void add_remote_write_options(CLI::App &serve, ServeOptions &so) {
    const char *group = "Publishing";
    serve
        .add_option("--remote-write", so.remote_write,
                    "push the series of /metrics to a Prometheus remote-write receiver, its URL "
                    "http[s]://HOST[:PORT]/PATH (Prometheus: /api/v1/write)")
        ->group(group);
    serve.add_option("--remote-write-ca", so.remote_write_ca, "CA certificate to check an https:// receiver by")
        ->group(group);
    serve.add_option("--remote-write-user", so.remote_write_user, "user for the receiver's basic auth")->group(group);
    serve
        .add_option("--remote-write-password-file", so.remote_write_password_file,
                    "file whose first line is that user's password")
        ->group(group);
    serve
        .add_option("--remote-write-token-file", so.remote_write_token_file,
                    "file whose first line is a bearer token for the receiver")
        ->group(group);
    serve
        .add_option("--remote-write-instance", so.remote_write_instance,
                    "the instance label of every series (default this machine's name)")
        ->group(group);
    serve.add_option("--remote-write-job", so.remote_write_job, "the job label of every series (default bme680)")
        ->group(group);
}

}  // namespace

// Options are bound to the fields of o and so by reference and written when the command line is
// parsed, so both must outlive the parse. The returned command belongs to app. Ranges and
// combinations are not checked here but in configure(), which runs after parsing.
CLI::App *add_serve_command(CLI::App &app, Options &o, ServeOptions &so) {
    CLI::App *serve = app.add_subcommand("serve", "sample sensors and serve metrics, a JSON API and a live page");
    // The configuration file belongs to the tool, so that its [serve] table
    // names the command; `serve --config FILE` reaches it by falling through.
    app.set_config("--config", "", "TOML file: a [serve] table with any option of serve, without its dashes");
    // A misspelt key in the file ends the tool with an error; otherwise it would be dropped and
    // the setting would quietly stay at its default.
    app.allow_config_extras(CLI::config_extras_mode::error);
    // Lets serve hand an option it does not know to the parent command, which is where --config is
    // defined.
    serve->fallthrough();
    serve->footer(
        "--config FILE: a TOML file whose [serve] table holds any of these options without their dashes\n"
        "(the packaged service reads /etc/bme680/serve.toml).");
    add_bus_options(*serve, o);
    serve->add_option("--sensor", so.sensors,
                      "a sensor, NAME=i2c:BUS[:ADDRESS], NAME=spi:PATH or NAME=sim; repeatable (instead of --bus, "
                      "--spi or --simulate, which name one sensor called default)");
    add_measurement_options(*serve, o);
    // expected(0, 1) allows the option with or without a value. The text in default_str is the
    // same path that prepare() compares with later to decide whether to make the folder, so the
    // two must stay in step.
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
    // An empty group name hides an option from the help; this one and the next two are hidden but
    // work as usual.
    serve->add_option("--sim-outage", so.sim_outage)->group("");
    serve->add_flag("--check-config", so.check_config)->group("");
    serve->add_option("--check-running-port", so.check_running_port)->group("");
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
    add_remote_write_options(*serve, so);
    return serve;
}

namespace {

// What every sensor shares: the measurement, the period, the gas rate, the
// air-quality state.
std::optional<Failure> configure_sampling(const Options &o, const ServeOptions &so, service::SamplingPlan &plan) {
    // Has to come first: it sets plan.settings.gas, which the --state check and the air-quality
    // window below depend on.
    if (auto f = parse_measurement(o, plan.settings, plan.corrections)) {
        return f;
    }
    Clock::duration period{};
    if (auto f = parse_seconds("--interval", so.interval, Limits{0.1, 86400, "s"}, period)) {
        return f;
    }
    // Whole milliseconds: an interval of 0.1 s becomes 100, and anything finer is cut off.
    plan.period = std::chrono::duration_cast<milliseconds>(period);
    const auto gas_every = parse_integer("--gas-every", so.gas_every, kGasEveryLimits);
    if (!gas_every) {
        return gas_every.error();
    }
    plan.gas_every = static_cast<unsigned>(gas_every.value());
    // An empty path means no state is kept, and then --no-gas is fine.
    if (!o.state.empty() && !plan.settings.gas) {
        return Failure{kUsage, "--state keeps the air-quality baseline, which needs the gas reading: drop --no-gas"};
    }
    plan.state_path = o.state;
    plan.estimates = !o.no_estimates;
    return parse_aq_window(o, plan.settings.gas, plan.aq_window_s);
}

// Files a sensor keeps: one each when there are several.
std::optional<Failure> check_files(const Options &o, const ServeOptions &so, std::size_t sensors) {
    // A single sensor may use a plain path; the placeholder is needed only when several would
    // otherwise write to the same file.
    if (sensors < 2) {
        return std::nullopt;
    }
    for (const auto &[option, path, example] :
         {std::tuple{"--history", &so.history, "history"}, std::tuple{"--state", &o.state, "state"}}) {
        // path is a pointer to the option's string. An empty one means the file is not kept, so
        // there is nothing to share.
        if (!path->empty() && path->find("{sensor}") == std::string::npos) {
            return Failure{kUsage, std::string{option} + ": '" + *path +
                                       "' names one file for several sensors; put {sensor} in it, for example "
                                       "/var/lib/bme680/{sensor}." +
                                       example};
        }
    }
    return std::nullopt;
}

// Where HTTP listens, and how (TLS, passwords).
std::optional<Failure> configure_http(const ServeOptions &so, serve::Config &c) {
    // The text as typed is kept beside the parsed address.
    c.listen_text = so.listen;
    auto listen = parse_listen(so.listen);
    if (!listen) {
        return listen.failure();
    }
    c.listen = std::move(listen.value());
    // Without this option c.web keeps its defaults. A file that cannot be used is a failure here,
    // so the service does not start with a web configuration other than the one asked for.
    if (!so.web_config.empty()) {
        auto web = http::read_web_config(so.web_config);
        if (!web) {
            return web.failure();
        }
        c.web = std::move(web.value());
    }
    return std::nullopt;
}

// Before the start, not at a reload's check: the warning for every
// interface, and the default folders made.
std::optional<Failure> prepare(const Options &o, const ServeOptions &so, bool every_interface) {
    if (every_interface) {
        warn("--listen " + so.listen +
             " opens every interface: anyone who can reach this machine reads the sensors; 127.0.0.1:PORT keeps "
             "them to this machine");
    }
    // Folders are made for the default paths only: a path that differs is replaced by an empty
    // string and passed over, so a mistyped location does not create directories.
    for (const std::string &path : {o.state == default_state_path(true) ? o.state : std::string{},
                                    so.history == default_history_path() ? so.history : std::string{}}) {
        if (!path.empty()) {
            if (auto f = make_state_folder(path)) {
                return f;
            }
        }
    }
    return std::nullopt;
}

// Reads the sensors, plan, listening address and TLS setting out of c, so it may be called only
// after configure() has filled them.
outlets::MqttOptions mqtt_options(const ServeOptions &so, const serve::Config &c, const std::string &host,
                                  bool every_interface) {
    outlets::MqttOptions mo;
    mo.url = so.mqtt;
    mo.ca_file = so.mqtt_ca;
    mo.user = so.mqtt_user;
    mo.password_file = so.mqtt_password_file;
    mo.prefix = so.mqtt_prefix;
    mo.ha_discovery = so.ha_discovery;
    mo.ha_prefix = so.ha_prefix;
    mo.node = so.mqtt_node.empty() ? default_node(host, so.listen) : so.mqtt_node;
    for (const service::SensorSpec &s : c.sensors) {
        mo.sensors.push_back(s.name);
    }
    // The period is stored in milliseconds and handed over in seconds: 10000 becomes 10.0.
    mo.interval_s = std::chrono::duration<double>(c.plan.period).count();
    mo.version = BME680_VERSION;
    mo.gas = c.plan.settings.gas;
    // The live page, where Home Assistant can reach it: not on loopback
    // (on every interface: by this machine's name).
    const std::string &listen_host = c.listen.host;
    // rfind with position 0 tests the start of the string only, so the whole 127 block counts as
    // loopback, while an address with "127." further in does not.
    const bool loopback = listen_host.rfind("127.", 0) == 0 || listen_host == "::1" || listen_host == "localhost";
    // With port 0 the system picks the port later, so no address can be given yet and page_url
    // stays at its default.
    if (c.listen.port != 0 && !loopback) {
        // An unspecified address is nothing a browser could open, so the machine's name replaces
        // it. A colon marks an IPv6 address, which needs brackets in a URL to keep it apart from
        // the port.
        const std::string page_host = every_interface                              ? host
                                      : listen_host.find(':') != std::string::npos ? "[" + listen_host + "]"
                                                                                   : listen_host;
        mo.page_url =
            std::string{c.web.tls ? "https://" : "http://"} + page_host + ":" + std::to_string(c.listen.port) + "/";
    }
    return mo;
}

outlets::InfluxOptions influx_options(const ServeOptions &so, const std::string &host) {
    outlets::InfluxOptions io;
    io.url = so.influx;
    io.database = so.influx_db;
    io.org = so.influx_org;
    io.bucket = so.influx_bucket;
    io.token_file = so.influx_token_file;
    io.ca_file = so.influx_ca;
    io.user = so.influx_user;
    io.password_file = so.influx_password_file;
    // Absent and empty differ here: without the option the tag is the machine's name, while an
    // empty value given on purpose is kept and means no tag.
    io.host_tag = so.influx_host_tag.value_or(host);
    return io;
}

// Needs the period from the sampling plan, so it too runs after configure_sampling(). The snapshot
// interval is the longer of the period and one second: a period of 100 ms gives 1000 ms, one of 10
// s gives 10000 ms.
outlets::RemoteWriteOptions remote_write_options(const ServeOptions &so, const serve::Config &c,
                                                 const std::string &host) {
    outlets::RemoteWriteOptions ro;
    ro.url = so.remote_write;
    ro.ca_file = so.remote_write_ca;
    ro.user = so.remote_write_user;
    ro.password_file = so.remote_write_password_file;
    ro.token_file = so.remote_write_token_file;
    // Unlike the InfluxDB host tag, an empty value falls back to the machine's name, so this label
    // is not left blank by choice.
    ro.instance = so.remote_write_instance.empty() ? host : so.remote_write_instance;
    ro.job = so.remote_write_job;
    // What no sample carries, once a sampling period (at most once a second).
    ro.snapshot_every =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(c.plan.period), std::chrono::milliseconds(1000));
    return ro;
}

// The configuration, checked whole before anything starts: every mistake
// ends the tool with its reason, and a reload's check (--check-config) ends
// here.
std::optional<Failure> configure(const Options &o, const ServeOptions &so, serve::Config &c) {
    // First because later steps need the list: check_files() its size, check_names() and
    // mqtt_options() its names. On any failure c is left partly filled, and the caller must not
    // use it.
    auto sensors = sensor_specs(o, so);
    if (!sensors) {
        return sensors.failure();
    }
    c.sensors = std::move(sensors.value());
    if (auto f = configure_sampling(o, so, c.plan)) {
        return f;
    }
    if (auto f = check_files(o, so, c.sensors.size())) {
        return f;
    }
    // Runs whether or not a broker is given, so a clash of names shows before MQTT is switched on.
    if (auto f = check_names(c.sensors, so)) {
        return f;
    }
    if (auto f = configure_http(so, c)) {
        return f;
    }
    c.history = so.history;
    // Worked out once the address is parsed, and used twice: for the warning in prepare() and for
    // the page address in mqtt_options().
    const bool every_interface = opens_every_interface(c.listen.host);
    // A reload's check reads everything but makes nothing and says nothing.
    if (!so.check_config) {
        if (auto f = prepare(o, so, every_interface)) {
            return f;
        }
    }
    // Zeroed, and one byte is held back from the call: gethostname need not terminate a name it
    // cuts short, and the last byte then still ends the string. If the call fails without writing,
    // the name is empty and default_node() uses its own.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // The address option switches an outlet on. Without it the outlet stays unset in c, and its
    // other options have no effect on the configuration.
    if (!so.mqtt.empty()) {
        c.mqtt = mqtt_options(so, c, host, every_interface);
    }
    if (!so.remote_write.empty()) {
        c.remote_write = remote_write_options(so, c, host);
    }
    if (!so.influx.empty()) {
        c.influx = influx_options(so, host);
    }
    return std::nullopt;
}

}  // namespace

// Returns the exit code of the process: finish() supplies it for a failure, kOk stands for
// success. The configuration is local, so nothing half-built outlives a failed check.
int run_serve(const Options &o, const ServeOptions &so, char **argv) {
    serve::Config config;
    if (auto f = configure(o, so, config)) {
        return finish(*f);
    }
    // Tested after configure(), so a check applies the same rules to the options as a real start,
    // and returns before anything is run.
    if (so.check_config) {
        // A reload's check: everything above holds, and what start would load loads.
        if (auto f = serve::check_config(config, so.check_running_port)) {
            return finish(*f);
        }
        return kOk;
    }
    // The configuration is moved, so it must not be used after this call.
    if (auto f = serve::run(std::move(config), argv)) {
        return finish(*f);
    }
    return kOk;
}

}  // namespace bme680::tool
