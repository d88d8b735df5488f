// Publishing to an MQTT broker (libmosquitto): a retained availability
// topic with a last will, one state message per sample, and Home Assistant
// discovery. Samples wait in a bounded queue while the broker is away and
// go out in order, one in flight at a time, when it is back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bme680/station/drop_oldest_queue.hpp"
#include "bme680/station/failure.hpp"
#include "bme680/station/sample.hpp"
#include "outlets/outlet.hpp"

struct mosquitto;
struct mosquitto_message;

namespace bme680::outlets {

struct MqttOptions {
    std::string url;  // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
    std::string ca_file;
    std::string user;
    std::string password_file;
    std::string prefix = "bme680";
    bool ha_discovery = false;
    std::string ha_prefix = "homeassistant";
    std::string node;  // this host, in topics and ids
    std::vector<std::string> sensors;
    double interval_s = 10;
    std::string version;
    std::size_t queue_max = 1000;
    bool gas = true;       // false (--no-gas): no gas and air-quality entities
    std::string page_url;  // the live page, when others can reach it: the devices' configuration_url
};

// The parts of an mqtt:// or mqtts:// URL.
struct BrokerAddress {
    bool tls = false;
    std::string host;
    int port = 1883;
};
std::optional<station::Failure> parse_broker_url(const std::string &url, BrokerAddress &out);

// A host name as MQTT topics and Home Assistant ids take it: lower case,
// letters, digits, - and _ only.
std::string topic_part(const std::string &text);

// The JSON of a sample as `read --format json` writes it: every key, null
// where absent.
std::string state_json(const station::Sample &s);

class MqttPublisher final : public Outlet {
public:
    explicit MqttPublisher(MqttOptions options);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher &) = delete;
    MqttPublisher &operator=(const MqttPublisher &) = delete;

    // Connects and waits up to `timeout` for the broker's answer. A refused
    // login fails (exit 77 at start); a broker that does not answer does
    // not: it is retried with capped back-off while the service runs.
    std::optional<station::Failure> start(std::chrono::milliseconds timeout);
    // Queues one sample's state message; the oldest is dropped when full.
    void take(const std::string &sensor, const station::Sample &s) override;
    void write_metrics(MetricsWriter &w) const override;
    // Publishes "offline" (retained) and disconnects: the broker's answer
    // to the disconnect bounds it.
    void stop(std::chrono::milliseconds deadline) override;

    [[nodiscard]] bool connected() const { return connected_; }
    [[nodiscard]] uint64_t dropped() const;
    [[nodiscard]] uint64_t published() const { return published_; }
    [[nodiscard]] std::size_t queued() const;

    [[nodiscard]] std::string availability_topic() const;
    [[nodiscard]] std::string state_topic(const std::string &sensor) const;

private:
    struct Message {
        std::string topic;
        std::string payload;
        bool retain = false;
    };

    static void on_connect(mosquitto *m, void *self, int rc);
    static void on_disconnect(mosquitto *m, void *self, int rc);
    static void on_publish(mosquitto *m, void *self, int mid);
    static void on_message(mosquitto *m, void *self, const mosquitto_message *msg);

    void announce();          // availability and discovery, on every connection
    void send_next_locked();  // the queue's front, when nothing is in flight
    void discovery_configs(std::vector<Message> &out) const;

    MqttOptions options_;
    BrokerAddress broker_;
    mosquitto *m_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::optional<int> first_answer_;  // CONNACK code of the first attempt
    bool answered_by_broker_ = false;  // it refused the login: the network thread can be joined
    station::DropOldestQueue<Message> queue_{options_.queue_max};  // its front on its way while inflight_mid_ >= 0
    int inflight_mid_ = -1;
    std::set<std::string> configured_sensors_;
    std::atomic<bool> connected_{false};
    std::atomic<uint64_t> published_{0};
};

}  // namespace bme680::outlets
