/*
 * Sends sensor samples to an MQTT broker and tells Home Assistant which entities they feed. The
 * sampling thread queues a message with take(); the network thread, in run(), drives libmosquitto,
 * whose callbacks announce the node on a connection and pop the front of the queue once the broker
 * acknowledges it. Both threads send through send_next_locked(), and mutex_ guards the queue, the
 * id in flight and the stop flags they share. start() has to succeed before anything goes out, and
 * stop() joins the thread before it frees the client and saves what is left.
 */
#include "outlets/mqtt.hpp"

#include <mosquitto.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bme680/station/address.hpp"
#include "bme680/station/backoff.hpp"
#include "bme680/station/fields.hpp"
#include "bme680/station/numbers.hpp"
#include "bme680/station/secret_file.hpp"
#include "outlets/formats.hpp"
#include "outlets/mosquitto_library.hpp"

namespace bme680::outlets {
namespace {

using nlohmann::json;
using station::Failure;

// At least once: the broker acknowledges each publish, and on_publish() needs that acknowledgement
// to take a sample off the queue.
constexpr int kQos = 1;
constexpr int kKeepAliveS = 30;

// One Home Assistant entity, flattened so that discovery_configs() can treat the table's fields
// and the added status alike. The strings are borrowed, not copied, so they must live as long as
// the list, which lasts until the program ends.
struct Quantity {
    const char *key;
    const char *name;
    const char *device_class;  // nullptr: none
    const char *unit;          // nullptr: none
    int display_decimals;      // -1: none (not a number)
    bool from_gas;             // absent without the gas reading
    bool diagnostic = false;   // about the sensor, not the air
};

// The entities: the field table's that have one, then the status, one of a
// few words (Home Assistant's enumeration sensors have no unit and no state
// class, and list their values).
const std::vector<Quantity> &quantities() {
    // Built on the first call and shared by later ones; the language guarantees a single
    // initialisation even when two threads arrive together.
    static const std::vector<Quantity> all = [] {
        std::vector<Quantity> out;
        for (const station::Field &f : station::kFields) {
            const station::HomeAssistantEntity &e = f.home_assistant;
            if (e.name != nullptr) {
                out.push_back({f.key, e.name, e.device_class, e.unit, e.display_decimals, f.from_gas(), e.diagnostic});
            }
        }
        // from_gas is true because the status has no value without the gas reading, so --no-gas
        // leaves it out too; -1 keeps a display precision off a value that is a word.
        out.push_back({station::kStatusKey, "Air quality status", "enum", nullptr, -1, true});
        return out;
    }();
    return all;
}

}  // namespace

station::Result<BrokerAddress> parse_broker_url(const std::string &url) {
    static constexpr station::AddressForm kForm{"--mqtt", "mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"};
    auto parsed = station::parse_url(kForm, url, {{"mqtt", 1883}, {"mqtts", 8883}});
    if (!parsed) {
        return parsed.failure();
    }
    BrokerAddress out;
    // scheme is the position in the list given to parse_url, so 1 is mqtts. The order of that list
    // and this test must change together.
    out.tls = parsed.value().scheme == 1;
    out.host = std::move(parsed.value().host);
    out.port = parsed.value().port;
    return out;
}

// Works byte by byte and gives a single topic level: "Living Room" becomes "living_room", and a
// slash, plus or hash, which mean something to MQTT, becomes an underscore. A letter of two UTF-8
// bytes gives two underscores.
std::string topic_part(const std::string &text) {
    std::string out;
    for (const char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += c;
        } else if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += '_';
        }
    }
    // An empty name would leave an empty topic level, so it gets a placeholder.
    return out.empty() ? "_" : out;
}

std::string state_json(const station::Sample &s) {
    // Every key, null where absent: Home Assistant shows an explicit null as
    // unknown but keeps the last value for a key left out.
    return sample_json(s).dump();
}

// Works out the discovery topics once, from the options alone and before there is a client.
// on_message() and clear_retained_before() compare against this set, so it has to come from the
// same discovery_configs() that announce() publishes from.
MqttPublisher::MqttPublisher(MqttOptions options) : options_(std::move(options)) {
    if (options_.ha_discovery) {
        std::vector<Message> configs;
        discovery_configs(configs);
        for (const Message &c : configs) {
            announced_configs_.insert(c.topic);
        }
    }
}

