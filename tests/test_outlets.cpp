// The outlets' contracts, as subscribers and the next start see them: what
// MQTT retains, what MQTT and InfluxDB send once a sensor is down, the
// reconnect back-off, and the file a queue outlives a stop in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "bme680/station/backoff.hpp"
#include "outlets/influx_writer.hpp"
#include "outlets/mqtt.hpp"
#include "service/saved_queue.hpp"
#include "service/store.hpp"

namespace bme680 {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::system_clock;

constexpr int64_t kT0 = 1798700000000;  // ms

station::Sample at(int64_t ms, double temperature_c) {
    station::Sample s;
    s.time = Clock::time_point{milliseconds{ms}};
    s.temperature_c = temperature_c;
    s.pressure_hpa = 1000;
    s.humidity_pct = 40;
    return s;
}

outlets::MqttOptions mqtt_options(double interval_s) {
    outlets::MqttOptions o;
    o.url = "mqtt://127.0.0.1:1";
    o.node = "node";
    o.sensors = {"lab"};
    o.ha_discovery = true;
    o.interval_s = interval_s;
    o.version = "1";
    return o;
}

// Availability and discovery are retained, so that a subscriber that comes
// later (Home Assistant after a restart) sees them at once; a state is not,
// so that a sensor that went down does not show its last value as current
// to whoever subscribes next.
TEST(MqttContract, RetainsAvailabilityAndDiscoveryButNotTheState) {
    outlets::MqttPublisher p(mqtt_options(10));
    const auto announced = p.announcement();
    ASSERT_GE(announced.size(), 2u);
    EXPECT_EQ(announced[0].topic, "bme680/node/availability");
    EXPECT_EQ(announced[0].payload, "online");
    std::size_t configs = 0;
    for (const auto &m : announced) {
        EXPECT_TRUE(m.retain) << m.topic;
        configs += m.topic.rfind("homeassistant/sensor/bme680_node/lab_", 0) == 0 ? 1u : 0u;
    }
    EXPECT_EQ(configs, announced.size() - 1);
    p.take("lab", at(kT0, 21.5));
    const auto queued = p.queued_messages();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].topic, "bme680/node/lab/state");
    EXPECT_FALSE(queued[0].retain);
}

// A sensor that goes down: nothing more is sent for it (no stale value
// passed off as new), and Home Assistant marks its entities unavailable
// after three periods, 30 s at least.
TEST(OutletContract, ASensorThatWentDownGetsNoFurtherValuesAndExpires) {
    const struct {
        double interval_s;
        int expire_after;
    } cases[] = {{10, 30}, {1, 30}, {60, 180}, {0.1, 30}};
    for (const auto &c : cases) {
        outlets::MqttPublisher mqtt(mqtt_options(c.interval_s));
        for (const auto &m : mqtt.announcement()) {
            if (m.topic.find("/config") != std::string::npos) {
                EXPECT_EQ(nlohmann::json::parse(m.payload).at("expire_after"), c.expire_after)
                    << m.topic << " at " << c.interval_s << " s";
            }
        }
    }
    outlets::MqttPublisher mqtt(mqtt_options(10));
    outlets::InfluxOptions io;
    io.url = "http://127.0.0.1:1";
    io.database = "db";
    outlets::InfluxWriter influx(io);  // not started: it only queues
    service::Store store({"lab"}, 100);
    store.on_sample([&](const std::string &sensor, const station::Sample &s) {
        mqtt.take(sensor, s);
        influx.take(sensor, s);
    });
    store.sample_ok("lab", at(kT0, 21.5), Clock::time_point{milliseconds{kT0}});
    for (int i = 0; i < 3; ++i) {
        store.sample_failed("lab", "io", "the bus is gone");
    }
    ASSERT_EQ(mqtt.queued(), 1u);
    EXPECT_EQ(influx.queued(), 1u);
    EXPECT_NE(mqtt.queued_messages()[0].payload.find("\"temperature_c\":21.5"), std::string::npos);
    store.sample_ok("lab", at(kT0 + 60000, 22.5), Clock::time_point{milliseconds{kT0 + 60000}});
    EXPECT_EQ(mqtt.queued(), 2u) << "up again: sent again";
    EXPECT_EQ(influx.queued(), 2u);
}

