// The service's store: the history rings, their downsampling and their files.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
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

// A limit on the size of files the process writes (a full disk, as the
// kernel tells it: EFBIG), with SIGXFSZ ignored; lifted again when it goes,
// however the test ends.
class FileSizeLimit {
public:
    FileSizeLimit() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ok_ = ::sigaction(SIGXFSZ, &ignore, &before_) == 0 && ::getrlimit(RLIMIT_FSIZE, &old_) == 0;
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    ~FileSizeLimit() {
        lift();
        ::sigaction(SIGXFSZ, &before_, nullptr);
    }
    // False when the limit could not be set.
    [[nodiscard]] bool limit(rlim_t bytes) {
        rlimit small = old_;
        small.rlim_cur = bytes;
        return ok_ && ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    void lift() { ::setrlimit(RLIMIT_FSIZE, &old_); }

private:
    struct sigaction before_ {};
    rlimit old_{};
    bool ok_ = false;
};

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
        for (const char *suffix : {"", ".new", ".lock"}) {
            std::filesystem::remove(path_ + suffix);
        }
    }
    static HistoryPoint point(int64_t ms, float temperature_c) {
        HistoryPoint p;
        p.time_ms = ms;
        p.values[0] = temperature_c;
        p.present = 1;
        return p;
    }
    static std::vector<HistoryPoint> points(int n, int from = 0) {
        std::vector<HistoryPoint> out;
        for (int i = from; i < from + n; ++i) {
            out.push_back(point(kT0 + i * 1000, 20.0f + static_cast<float>(i)));
        }
        return out;
    }
    HistoryFile open(std::size_t keep, std::vector<HistoryPoint> *read = nullptr) {
        auto r = HistoryFile::open(path_, keep);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.failure().message);
        if (!r.ok()) {
            return HistoryFile{};
        }
        if (read != nullptr) {
            *read = r.value().points;
        }
        return std::move(r.value().file);
    }
    std::vector<HistoryPoint> reopen(std::size_t keep) {
        std::vector<HistoryPoint> read;
        (void)open(keep, &read);
        return read;
    }
    std::string bytes() const {
        std::ifstream f(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    void write(const std::string &content) const {
        std::ofstream f(path_, std::ios::binary | std::ios::trunc);
        f << content;
    }
    static std::string records(const std::vector<HistoryPoint> &ps) {
        std::string out;
        for (const HistoryPoint &p : ps) {
            unsigned char r[HistoryFile::kRecordBytes];
            encode_record(p, r);
            out.append(reinterpret_cast<const char *>(r), sizeof r);
        }
        return out;
    }
    static std::string header() {
        unsigned char h[HistoryFile::kHeaderBytes];
        encode_header(h);
        return {reinterpret_cast<const char *>(h), sizeof h};
    }
    std::string path_;
};

TEST_F(HistoryOnDisk, ReadsBackWhatWasAppendedAcrossRestarts) {
    {
        std::vector<HistoryPoint> read;
        HistoryFile file = open(100, &read);
        EXPECT_TRUE(read.empty());
        for (const HistoryPoint &p : points(10)) {
            ASSERT_FALSE(file.append({p}));
        }
    }
    const auto back = reopen(100);
    ASSERT_EQ(back.size(), 10u);
    EXPECT_EQ(back[9].time_ms, kT0 + 9000);
    EXPECT_EQ(back[9].values[0], 29.0f);
    EXPECT_EQ(bytes(), header() + records(points(10)));
    EXPECT_EQ(std::filesystem::status(path_).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Power lost in the middle of a write leaves a torn record; a bit flipped
// on the card, a record that fails its checksum; a disk that filled in the
// middle of a record under an earlier version, 16 bytes that put every
// later record off its place. Each is dropped, never the records around
// it, and the file is whole and in line again afterwards.
TEST_F(HistoryOnDisk, DropsATornOrCorruptRecordNeverTheOnesAfterIt) {
    const auto all = points(8);
    std::string corrupt = records({all[2]});
    corrupt[9] = '\x7f';  // inside the third record's values
    const std::string torn = records({all[4]}).substr(0, 16);
    write(header() + records({all[0], all[1]}) + corrupt + records({all[3]}) + torn + records({all[5], all[6]}) +
          records({all[7]}).substr(0, 11));
    const auto back = reopen(100);
    std::vector<int64_t> times;
    for (const HistoryPoint &p : back) {
        times.push_back(p.time_ms);
    }
    EXPECT_EQ(times, (std::vector<int64_t>{kT0, kT0 + 1000, kT0 + 3000, kT0 + 5000, kT0 + 6000}));
    EXPECT_EQ(bytes(), header() + records({all[0], all[1], all[3], all[5], all[6]}));
}

// A write cut short (the file size limit here, a full disk in the field):
// what fit is cut off, so the next record goes where this one should have
// been, and nothing the file held before is lost.
TEST_F(HistoryOnDisk, AWriteCutShortLeavesTheFileInLine) {
    HistoryFile file = open(100);
    ASSERT_FALSE(file.append(points(3)));
    FileSizeLimit files;
    ASSERT_TRUE(files.limit(HistoryFile::kHeaderBytes + 4 * HistoryFile::kRecordBytes + 16));
    const auto one = file.append(points(1, 3));  // fits
    const auto two = file.append(points(2, 4));  // 16 bytes of the first fit, the rest do not
    const auto three = file.append(points(1, 6));
    const auto size = std::filesystem::file_size(path_);
    files.lift();
    EXPECT_FALSE(one);
    ASSERT_TRUE(two && three);
    EXPECT_EQ(two->code, station::kIoError);
    EXPECT_EQ(two->error_number, EFBIG);
    EXPECT_NE(two->message.find(path_), std::string::npos) << two->message;
    EXPECT_EQ(size, HistoryFile::kHeaderBytes + 4 * HistoryFile::kRecordBytes);
    // Room again: the points that waited go in after the last whole record.
    ASSERT_FALSE(file.append(points(3, 4)));
    file = HistoryFile{};
    EXPECT_EQ(bytes(), header() + records(points(7)));
    EXPECT_EQ(reopen(100).size(), 7u);
}

// Started on a full disk with a torn end to cut off: the rewrite cannot be
// made, so the file is taken as it is, the torn end cut before the first
// append puts a record in its place.
TEST_F(HistoryOnDisk, StartsOnAFullDiskWithATornEnd) {
    write(header() + records(points(3)) + records(points(1, 3)).substr(0, 16));
    FileSizeLimit files;
    ASSERT_TRUE(files.limit(100));  // less than the rewrite needs
    auto r = HistoryFile::open(path_, 100);
    files.lift();
    ASSERT_TRUE(r.ok()) << r.failure().message;
    EXPECT_EQ(r.value().points.size(), 3u);
    ASSERT_FALSE(r.value().file.append(points(1, 3)));
    EXPECT_EQ(bytes(), header() + records(points(4)));
}

// Never a file that is not a history: text, a JSON log, another format's
// history, a damaged header. Each is refused, naming it, and left exactly
// as it was, its bytes and its mode, without even a lock file beside it.
TEST_F(HistoryOnDisk, RefusesAFileThatIsNotAHistoryAndLeavesItAsItWas) {
    std::string newer = header();
    newer[8] = 2;  // the format
    const uint32_t crc = crc32(reinterpret_cast<const unsigned char *>(newer.data()), 36);
    newer.replace(36, 4, reinterpret_cast<const char *>(&crc), 4);
    std::string damaged = header() + records(points(2));
    damaged[20] = 1;
    const struct {
        const char *what;
        std::string content;
        const char *says;
    } cases[] = {
        {"text", std::string(3500, 'n') + "otes\n", "is not a history file"},
        {"JSON lines",
         R"({"time":"2026-01-01T00:00:00Z","temperature_c":21.5})"
         "\n"
         R"({"time":"x"})"
         "\n",
         "is not a history file"},
        {"a record's worth of text", std::string(40, 'x'), "is not a history file"},
        {"another format", newer + records(points(2)), "another format"},
        {"a damaged header", damaged, "damaged header"},
        {"a header cut short and written over", "BME680HS and then some text", "damaged header"},
    };
    for (const auto &c : cases) {
        write(c.content);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                std::filesystem::perms::group_read |
                                                std::filesystem::perms::others_read);
        // A reload's check refuses it first, and for the same reason.
        const auto checked = HistoryFile::check(path_);
        ASSERT_TRUE(checked) << c.what;
        EXPECT_NE(checked->message.find(c.says), std::string::npos) << c.what << ": " << checked->message;
        const auto r = HistoryFile::open(path_, 100);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.failure().code, station::kIoError) << c.what;
        EXPECT_NE(r.failure().message.find(path_), std::string::npos) << c.what << ": " << r.failure().message;
        EXPECT_NE(r.failure().message.find(c.says), std::string::npos) << c.what << ": " << r.failure().message;
        EXPECT_EQ(bytes(), c.content) << c.what;
        EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_read | std::filesystem::perms::others_read)
            << c.what;
        EXPECT_FALSE(std::filesystem::exists(path_ + ".lock")) << c.what;
    }
}