// A deadline of 0 still gives the goodbye the minimum wait that stop() enforces. After an earlier
// stop() this does nothing, since m_ is null by then.
MqttPublisher::~MqttPublisher() {
    stop(std::chrono::milliseconds(0));
}

// With the default prefix and a node "attic" this is bme680/attic/availability. The will, the
// goodbye, the announcement and the discovery configs all take the topic from here, so they agree.
std::string MqttPublisher::availability_topic() const {
    return options_.prefix + "/" + options_.node + "/availability";
}

// Only the sensor goes through topic_part(); prefix and node are used as given. Node "attic" and
// sensor "Living Room" give bme680/attic/living_room/state.
std::string MqttPublisher::state_topic(const std::string &sensor) const {
    return options_.prefix + "/" + options_.node + "/" + topic_part(sensor) + "/state";
}

// Goes from what can fail on bad options to what needs the library, and starts the thread last, so
// that run() finds the broker address, the restored queue and the callbacks in place.
std::optional<Failure> MqttPublisher::start() {
    auto broker = parse_broker_url(options_.url);
    if (!broker) {
        return broker.failure();
    }
    broker_ = std::move(broker.value());
    std::string password;
    if (!options_.password_file.empty()) {
        auto read = station::read_secret_file("--mqtt-password-file", options_.password_file);
        if (!read) {
            return read.failure();
        }
        password = std::move(read.value());
    }
    if (!options_.queue_file.empty()) {
        // Sent first: they were taken before anything this run takes.
        if (auto f = service::restore_queue(options_.queue_file, "the MQTT queue", "MQTT", "state messages", saved_,
                                            [this](const std::string &item) {
                                                // A saved item is the topic, a NUL and the payload,
                                                // as stop() writes it. The first NUL is the cut,
                                                // since a topic cannot hold one; an item without any
                                                // is reported as unreadable by returning false.
                                                const auto cut = item.find('\0');
                                                if (cut == std::string::npos) {
                                                    return false;
                                                }
                                                queue_.push(Message{item.substr(0, cut), item.substr(cut + 1), false});
                                                return true;
                                            })) {
            return f;
        }
    }
    if (!options_.retained_file.empty()) {
        // A file that does not exist, as on a first run, simply reads as no lines and leaves the
        // set empty.
        std::ifstream in(options_.retained_file);
        for (std::string topic; std::getline(in, topic);) {
            if (!topic.empty()) {
                retained_before_.insert(topic);
            }
        }
    }
    if (auto wrong = load_mosquitto()) {
        return Failure{wrong->code, "MQTT: " + wrong->message};
    }
    libmosquitto().lib_init();
    const std::string client_id = "bme680-" + options_.node;
    // true asks for a clean session: the broker forgets the subscriptions when the connection
    // ends, which is why on_connect() subscribes every time. this comes back to the callbacks as
    // their self argument.
    m_ = libmosquitto().create(client_id.c_str(), true, this);
    if (m_ == nullptr) {
        return Failure{station::kIoError, "MQTT: cannot make a client"};
    }
    libmosquitto().threaded_set(m_, true);  // published to from the sampling thread
    // Without a user the password is not handed over at all; with a user and an empty password,
    // the null pointer logs in by name alone.
    if (!options_.user.empty() &&
        libmosquitto().username_pw_set(m_, options_.user.c_str(), password.empty() ? nullptr : password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        return Failure{station::kUsage, "MQTT: the user name or password is not valid UTF-8"};
    }
    if (broker_.tls) {
        // tls_set needs a CA file or a CA directory: the configured file wins, and without one the
        // system's certificate directory is used.
        const char *ca = options_.ca_file.empty() ? nullptr : options_.ca_file.c_str();
        const char *ca_dir = ca == nullptr ? "/etc/ssl/certs" : nullptr;
        if (const int rc = libmosquitto().tls_set(m_, ca, ca_dir, nullptr, nullptr, nullptr); rc != MOSQ_ERR_SUCCESS) {
            return Failure{station::kUsage,
                           "MQTT TLS with CA " + options_.ca_file + ": " + libmosquitto().strerror(rc)};
        }
    }
    // The will has to be set before the connection is made, because it travels in the CONNECT
    // message. The broker publishes it when the connection is lost without a goodbye, and
    // retained, so that later subscribers see it as well.
    const std::string offline = "offline";
    libmosquitto().will_set(m_, availability_topic().c_str(), static_cast<int>(offline.size()), offline.data(), kQos,
                            true);
    libmosquitto().connect_callback_set(m_, on_connect);
    libmosquitto().disconnect_callback_set(m_, on_disconnect);
    libmosquitto().publish_callback_set(m_, on_publish);
    libmosquitto().message_callback_set(m_, on_message);
    thread_ = std::thread([this] { run(); });
    return std::nullopt;
}

std::optional<Failure> MqttPublisher::check_login(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Two things end the wait early: a CONNACK, recorded by on_connect(), or a first attempt that
    // ended without one, marked by run(). The predicate also covers an outcome that came before
    // this call.
    answered_.wait_for(lock, timeout, [this] { return first_answer_.has_value() || attempted_; });
    // In MQTT 3.1.1 these CONNACK codes mean a bad user name or password and a client that is not
    // authorized. Other refusals may pass with time, so they are left to the retries, and
    // on_connect() has logged them.
    if (first_answer_ && (*first_answer_ == 4 || *first_answer_ == 5)) {
        answered_by_broker_ = true;
        return Failure{station::kPermission, "the MQTT broker at " + options_.url + " refused the login of '" +
                                                 options_.user + "': " + libmosquitto().connack_string(*first_answer_)};
    }
    if (!first_answer_) {
        station::log(station::Priority::Warning, "MQTT broker " + options_.url + " does not answer yet; trying on");
    }
    return std::nullopt;
}

// Connects, runs the connection until it ends, waits the back-off, and
// again, until the stop; at the stop, says goodbye on a connection that is
// up, within the stop's deadline.
void MqttPublisher::run() {
    using steady = std::chrono::steady_clock;
    station::Backoff backoff{kRetryFirst, kRetryMax, kRetryJitter};
    bool first = true;
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (stop_) {
                return;
            }
        }
        // The first call hands over host, port and keep-alive, which the library remembers; the
        // later ones reuse them.
        const int rc = first ? libmosquitto().connect_async(m_, broker_.host.c_str(), broker_.port, kKeepAliveS)
                             : libmosquitto().reconnect_async(m_);
        first = false;
        bool goodbye = false;
        if (rc == MOSQ_ERR_SUCCESS) {
            for (;;) {
                // Waits at most 100 ms for network traffic, so a stop is noticed about that soon.
                // It runs without mutex_, because the callbacks it calls lock that mutex
                // themselves.
                if (libmosquitto().loop(m_, 100, 1) != MOSQ_ERR_SUCCESS) {
                    break;
                }
                std::unique_lock lock(mutex_);
                if (stop_ && !goodbye) {
                    // Set once, so that the goodbye goes out a single time. Later rounds keep
                    // calling loop() to flush it, until the connection closes or stop_by_ has
                    // passed.
                    goodbye = true;
                    lock.unlock();
                    if (!connected_) {
                        break;
                    }
                    // A proper disconnect makes the broker discard the will, so "offline" has to
                    // be published by hand, and before the disconnect.
                    const std::string offline = "offline";
                    libmosquitto().publish(m_, nullptr, availability_topic().c_str(), static_cast<int>(offline.size()),
                                           offline.data(), kQos, true);
                    libmosquitto().disconnect(m_);
                } else if (stop_ && steady::now() >= stop_by_) {
                    break;
                }
            }
        }
        // Also covers the ways out of the loop on which on_disconnect() was not called, so that
        // take() does not try to send between connections.
        connected_ = false;
        std::unique_lock lock(mutex_);
        // Wakes check_login() when the first attempt ended without an answer, for instance because
        // nothing listens at the address.
        if (!attempted_) {
            attempted_ = true;
            answered_.notify_all();
        }
        if (stop_) {
            return;
        }
        // A connection that held starts the back-off afresh; one refused or
        // dropped at once does not.
        if (connected_since_ != steady::time_point{} && steady::now() - connected_since_ >= kStable) {
            backoff.reset();
        }
        // The zero time means that no connection was accepted in this round. Without the clearing,
        // a later failed attempt would count the old connection as one that held and reset the
        // back-off.
        connected_since_ = {};
        // Releases mutex_ while waiting, and returns at once when stop_ is set, so a stop need not
        // sit out a wait that may last a minute.
        wake_.wait_for(lock, backoff.next(), [this] { return stop_; });
    }
}

