// Publishing to an MQTT broker (libmosquitto): a retained availability
// topic with a last will, one state message per sample, and Home Assistant
// discovery. Samples wait in a bounded queue while the broker is away and
// go out in order, one in flight at a time, when it is back; what is still
// queued at a stop or a reload is saved and sent first at the next start.
// The network runs on a thread of its own, which reconnects with capped
// exponential back-off and jitter: nothing the broker does holds up the
// sampling or the start.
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
#include <thread>
#include <vector>

#include "bme680/station/drop_oldest_queue.hpp"
#include "bme680/station/failure.hpp"
#include "bme680/station/sample.hpp"
#include "outlets/outlet.hpp"
#include "service/saved_queue.hpp"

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
    std::string queue_file;  // where the queue is kept across a stop; empty: not kept
    // Where the topics this run retains (availability, discovery) are kept,
    // so that the next run clears those it no longer publishes, a renamed
    // node's included; empty: not kept.
    std::string retained_file;
    bool gas = true;       // false (--no-gas): no gas and air-quality entities
    std::string page_url;  // the live page, when others can reach it: the devices' configuration_url
};

// The parts of an mqtt:// or mqtts:// URL.
struct BrokerAddress {
    bool tls = false;
    std::string host;
    int port = 1883;
};
station::Result<BrokerAddress> parse_broker_url(const std::string &url);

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

    // Checks the options, takes in the saved queue and starts the network
    // thread, which connects; it does not wait for the broker.
    std::optional<station::Failure> start();
    // Waits up to `timeout` for the first connection's outcome: a refused
    // login fails (exit 77 at start); a broker that is down or does not
    // answer does not: it is retried while the service runs.
    std::optional<station::Failure> check_login(std::chrono::milliseconds timeout);
    // Queues one sample's state message; the oldest is dropped when full.
    void take(const std::string &sensor, const station::Sample &s) override;
    void write_metrics(MetricsWriter &w) const override;
    // Publishes "offline" (retained) and disconnects, within the deadline
    // (at least 300 ms for the broker's answer), then saves what is queued.
    void stop(std::chrono::milliseconds deadline) override;

    // Reconnecting: 1 s doubling to 60 s, each wait spread by a fifth either
    // way; a connection that held kStable starts it afresh.
    static constexpr std::chrono::milliseconds kRetryFirst{1000};
    static constexpr std::chrono::milliseconds kRetryMax{60000};
    static constexpr double kRetryJitter = 0.2;
    static constexpr std::chrono::milliseconds kStable{3000};

    // The messages as they would go out: the state of each sample, the
    // availability and the discovery configs (for tests of what is
    // retained).
    struct Message {
        std::string topic;
        std::string payload;
        bool retain = false;
    };
    [[nodiscard]] std::vector<Message> queued_messages() const;
    [[nodiscard]] std::vector<Message> announcement() const;

    [[nodiscard]] bool connected() const { return connected_; }
    [[nodiscard]] uint64_t dropped() const;
    [[nodiscard]] uint64_t published() const { return published_; }
    [[nodiscard]] std::size_t queued() const;

    [[nodiscard]] std::string availability_topic() const;
    [[nodiscard]] std::string state_topic(const std::string &sensor) const;

private:
    static void on_connect(mosquitto *m, void *self, int rc);
    static void on_disconnect(mosquitto *m, void *self, int rc);
    static void on_publish(mosquitto *m, void *self, int mid);
    static void on_message(mosquitto *m, void *self, const mosquitto_message *msg);

    void run();               // the network thread
    void announce();          // availability and discovery, on every connection
    void send_next_locked();  // the queue's front, when nothing is in flight
    void discovery_configs(std::vector<Message> &out) const;
    void clear_retained_before();  // on a connection: what the last run retained and this one does not

    MqttOptions options_;
    BrokerAddress broker_;
    mosquitto *m_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::optional<int> first_answer_;  // CONNACK code of the first attempt
    bool answered_by_broker_ = false;  // it refused the login: the network thread can be joined
    station::DropOldestQueue<Message> queue_{options_.queue_max};  // its front on its way while inflight_mid_ >= 0
    int inflight_mid_ = -1;
    std::set<std::string> announced_configs_;  // the discovery topics this run publishes
    std::set<std::string> retained_before_;    // what the last run retained, from retained_file
    bool retained_kept_ = false;               // retained_file written for this run
    std::atomic<bool> connected_{false};
    std::atomic<uint64_t> published_{0};
    std::thread thread_;
    bool stop_ = false;       // under mutex_
    bool attempted_ = false;  // the first connection failed or was answered
    std::condition_variable wake_;
    std::chrono::steady_clock::time_point connected_since_{};
    std::chrono::steady_clock::time_point stop_by_{};
    service::SavedQueue saved_;
};

}  // namespace bme680::outlets