// The headerless file of earlier versions reads as this service's own
// records: kept across the upgrade, rewritten behind a header, a torn end
// dropped.
TEST_F(HistoryOnDisk, TakesTheHeaderlessHistoryOfEarlierVersions) {
    write(records(points(5)) + "torn");
    std::vector<HistoryPoint> read;
    HistoryFile file = open(100, &read);
    ASSERT_EQ(read.size(), 5u);
    EXPECT_EQ(read[4].time_ms, kT0 + 4000);
    ASSERT_FALSE(file.append(points(1, 5)));
    EXPECT_EQ(bytes(), header() + records(points(6)));
}

// Two services on one history would interleave their records: the second
// is refused, and told which process holds it.
TEST_F(HistoryOnDisk, IsLockedAgainstASecondService) {
    HistoryFile first = open(100);
    const auto second = HistoryFile::open(path_, 100);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.failure().code, station::kIoError);
    EXPECT_NE(second.failure().message.find("in use by another process (PID " + std::to_string(::getpid()) + ","),
              std::string::npos)
        << second.failure().message;
    first = HistoryFile{};
    EXPECT_TRUE(HistoryFile::open(path_, 100).ok()) << "free again once the first closed it";
}

// A reload's check takes what the next start would: no file yet, or the
// running service's own file while it holds it; and refuses what it would
// not: a folder that is not there, a directory, a symbolic link.
TEST_F(HistoryOnDisk, TheReloadsCheckFindsWhatTheNextStartWouldRefuse) {
    EXPECT_FALSE(HistoryFile::check(path_)) << "none yet: made at the start";
    HistoryFile held = open(100);
    ASSERT_FALSE(held.append(points(3)));
    EXPECT_FALSE(HistoryFile::check(path_)) << "ours, held by the running service";
    const std::string other = path_ + ".other";
    std::filesystem::create_directory(other);
    std::filesystem::create_symlink(path_, other + "/link");
    const struct {
        std::string path;
        const char *says;
    } refused[] = {
        {other + "/gone/history", "cannot be written"},
        {other, "not a regular file"},
        {other + "/link", "cannot be opened"},
    };
    for (const auto &c : refused) {
        const auto f = HistoryFile::check(c.path);
        ASSERT_TRUE(f) << c.path;
        EXPECT_NE(f->message.find(c.says), std::string::npos) << c.path << ": " << f->message;
        EXPECT_NE(f->message.find(c.path), std::string::npos) << f->message;
        EXPECT_FALSE(HistoryFile::open(c.path, 100).ok()) << "and the start refuses it too: " << c.path;
    }
    std::filesystem::remove_all(other);
}