void MqttPublisher::stop(std::chrono::milliseconds deadline) {
    // Null means never started or already stopped, which makes a second call, such as the
    // destructor's, harmless.
    if (m_ == nullptr) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
        // Set in the same locked section as stop_, so run() cannot see the flag with an old
        // deadline. stop(0) gives 300 ms, stop(2000) gives 2 s.
        stop_by_ = std::chrono::steady_clock::now() + std::max(deadline, std::chrono::milliseconds(300));
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        // The join must come before destroy: until run() has returned, its loop() and the
        // callbacks use m_.
        thread_.join();
    }
    libmosquitto().destroy(m_);
    m_ = nullptr;
    libmosquitto().lib_cleanup();
    // What the broker has not acknowledged, the message in flight included
    // (sent again, the broker may see it twice: at least once).
    if (saved_.is_open()) {
        std::vector<std::string> items;
        {
            const std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < queue_.size(); ++i) {
                // The NUL between the two parts is what start() cuts at. The retain flag is not
                // saved, because queued state messages are never retained.
                items.push_back(queue_[i].topic + '\0' + queue_[i].payload);
            }
        }
        service::save_queue(saved_, items, "MQTT", "state messages");
    }
}

uint64_t MqttPublisher::dropped() const {
    const std::lock_guard lock(mutex_);
    return queue_.dropped();
}

