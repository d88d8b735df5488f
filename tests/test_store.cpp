// The service's store: the history rings, their downsampling and their files.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "bme680/station/air_quality_tracker.hpp"
#include "bme680/station/open_sensor.hpp"
#include "outlets/influx_writer.hpp"
#include "service/history_file.hpp"
#include "service/runner.hpp"
#include "service/store.hpp"

namespace bme680::service {
namespace {

using std::chrono::milliseconds;

constexpr int64_t kT0 = 1798700000000;  // ms

Sample at(int64_t ms, double temperature_c, std::optional<double> gas_ohm = 50000) {
    Sample s;
    s.time = Clock::time_point{milliseconds{ms}};
    s.temperature_c = temperature_c;
    s.gas_ohm = gas_ohm;
    return s;
}

Clock::time_point time_at(int64_t ms) {
    return Clock::time_point{milliseconds{ms}};
}

TEST(HistoryRing, GrowsWithTheSamplesThenDropsTheOldest) {
    History h(5);
    EXPECT_EQ(h.size(), 0u);
    for (int i = 0; i < 3; ++i) {
        h.add(at(kT0 + i * 1000, i));
    }
    EXPECT_EQ(h.size(), 3u);  // not the capacity: nothing allocated ahead
    for (int i = 3; i < 8; ++i) {
        h.add(at(kT0 + i * 1000, i));
    }
    const std::vector<HistoryPoint> all = h.since(time_at(0));
    ASSERT_EQ(all.size(), 5u);
    for (std::size_t i = 0; i < all.size(); ++i) {  // oldest first, across the wrap
        EXPECT_EQ(all[i].time_ms, kT0 + static_cast<int64_t>(i + 3) * 1000);
        EXPECT_EQ(all[i].values[0], static_cast<float>(i + 3));
    }
    EXPECT_EQ(h.since(time_at(kT0 + 6000)).size(), 2u);
    // An absent quantity stays absent.
    h.add(at(kT0 + 9000, 9, std::nullopt));
    const HistoryPoint last = h.since(time_at(kT0 + 9000)).at(0);
    EXPECT_NE(last.present & 1u, 0u);
    EXPECT_EQ(last.present & (1u << 3), 0u);
}

TEST(HistoryBuckets, KeepTheLowestTheHighestAndTheMeanSoASpikeShows) {
    History h(1000);
    for (int i = 0; i < 100; ++i) {  // 100 s at 20 degC, one sample at 35
        h.add(at(kT0 + i * 1000, i == 42 ? 35.0 : 20.0));
    }
    const auto buckets = h.buckets(time_at(kT0), time_at(kT0 + 100000), 10);
    ASSERT_EQ(buckets.size(), 10u);
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        const HistoryBucket &b = buckets[i];
        EXPECT_EQ(b.time_ms, kT0 + static_cast<int64_t>(i) * 10000);
        EXPECT_EQ(b.count[0], 10u);
        EXPECT_EQ(b.min[0], 20.0f);
        EXPECT_EQ(b.max[0], i == 4 ? 35.0f : 20.0f) << i;
        EXPECT_NEAR(b.mean[0], i == 4 ? 21.5 : 20.0, 1e-4) << i;
    }
}

TEST(HistoryBuckets, SpanWhatIsHeldAndLeaveEmptyOnesOut) {
    History h(1000);
    // A service a minute old asked for an hour: the minute, in full detail.
    for (int i = 0; i < 60; ++i) {
        h.add(at(kT0 + i * 1000, 20 + i));
    }
    const auto fresh = h.buckets(time_at(kT0 + 60000 - 3600000), time_at(kT0 + 60000), 30);
    ASSERT_EQ(fresh.size(), 30u);
    EXPECT_EQ(fresh.front().time_ms, kT0);
    // A gap of samples leaves no bucket with nothing in it.
    History gappy(1000);
    gappy.add(at(kT0, 1));
    gappy.add(at(kT0 + 90000, 2));
    const auto sparse = gappy.buckets(time_at(kT0), time_at(kT0 + 100000), 10);
    ASSERT_EQ(sparse.size(), 2u);
    EXPECT_EQ(sparse[1].time_ms, kT0 + 90000);
}

// Past what the ring of every sample holds, the minute buckets answer.
TEST(HistoryBuckets, ReachBackAWeekThroughTheMinutes) {
    History h(100);  // 100 samples: under two hours at one a minute
    const int64_t minute = History::kMinuteMs;
    const int64_t start = kT0 - kT0 % minute;
    for (int i = 0; i < 600; ++i) {  // ten hours, one sample a minute, 10..19.99 degC
        h.add(at(start + i * minute, 10 + i / 60.0));
    }
    const auto hours = h.buckets(time_at(start), time_at(start + 600 * minute), 10);
    ASSERT_EQ(hours.size(), 10u);
    for (std::size_t i = 0; i < hours.size(); ++i) {
        EXPECT_EQ(hours[i].count[0], 60u) << i;  // the minute still open counts too
        EXPECT_NEAR(hours[i].min[0], 10 + static_cast<double>(i), 1e-4) << i;
    }
}

TEST(HistoryPoints, AreSizedForTheSpanWithinTheirBounds) {
    EXPECT_EQ(history_points_for(86400, 10, 8640, 1 << 17), 8641u);
    EXPECT_EQ(history_points_for(86400, 100, 8640, 1 << 17), 8640u);
    EXPECT_EQ(history_points_for(86400, 0.1, 8640, 1 << 17), std::size_t{1} << 17);
}

TEST(SensorOptions, NameATargetOrSayWhatIsWrong) {
    struct Case {
        const char *text;
        const char *refused;  // a word of the message; nullptr: accepted
    };
    for (const Case c :
         {Case{"kitchen=i2c:1:0x77", nullptr}, Case{"hall=i2c:/dev/i2c-3", nullptr}, Case{"attic=i2c:1:auto", nullptr},
          Case{"cellar=spi:/dev/spidev0.0", nullptr}, Case{"desk=sim", nullptr}, Case{"kitchen", "NAME=i2c"},
          Case{"=sim", "name ''"}, Case{"a/b=sim", "name 'a/b'"}, Case{"x=i2c:", "NAME=i2c"},
          Case{"x=i2c:1:0x99", "0x99"}, Case{"x=spi:", "NAME=spi"}, Case{"x=usb:1", "NAME=i2c"}}) {
        const auto sensor = parse_sensor_spec(c.text);
        ASSERT_EQ(!sensor, c.refused != nullptr) << c.text << ": " << (sensor ? "accepted" : sensor.failure().message);
        if (!sensor) {
            EXPECT_EQ(sensor.failure().code, station::kUsage);
            EXPECT_NE(sensor.failure().message.find(c.refused), std::string::npos) << sensor.failure().message;
        }
    }
    const auto parsed = parse_sensor_spec("kitchen=i2c:1:0x77");
    ASSERT_TRUE(parsed);
    const SensorSpec &sensor = parsed.value();
    EXPECT_EQ(sensor.name, "kitchen");
    EXPECT_EQ(sensor.target.kind, station::SensorTarget::Kind::I2c);
    EXPECT_EQ(sensor.target.bus, "1");
    EXPECT_EQ(sensor.target.address, std::optional<uint8_t>{0x77});
}

// Sensors on one bus are sampled by one thread in turn; a bus named by its
// number and by its path is the same bus.
TEST(SensorOptions, AreGroupedByTheBusTheyShare) {
    std::vector<SensorSpec> sensors;
    for (const char *text : {"a=i2c:1:0x76", "b=spi:/dev/spidev0.0", "c=i2c:/dev/i2c-1:0x77", "d=sim", "e=sim",
                             "f=spi:/dev/spidev0.1", "g=i2c:2"}) {
        const auto sensor = parse_sensor_spec(text);
        ASSERT_TRUE(sensor) << text;
        sensors.push_back(sensor.value());
    }
    std::vector<std::vector<std::string>> names;
    for (const auto &group : group_by_bus(sensors)) {
        names.emplace_back();
        for (const SensorSpec &s : group) {
            names.back().push_back(s.name);
        }
    }
    EXPECT_EQ(names, (std::vector<std::vector<std::string>>{{"a", "c"}, {"b"}, {"d"}, {"e"}, {"f"}, {"g"}}));
}

class HistoryOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        path_ =
            (std::filesystem::temp_directory_path() / ("bme680-history-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
        std::filesystem::remove(path_);
    }
    void TearDown() override {
        std::filesystem::remove(path_);
        std::filesystem::remove(path_ + ".new");
    }
    static HistoryPoint point(int64_t ms, float temperature_c) {
        HistoryPoint p;
        p.time_ms = ms;
        p.values[0] = temperature_c;
        p.present = 1;
        return p;
    }
    std::vector<HistoryPoint> reopen(std::size_t keep) {
        HistoryFile file;
        std::vector<HistoryPoint> points;
        const auto wrong = HistoryFile::open(path_, keep, file, points);
        EXPECT_FALSE(wrong) << *wrong;
        return points;
    }
    std::string path_;
};

TEST_F(HistoryOnDisk, ReadsBackWhatWasAppendedAcrossRestarts) {
    {
        HistoryFile file;
        std::vector<HistoryPoint> points;
        ASSERT_FALSE(HistoryFile::open(path_, 100, file, points));
        EXPECT_TRUE(points.empty());
        for (int i = 0; i < 10; ++i) {
            ASSERT_FALSE(file.append(point(kT0 + i * 1000, 20.0f + static_cast<float>(i))));
        }
    }
    const auto back = reopen(100);
    ASSERT_EQ(back.size(), 10u);
    EXPECT_EQ(back[9].time_ms, kT0 + 9000);
    EXPECT_EQ(back[9].values[0], 29.0f);
    EXPECT_EQ(std::filesystem::file_size(path_), 10 * HistoryFile::kRecordBytes);
}

// Power lost in the middle of a write leaves a torn last record; a bit
// flipped on the card, a record that fails its checksum. Each is dropped,
// never the file, and the file is whole again afterwards.
TEST_F(HistoryOnDisk, DropsATornOrCorruptRecordNotTheFile) {
    {
        HistoryFile file;
        std::vector<HistoryPoint> points;
        ASSERT_FALSE(HistoryFile::open(path_, 100, file, points));
        for (int i = 0; i < 5; ++i) {
            ASSERT_FALSE(file.append(point(kT0 + i * 1000, 20)));
        }
    }
    {
        std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(2 * HistoryFile::kRecordBytes + 9);  // inside the third record's values
        f.put('\x7f');
        f.seekp(0, std::ios::end);
        f.write("torn record", 11);
    }
    const auto back = reopen(100);
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back[2].time_ms, kT0 + 3000);
    EXPECT_EQ(std::filesystem::file_size(path_), 4 * HistoryFile::kRecordBytes);
}