TEST_F(HistoryOnDisk, KeepsItsNewestRecordsWithinItsBound) {
    {
        HistoryFile file = open(40);
        for (const HistoryPoint &p : points(200)) {
            ASSERT_FALSE(file.append({p}));
            if (file.compaction_due()) {
                ASSERT_FALSE(file.compact());
            }
            ASSERT_LE(file.records(), 50u);  // a quarter over, at most
        }
    }
    EXPECT_FALSE(std::filesystem::exists(path_ + ".new"));
    const auto back = reopen(40);
    ASSERT_GE(back.size(), 40u);
    EXPECT_EQ(back.back().values[0], 219.0f);
    // A smaller bound at the next start keeps the newest.
    const auto fewer = reopen(10);
    ASSERT_EQ(fewer.size(), 10u);
    EXPECT_EQ(fewer.front().values[0], 210.0f);
}

// The store hands each sample to the writing thread: a file that cannot be
// written (full) costs the sampling nothing, the samples wait and go in
// once there is room, none lost, none twice.
TEST_F(HistoryOnDisk, TheStoreKeepsSamplesWaitingWhileTheFileCannotTakeThem) {
    FileSizeLimit files;
    {
        Store store({"lab"}, 100);
        store.keep_history("lab", std::make_unique<HistoryFile>(open(100)), {});
        ASSERT_TRUE(files.limit(HistoryFile::kHeaderBytes + 2 * HistoryFile::kRecordBytes + 7));
        for (int i = 0; i < 6; ++i) {
            store.sample_ok("lab", at(kT0 + i * 1000, 20 + i), time_at(kT0 + i * 1000));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (store.history_write_failures("lab") == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        EXPECT_GE(store.history_write_failures("lab"), 1u);
        EXPECT_GE(store.history_pending("lab"), 4u);
        EXPECT_EQ(store.snapshot()[0].samples_total, 6u) << "sampling went on";
        files.lift();
        while (store.history_pending("lab") > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(20));
        }
        EXPECT_EQ(store.history_pending("lab"), 0u) << "written after the back-off";
        EXPECT_EQ(store.history_dropped("lab"), 0u);
    }
    const auto back = reopen(100);
    ASSERT_EQ(back.size(), 6u);
    EXPECT_EQ(back[5].time_ms, kT0 + 5000);
    EXPECT_EQ(bytes().size(), HistoryFile::kHeaderBytes + 6 * HistoryFile::kRecordBytes);
}

// A clock set back behind the history's newest sample (a clock that was
// ahead set right, or one that was right set wrong: which, the service
// cannot tell): the samples before it are left out of the history, which
// stays in time order, and are counted, rather than left out without a
// word; none is written to the file, where the next start would drop it
// and rewrite the file. Once the clock is past the newest again, they are
// kept again.
TEST_F(HistoryOnDisk, SamplesOfAClockSetBackAreLeftOutCountedAndNeverWritten) {
    {
        Store store({"lab"}, 100);
        store.keep_history("lab", std::make_unique<HistoryFile>(open(100)), {});
        for (int i = 0; i < 3; ++i) {
            store.sample_ok("lab", at(kT0 + i * 1000, 20), time_at(kT0 + i * 1000));
        }
        const int64_t back = kT0 - 3600 * 1000;
        for (int i = 0; i < 4; ++i) {
            store.sample_ok("lab", at(back + i * 1000, 30), time_at(back + i * 1000));
        }
        store.sample_ok("lab", at(kT0 + 2000, 30), time_at(kT0 + 2000));  // the newest's own time
        store.sample_ok("lab", at(kT0 + 3000, 21), time_at(kT0 + 3000));  // past it: kept again
        const SensorState lab = store.snapshot()[0];
        EXPECT_EQ(lab.samples_total, 9u) << "every sample is a sample";
        EXPECT_EQ(lab.history_left_out, 5u);
        EXPECT_EQ(store.history_dropped("lab"), 0u);
        HistoryPoint kept[16];
        const std::size_t n = store.copy_history(0, INT64_MIN, INT64_MAX, kept, 16);
        ASSERT_EQ(n, 4u);
        EXPECT_EQ(kept[3].time_ms, kT0 + 3000);
        EXPECT_EQ(kept[2].values[0], 20.0f) << "the newest's own time keeps the first";
        EXPECT_TRUE(store.close_history(milliseconds(5000)));
    }
    std::vector<int64_t> times;
    for (const HistoryPoint &p : reopen(100)) {
        times.push_back(p.time_ms);
    }
    EXPECT_EQ(times, (std::vector<int64_t>{kT0, kT0 + 1000, kT0 + 2000, kT0 + 3000}));
    EXPECT_EQ(bytes().size(), HistoryFile::kHeaderBytes + 4 * HistoryFile::kRecordBytes) << "nothing else written";
}

// A schedule that catches up can take a second sample in the newest one's
// millisecond: it is left out (no two points share a time) and counted, but
// it is no clock set back, so nothing is told; a fast sampler behind on its
// schedule would otherwise log a warning and a notice at every sample.
TEST_F(HistoryOnDisk, ASecondSampleInTheNewestsMillisecondIsNoClockStep) {
    Store store({"lab"}, 100);
    store.keep_history("lab", std::make_unique<HistoryFile>(open(100)), {});
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        store.sample_ok("lab", at(kT0 + i * 1000, 20), time_at(kT0 + i * 1000));
        store.sample_ok("lab", at(kT0 + i * 1000, 21), time_at(kT0 + i * 1000));
    }
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(told, "");
    EXPECT_EQ(store.snapshot()[0].history_left_out, 3u);
    HistoryPoint kept[8];
    EXPECT_EQ(store.copy_history(0, INT64_MIN, INT64_MAX, kept, 8), 3u);
    EXPECT_TRUE(store.close_history(milliseconds(5000)));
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