std::size_t MqttPublisher::queued() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

// Must not be called with mutex_ held, since queued() and dropped() lock it, one after the other.
// The figures can therefore come from slightly different moments.
void MqttPublisher::write_metrics(MetricsWriter &w) const {
    const auto add = [&w](const char *name, const char *type, const char *help, double v) {
        w.family(name, type, help);
        w.value("", v);
    };
    add("bme680_mqtt_connected", "gauge", "1 while the MQTT broker is connected.", connected() ? 1 : 0);
    add("bme680_mqtt_queue_messages", "gauge", "State messages waiting for the broker.", static_cast<double>(queued()));
    add("bme680_mqtt_published_total", "counter", "State messages the broker acknowledged.",
        static_cast<double>(published()));
    add("bme680_mqtt_dropped_total", "counter", "State messages dropped from a full queue, oldest first.",
        static_cast<double>(dropped()));
}

void MqttPublisher::take(const std::string &sensor, const station::Sample &s) {
    // One lock covers both steps, so messages keep the order in which they were queued. While the
    // broker is away the second step does nothing and the sample waits for on_connect().
    const std::lock_guard lock(mutex_);
    queue_.push(Message{state_topic(sensor), state_json(s), false});
    send_next_locked();
}

// The caller holds mutex_. Called after a sample is queued, after an acknowledgement and after a
// connection; together these keep the queue moving with one message out at a time.
void MqttPublisher::send_next_locked() {
    if (!connected_ || inflight_mid_ >= 0 || queue_.empty() || m_ == nullptr) {
        return;
    }
    const Message &msg = queue_.front();
    int mid = 0;
    // If the library refuses the message, it stays at the front with nothing marked in flight, and
    // the next sample or connection tries it again.
    if (libmosquitto().publish(m_, &mid, msg.topic.c_str(), static_cast<int>(msg.payload.size()), msg.payload.data(),
                               kQos, msg.retain) == MOSQ_ERR_SUCCESS) {
        inflight_mid_ = mid;
        // Tells the queue that its front is on its way. on_publish() pops by position, so the
        // front must still be this message when the acknowledgement comes, even if the queue has
        // filled up meanwhile.
        queue_.hold(1);
    }
}