TEST_F(HistoryOnDisk, KeepsItsNewestRecordsWithinItsBound) {
    {
        HistoryFile file;
        std::vector<HistoryPoint> points;
        ASSERT_FALSE(HistoryFile::open(path_, 40, file, points));
        for (int i = 0; i < 200; ++i) {
            ASSERT_FALSE(file.append(point(kT0 + i * 1000, static_cast<float>(i))));
            ASSERT_LE(file.records(), 50u);  // a quarter over, at most
        }
    }
    EXPECT_FALSE(std::filesystem::exists(path_ + ".new"));
    const auto back = reopen(40);
    ASSERT_GE(back.size(), 40u);
    EXPECT_EQ(back.back().values[0], 199.0f);
    // A smaller bound at the next start keeps the newest.
    const auto fewer = reopen(10);
    ASSERT_EQ(fewer.size(), 10u);
    EXPECT_EQ(fewer.front().values[0], 190.0f);
}

// The InfluxDB address as users write it, IPv6 literals included; a wrong
// one is a usage failure that says what the address should look like.
TEST(InfluxAddress, IsCheckedAtStart) {
    const struct {
        const char *url;
        bool good;
    } cases[] = {
        {"http://127.0.0.1:8086", true}, {"https://influx.lan", true}, {"http://[::1]:8086", true},
        {"http://[::1]", true},          {"ftp://influx.lan", false},  {"http://[::1", false},
        {"http://[::1]x", false},        {"http://:8086", false},      {"http://host:99999", false},
        {"http://host/path", false},
    };
    for (const auto &c : cases) {
        outlets::InfluxOptions options;
        options.url = c.url;
        options.database = "bme";
        outlets::InfluxWriter w(options);
        const auto f = w.start();
        EXPECT_EQ(!f.has_value(), c.good) << c.url << ": " << (f ? f->message : "");
        if (f) {
            EXPECT_EQ(f->code, station::kUsage) << c.url;
        }
        w.stop(std::chrono::milliseconds(0));
    }
}

}  // namespace
}  // namespace bme680::service