// 1 s doubling to 60 s, each wait spread by a fifth either way and never
// past the ceiling; afresh after a reset. Without jitter (the sensors'
// retries) exactly the doubling.
TEST(Backoff, ReconnectsDoubleToTheCeilingWithJitter) {
    EXPECT_EQ(outlets::MqttPublisher::kRetryFirst, milliseconds(1000));
    EXPECT_EQ(outlets::MqttPublisher::kRetryMax, milliseconds(60000));
    const std::vector<long> nominal{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    std::set<long> seen;
    for (int run = 0; run < 20; ++run) {
        station::Backoff b{outlets::MqttPublisher::kRetryFirst, outlets::MqttPublisher::kRetryMax,
                           outlets::MqttPublisher::kRetryJitter};
        for (const long n : nominal) {
            const long wait = static_cast<long>(b.next().count());
            EXPECT_GE(wait, n * 8 / 10) << "nominal " << n;
            EXPECT_LE(wait, std::min(n * 12 / 10, 60000L)) << "nominal " << n;
            seen.insert(wait);
        }
        b.reset();
        const long again = static_cast<long>(b.next().count());
        EXPECT_TRUE(again >= 800 && again <= 1200) << again;
    }
    EXPECT_GT(seen.size(), nominal.size() * 4) << "the waits are spread";
    station::Backoff exact{milliseconds(1000), milliseconds(60000)};
    for (const long n : nominal) {
        EXPECT_EQ(exact.next().count(), n);
    }
}

class SavedQueueFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ =
            (std::filesystem::temp_directory_path() / ("bme680-queue-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
        TearDown();
    }
    void TearDown() override {
        for (const char *suffix : {"", ".new", ".lock"}) {
            std::filesystem::remove(path_ + suffix);
        }
    }
    std::string bytes() const {
        std::ifstream f(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    std::string path_;
};

TEST_F(SavedQueueFile, KeepsWhatWasQueuedAcrossAStop) {
    const std::vector<std::string> items{"bme680/n/lab/state", std::string("topic\0{\"a\":1}", 13), "", "x"};
    {
        auto q = service::SavedQueue::open(path_, "the queue");
        ASSERT_TRUE(q.ok()) << q.failure().message;
        EXPECT_TRUE(q.value().take_items().empty());
        ASSERT_FALSE(q.value().save(items));
        // Held while its outlet runs: a second service is refused.
        const auto second = service::SavedQueue::open(path_, "the queue");
        ASSERT_FALSE(second.ok());
        EXPECT_NE(second.failure().message.find("PID " + std::to_string(::getpid())), std::string::npos);
    }
    EXPECT_EQ(std::filesystem::status(path_).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto q = service::SavedQueue::open(path_, "the queue");
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q.value().take_items(), items);
    // Nothing left to send: no file.
    ASSERT_FALSE(q.value().save({}));
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(SavedQueueFile, RefusesAForeignFileAndDropsADamagedOne) {
    {
        std::ofstream f(path_);
        f << "{\"not\": \"a queue\"}\n";
    }
    const std::string before = bytes();
    const auto foreign = service::SavedQueue::open(path_, "the queue");
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.failure().code, station::kIoError);
    EXPECT_EQ(bytes(), before);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".lock"));

    std::string damaged = service::encode_saved_queue({"one", "two"});
    std::vector<std::string> items;
    ASSERT_TRUE(service::decode_saved_queue(damaged, items));
    EXPECT_EQ(items, (std::vector<std::string>{"one", "two"}));
    damaged[14] = 'X';
    EXPECT_FALSE(service::decode_saved_queue(damaged, items));
    EXPECT_TRUE(items.empty());
    EXPECT_FALSE(service::decode_saved_queue(damaged.substr(0, damaged.size() - 3), items));
    {
        std::ofstream f(path_, std::ios::binary | std::ios::trunc);
        f << damaged;
    }
    auto q = service::SavedQueue::open(path_, "the queue");
    ASSERT_TRUE(q.ok()) << "ours, damaged: taken, written over at the stop";
    EXPECT_TRUE(q.value().take_items().empty());
}

// At the next start the saved queue goes first, and past the queue's bound
// the oldest are dropped and counted.
TEST_F(SavedQueueFile, IsSentFirstAndBoundedByTheQueue) {
    {
        auto q = service::SavedQueue::open(path_, "the queue");
        ASSERT_TRUE(q.ok());
        std::vector<std::string> lines;
        for (int i = 0; i < 5; ++i) {
            lines.push_back("m,sensor=lab v=" + std::to_string(i) + "\n");
        }
        ASSERT_FALSE(q.value().save(lines));
    }
    outlets::InfluxOptions io;
    io.url = "http://127.0.0.1:1";
    io.database = "db";
    io.queue_max = 3;
    io.queue_file = path_;
    {
        outlets::InfluxWriter influx(io);
        ASSERT_FALSE(influx.start());
        EXPECT_EQ(influx.queued(), 3u);
        EXPECT_EQ(influx.dropped(), 2u);
        influx.stop(milliseconds(0));
    }
    auto q = service::SavedQueue::open(path_, "the queue");
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q.value().take_items(),
              (std::vector<std::string>{"m,sensor=lab v=2\n", "m,sensor=lab v=3\n", "m,sensor=lab v=4\n"}));
}

}  // namespace
}  // namespace bme680