void MqttPublisher::discovery_configs(std::vector<Message> &out) const {
    // Home Assistant shows an entity as unavailable after this many seconds without a state: three
    // intervals, but at least 30. An interval of 5 s gives 30, and one of 12.5 s gives 37.5,
    // rounded up to 38.
    const auto expire = static_cast<int>(std::ceil(std::max(options_.interval_s * 3, 30.0)));
    for (const std::string &sensor : options_.sensors) {
        const std::string id = topic_part(sensor);
        // The identifiers are the same in all configs of a sensor, which is how Home Assistant
        // groups its entities under one device.
        json device = {{"identifiers", json::array({"bme680_" + options_.node + "_" + id})},
                       {"name", "BME680 " + sensor + " (" + options_.node + ")"},
                       {"model", "BME680"},
                       {"sw_version", options_.version}};
        if (!options_.page_url.empty()) {
            device["configuration_url"] = options_.page_url;
        }
        for (const Quantity &q : quantities()) {
            if (q.from_gas && !options_.gas) {
                continue;  // no entity that would never have a value
            }
            // The entities of a sensor share one state topic, and value_template picks the key out
            // of its JSON. unique_id is built from node, sensor and key, so changing any of them
            // makes a new entity.
            json config = {
                {"name", q.name},
                {"unique_id", "bme680_" + options_.node + "_" + id + "_" + q.key},
                {"state_topic", state_topic(sensor)},
                {"value_template", std::string{"{{ value_json."} + q.key + " }}"},
                {"availability_topic", availability_topic()},
                {"payload_available", "online"},
                {"payload_not_available", "offline"},
                {"expire_after", expire},
                {"device", device},
                {"origin", {{"name", "bme680"}, {"sw_version", options_.version}}},
            };
            if (q.diagnostic) {
                config["entity_category"] = "diagnostic";
            }
            if (q.display_decimals >= 0) {
                config["suggested_display_precision"] = q.display_decimals;
            }
            if (q.device_class != nullptr) {
                config["device_class"] = q.device_class;
            }
            if (q.unit != nullptr) {
                config["unit_of_measurement"] = q.unit;
            }
            // A string_view must not be built from a null pointer, hence the fallback for a
            // quantity without a device class.
            if (std::string_view{q.device_class != nullptr ? q.device_class : ""} == "enum") {
                config["options"] = json::array();
                for (const auto status : air_quality::kStatuses) {
                    config["options"].push_back(air_quality::status_name(status));
                }
            } else {
                config["state_class"] = "measurement";
            }
            // Retained, so that a Home Assistant started later still finds it. Sensor and key
            // share one topic level, which the + in the subscription of on_connect() relies on.
            out.push_back(
                Message{options_.ha_prefix + "/sensor/bme680_" + options_.node + "/" + id + "_" + q.key + "/config",
                        config.dump(), true});
        }
    }
}

std::vector<MqttPublisher::Message> MqttPublisher::announcement() const {
    // Availability comes first: it replaces the retained "offline" that the last goodbye or will
    // may have left.
    std::vector<Message> messages{Message{availability_topic(), "online", true}};
    if (options_.ha_discovery) {
        discovery_configs(messages);
    }
    return messages;
}

std::vector<MqttPublisher::Message> MqttPublisher::queued_messages() const {
    const std::lock_guard lock(mutex_);
    std::vector<Message> out;
    for (std::size_t i = 0; i < queue_.size(); ++i) {
        out.push_back(queue_[i]);
    }
    return out;
}

// Runs on the network thread, from on_connect() and on_message(). The message ids are not kept, so
// on_publish() ignores these acknowledgements; a publish that fails is made up for at the next
// connection.
void MqttPublisher::announce() {
    for (const Message &msg : announcement()) {
        libmosquitto().publish(m_, nullptr, msg.topic.c_str(), static_cast<int>(msg.payload.size()), msg.payload.data(),
                               kQos, msg.retain);
    }
}

void MqttPublisher::clear_retained_before() {
    if (options_.retained_file.empty()) {
        return;
    }
    std::set<std::string> now = announced_configs_;
    now.insert(availability_topic());
    // An empty retained message makes the broker delete the one it holds. If the last run listed
    // the configs of sensors a and b and this one has only a, those of b are cleared here. Whole
    // topics are listed, so those of a former node name are found too.
    for (const std::string &topic : retained_before_) {
        if (now.count(topic) == 0) {
            libmosquitto().publish(m_, nullptr, topic.c_str(), 0, nullptr, kQos, true);
        }
    }
    // The file is written once per run. Until that succeeds, retained_before_ keeps the old list,
    // and each new connection clears and tries again.
    if (retained_kept_) {
        return;
    }
    // Kept once the clearing is on its way: a run that stops before it
    // connects leaves the last run's list for the next.
    const std::string part = options_.retained_file + ".part";
    {
        // Written beside the real file and renamed over it, so a crash midway leaves the old list
        // whole. The block closes the file before the rename, and the flush brings write errors
        // out before the check.
        std::ofstream out(part, std::ios::trunc);
        for (const std::string &topic : now) {
            out << topic << '\n';
        }
        out.flush();
        if (!out) {
            station::log(station::Priority::Warning,
                         "MQTT: cannot write " + part + ": " + std::strerror(errno) +
                             "; a later run with another node or sensors cannot clear what this one retains");
            return;
        }
    }
    if (std::rename(part.c_str(), options_.retained_file.c_str()) != 0) {
        station::log(station::Priority::Warning,
                     "MQTT: cannot rename " + part + " to " + options_.retained_file + ": " + std::strerror(errno));
        return;
    }
    retained_kept_ = true;
    retained_before_ = std::move(now);
}

void MqttPublisher::on_connect(mosquitto *m, void *self, int rc) {
    auto *p = static_cast<MqttPublisher *>(self);
    {
        const std::lock_guard lock(p->mutex_);
        // Later answers are not recorded, because check_login() asks about the first one alone.
        if (!p->first_answer_) {
            p->first_answer_ = rc;
            p->answered_.notify_all();
        }
    }
    if (rc != 0) {
        station::log(station::Priority::Error, "MQTT broker " + p->options_.url +
                                                   " refuses the connection: " + libmosquitto().connack_string(rc));
        return;
    }
    station::log(station::Priority::Notice, "MQTT connected to " + p->options_.url);
    // Has to be true before send_next_locked() below, which does nothing while it is false.
    p->connected_ = true;
    {
        const std::lock_guard lock(p->mutex_);
        p->connected_since_ = std::chrono::steady_clock::now();
    }
    p->announce();
    p->clear_retained_before();
    if (p->options_.ha_discovery) {
        // The first topic is where Home Assistant reports its own start. The second brings back
        // the retained configs under this node, which on_message() checks against those of this
        // run.
        const std::string status = p->options_.ha_prefix + "/status";
        const std::string ours = p->options_.ha_prefix + "/sensor/bme680_" + p->options_.node + "/+/config";
        libmosquitto().subscribe(m, nullptr, status.c_str(), kQos);
        libmosquitto().subscribe(m, nullptr, ours.c_str(), kQos);
    }
    const std::lock_guard lock(p->mutex_);
    // The front was never popped, so it is simply published again under a new id. The reset must
    // come before the send, which refuses while an id is set.
    p->inflight_mid_ = -1;  // a message in flight when the broker went away goes again
    p->queue_.hold(0);
    p->send_next_locked();
}

void MqttPublisher::on_disconnect(mosquitto * /*m*/, void *self, int rc) {
    auto *p = static_cast<MqttPublisher *>(self);
    // The id in flight is left alone here; on_connect() resets it when there is a connection to
    // resend on.
    p->connected_ = false;
    if (rc != 0) {
        station::log(station::Priority::Warning, "MQTT connection to " + p->options_.url + " lost; reconnecting");
    }
}

void MqttPublisher::on_publish(mosquitto * /*m*/, void *self, int mid) {
    auto *p = static_cast<MqttPublisher *>(self);
    const std::lock_guard lock(p->mutex_);
    // Announcements, clearings and the goodbye are acknowledged here too; their ids do not match,
    // so they do not pop a sample.
    if (mid == p->inflight_mid_ && !p->queue_.empty()) {
        p->queue_.pop(1);
        p->inflight_mid_ = -1;
        ++p->published_;
        p->send_next_locked();
    }
}

void MqttPublisher::on_message(mosquitto *m, void *self, const mosquitto_message *msg) {
    auto *p = static_cast<MqttPublisher *>(self);
    const std::string topic = msg->topic;
    const std::string payload(static_cast<const char *>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
    if (topic == p->options_.ha_prefix + "/status") {
        if (payload == "online") {  // Home Assistant started again: tell it everything anew
            p->announce();
        }
        return;
    }
    // A retained config of ours that this run does not announce (a sensor
    // no longer configured, entities that --no-gas leaves out, one that
    // an older version had): cleared, so that Home Assistant drops it.
    if (payload.empty()) {
        // The clearing below comes back on our own subscription as an empty message; without this
        // return it would be answered with another clearing, and so on.
        return;
    }
    // Ends in a slash, so that a node "attic" does not match the topics of "attic2".
    const std::string base = p->options_.ha_prefix + "/sensor/bme680_" + p->options_.node + "/";
    if (topic.rfind(base, 0) == 0 && p->announced_configs_.count(topic) == 0) {
        libmosquitto().publish(m, nullptr, topic.c_str(), 0, nullptr, kQos, true);
    }
}

}  // namespace bme680::outlets
