// /metrics: the whole exposition pinned in a golden file, the two formats'
// writers with their escapes and family types, the choice between them by
// the scraper's Accept header, and the cache that serves what it rendered.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>

#include "bme680/station/air_quality_tracker.hpp"
#include "bme680/station/open_sensor.hpp"
#include "outlets/collectors.hpp"
#include "outlets/metrics.hpp"
#include "service/store.hpp"

namespace bme680::outlets {
namespace {

using service::Clock;
using service::Sample;
using service::Store;
using std::chrono::milliseconds;

constexpr int64_t kT0 = 1798700000000;  // ms

Clock::time_point time_at(int64_t ms) {
    return Clock::time_point{milliseconds{ms}};
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole of /metrics, pinned in a file a reviewer reads to see every
// metric at once; only the compiler is left out: the simulated sensor's first
// sample in the kitchen, a sensor that never answered in the cellar, and one
// in the attic that was up and then went down (its values go, its counters
// and last good sample stay). BME680_UPDATE_GOLDEN=1 writes the file anew.
TEST(MetricsGolden, TheSimulatedSensorsFirstSample) {
    station::SensorTarget target;
    target.kind = station::SensorTarget::Kind::Simulated;
    station::OpenSensor open;
    ASSERT_FALSE(station::open_sensor(target, open));
    const auto m = open.sensor->measure(Settings{});
    ASSERT_TRUE(m);
    Sample sample = station::make_sample(m.value(), time_at(kT0), station::Corrections{0, 1013.25});
    station::AirQualityTracker tracker("");
    tracker.start(open.sensor->device().calib, Settings{}, kT0);
    tracker.apply(sample, true);

    Store store({"kitchen", "cellar", "attic"}, 16);
    store.set_location("kitchen", open.bus_name, "0x76");
    store.sample_ok("kitchen", sample, time_at(kT0 - 3000));
    store.set_location("cellar", "/dev/i2c-1", "0x77");
    store.sample_failed("cellar", "no_device", "nothing answers at 0x77 on /dev/i2c-1");
    store.set_location("attic", "/dev/i2c-2", "0x76");
    Sample earlier = sample;
    earlier.time = time_at(kT0 - 10000);
    store.sample_ok("attic", earlier, earlier.time);
    store.sample_failed("attic", "io", "reading the attic's sensor: Remote I/O error");
    const ProcessMetrics process{1.5, 6e6, 2e7, 1798690000, 9, 4096};
    std::string text = render_metrics(store.snapshot(), process, "1.2.3");
    const std::string compiler = std::string{"compiler=\""} + escape_label(__VERSION__) + "\"";
    const auto at = text.find(compiler);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, compiler.size(), "compiler=\"COMPILER\"");

    const std::string path = std::string{BME680_TESTS_DIR} + "/golden/metrics.txt";
    if (std::getenv("BME680_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(path) << text;
    }
    EXPECT_EQ(text, read_file(path)) << "BME680_UPDATE_GOLDEN=1 writes it anew; then read the difference";
}

TEST(Escapes, EveryCharacterThatNeedsOneInLabelsAndHelp) {
    const struct {
        const char *in, *label, *help, *help_openmetrics;
    } cases[] = {
        {"plain", "plain", "plain", "plain"},
        {"a\\b", "a\\\\b", "a\\\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\"", "say \\\"hi\\\""},  // the text format leaves help's quotes
        {"two\nlines", "two\\nlines", "two\\nlines", "two\\nlines"},
        {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n", "\\\\\\\"\\n"},
        {"", "", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(escape_label(c.in), c.label) << c.in;
        EXPECT_EQ(escape_help(c.in), c.help) << c.in;
        EXPECT_EQ(escape_help_openmetrics(c.in), c.help_openmetrics) << c.in;
    }
    // Through the writer: labels given as pairs are escaped, help in each format's way.
    MetricsWriter w;
    w.family("x_info", MetricType::Gauge, "say \"a\\b\"");
    w.value({{"name", "k\"i\\t\nchen"}}, 1);
    EXPECT_EQ(w.text(), "# HELP x_info say \"a\\\\b\"\n# TYPE x_info gauge\nx_info{name=\"k\\\"i\\\\t\\nchen\"} 1\n");
    EXPECT_EQ(w.openmetrics(),
              "# HELP x_info say \\\"a\\\\b\\\"\n# TYPE x_info gauge\nx_info{name=\"k\\\"i\\\\t\\nchen\"} 1\n# EOF\n");
}

TEST(Families, EveryTypeInBothFormats) {
    const struct {
        const char *name;
        MetricType type;
        const char *text, *openmetrics;
    } cases[] = {
        {"bme680_up", MetricType::Gauge, "# HELP bme680_up H.\n# TYPE bme680_up gauge\nbme680_up{s=\"a\"} 2.5\n",
         "# HELP bme680_up H.\n# TYPE bme680_up gauge\nbme680_up{s=\"a\"} 2.5\n"},
        // A counter's family loses _total in OpenMetrics; its samples keep it.
        {"bme680_samples_total", MetricType::Counter,
         "# HELP bme680_samples_total H.\n# TYPE bme680_samples_total counter\nbme680_samples_total{s=\"a\"} 2.5\n",
         "# HELP bme680_samples H.\n# TYPE bme680_samples counter\nbme680_samples_total{s=\"a\"} 2.5\n"},
        // One named without _total gains it on its samples there.
        {"bme680_resets", MetricType::Counter,
         "# HELP bme680_resets H.\n# TYPE bme680_resets counter\nbme680_resets{s=\"a\"} 2.5\n",
         "# HELP bme680_resets H.\n# TYPE bme680_resets counter\nbme680_resets_total{s=\"a\"} 2.5\n"},
        {"bme680_thing", MetricType::Unknown,
         "# HELP bme680_thing H.\n# TYPE bme680_thing untyped\nbme680_thing{s=\"a\"} 2.5\n",
         "# HELP bme680_thing H.\n# TYPE bme680_thing unknown\nbme680_thing{s=\"a\"} 2.5\n"},
    };
    for (const auto &c : cases) {
        MetricsWriter w;
        w.family(c.name, c.type, "H.");
        w.value("s=\"a\"", 2.5);
        EXPECT_EQ(w.text(), c.text) << c.name;
        EXPECT_EQ(w.openmetrics(), std::string{c.openmetrics} + "# EOF\n") << c.name;
    }
    // The outlets' spelling of the types.
    MetricsWriter named;
    named.family("a_total", "counter", "H.");
    named.family("b", "gauge", "H.");
    named.family("c", "untyped", "H.");
    EXPECT_EQ(named.openmetrics_body(),
              "# HELP a H.\n# TYPE a counter\n# HELP b H.\n# TYPE b gauge\n# HELP c H.\n# TYPE c unknown\n");
    // Values as both formats write them.
    for (const auto &[v, text] : {std::pair{0.0, "0"},
                                  {101179.0, "101179"},
                                  {0.49637, "0.49637"},
                                  {1798700000.125, "1798700000"},
                                  {1e-12, "1e-12"},
                                  {-3.5, "-3.5"}}) {
        EXPECT_EQ(metric_number(v), text) << v;
    }
    EXPECT_EQ(metric_number(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(metric_number(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(metric_number(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(Negotiation, ByQualityWithRefusalsAndTheMostSpecificRange) {
    const auto OM = Exposition::OpenMetrics;
    const auto TEXT = Exposition::Text;
    const struct {
        const char *accept;
        Exposition format;
    } cases[] = {
        // Prometheus, older and newer.
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
         "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         OM},
        {"application/openmetrics-text;version=1.0.0;q=0.5,application/openmetrics-text;version=0.0.1;q=0.4,"
         "text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
         OM},
        // The higher quality wins, wherever it stands.
        {"text/plain;q=0.5, application/openmetrics-text;q=0.1", TEXT},
        {"text/plain;q=0.1, application/openmetrics-text;q=0.5", OM},
        {"text/plain;version=0.0.4;q=0.3,application/openmetrics-text;version=1.0.0;q=0.9", OM},
        // q=0 refuses, in any spelling.
        {"application/openmetrics-text;q=0,text/plain", TEXT},
        {"application/openmetrics-text;q=0.0", TEXT},
        {"application/openmetrics-text; q=0.000, */*;q=0.1", TEXT},
        // A tie, or nothing said, is the text format.
        {"text/plain, application/openmetrics-text", TEXT},
        {"*/*", TEXT},
        {"", TEXT},
        {"text/plain;version=0.0.4", TEXT},
        {"application/json", TEXT},
        // A wildcard gives what the type itself does not say.
        {"application/*, text/plain;q=0.5", OM},
        {"application/openmetrics-text;q=0.2, application/*;q=0.9, text/plain;q=0.5", TEXT},
        {"*/*;q=0.8, text/plain;q=0.2", OM},
        // Only the versions this service writes.
        {"application/openmetrics-text;version=0.0.1,text/plain;q=0.5", TEXT},
        {"application/openmetrics-text;version=1.0.0", OM},
        // Case and spaces as clients send them; a malformed q offers nothing.
        {"Application/OpenMetrics-Text ; Q=0.9 , text/plain ; q=0.8", OM},
        {"application/openmetrics-text;q=high, text/plain;q=0.1", TEXT},
        {"application/openmetrics-text;q=1.5, text/plain;q=0.1", TEXT},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(negotiate(c.accept), c.format) << c.accept;
    }
}

TEST(LiveFamilies, ReadTheirCountersAtEveryScrapeInBothFormats) {
    std::atomic<uint64_t> requests{7};
    std::atomic<uint64_t> slow{0};
    LiveFamilies live;
    live.family("bme680_http_requests_total", MetricType::Counter, "HTTP requests read.");
    live.value("", requests);
    live.family("bme680_http_closed_total", MetricType::Counter, "Closed.");
    live.value("reason=\"slow\"", slow);
    live.family("bme680_http_empty", MetricType::Gauge, "None yet.");
    std::string text;
    live.write(Exposition::Text, text);
    EXPECT_EQ(text,
              "# HELP bme680_http_requests_total HTTP requests read.\n# TYPE bme680_http_requests_total counter\n"
              "bme680_http_requests_total 7\n# HELP bme680_http_closed_total Closed.\n"
              "# TYPE bme680_http_closed_total counter\nbme680_http_closed_total{reason=\"slow\"} 0\n"
              "# HELP bme680_http_empty None yet.\n# TYPE bme680_http_empty gauge\n");
    requests = 18446744073709551615U;
    slow = 3;
    std::string open;
    live.write(Exposition::OpenMetrics, open);
    EXPECT_EQ(open,
              "# HELP bme680_http_requests HTTP requests read.\n# TYPE bme680_http_requests counter\n"
              "bme680_http_requests_total 18446744073709551615\n# HELP bme680_http_closed Closed.\n"
              "# TYPE bme680_http_closed counter\nbme680_http_closed_total{reason=\"slow\"} 3\n"
              "# HELP bme680_http_empty None yet.\n# TYPE bme680_http_empty gauge\n");
}

// Counts its collections; holds the next one until let go when asked to.
class CountingCollector final : public Collector {
public:
    void collect(MetricsWriter &w) const override {
        std::unique_lock lock(mutex_);
        ++collected_;
        entered_.notify_all();
        released_.wait(lock, [this] { return !hold_; });
        w.family("x_collected_total", MetricType::Counter, "Collections.");
        w.value("", static_cast<double>(collected_));
    }
    void hold() {
        const std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            hold_ = false;
        }
        released_.notify_all();
    }
    // Waits (bounded) until `n` collections have begun.
    bool wait_collected(int n) {
        std::unique_lock lock(mutex_);
        return entered_.wait_for(lock, std::chrono::seconds{10}, [&] { return collected_ >= n; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable entered_, released_;
    mutable int collected_ = 0;
    bool hold_ = false;
};

TEST(ExpositionCache, ServesWhatItRenderedUntilSomethingChanges) {
    CountingCollector counting;
    std::atomic<uint64_t> requests{0};
    LiveFamilies live;
    live.family("x_requests_total", MetricType::Counter, "Requests.");
    live.value("", requests);
    ExpositionCache cache({&counting});
    cache.start();
    const std::string first_text =
        "# HELP x_collected_total Collections.\n# TYPE x_collected_total counter\nx_collected_total 1\n";
    for (int i = 0; i < 100; ++i) {
        requests = static_cast<uint64_t>(i);
        std::string body;
        cache.answer(Exposition::Text, &live, body);
        ASSERT_EQ(body, first_text +
                            "# HELP x_requests_total Requests.\n# TYPE x_requests_total counter\n"
                            "x_requests_total " +
                            std::to_string(i) + "\n");
    }
    std::string open;
    cache.answer(Exposition::OpenMetrics, nullptr, open);
    EXPECT_EQ(open, "# HELP x_collected Collections.\n# TYPE x_collected counter\nx_collected_total 1\n# EOF\n");
    EXPECT_EQ(cache.renders(), 1u) << "a hundred scrapes, one rendering";

    // A rendering a scrape holds stays whole while a new one replaces it.
    const auto held = cache.current().first;
    cache.changed();
    ASSERT_TRUE(counting.wait_collected(2));
    for (int i = 0; i < 1000 && cache.renders() < 2; ++i) {
        std::this_thread::sleep_for(milliseconds{5});
    }
    ASSERT_EQ(cache.renders(), 2u);
    EXPECT_EQ(held->text[0], first_text);
    std::string body;
    cache.answer(Exposition::Text, nullptr, body);
    EXPECT_NE(body.find("x_collected_total 2\n"), std::string::npos) << body;
    cache.stop();
}

TEST(ExpositionCache, AScrapeNeverWaitsForACollectorThatIsStuck) {
    CountingCollector counting;
    ExpositionCache cache({&counting});
    cache.start();
    counting.hold();  // a collector stuck behind its own lock (a disk write, an outlet)
    cache.changed();
    ASSERT_TRUE(counting.wait_collected(2));
    auto scrape = std::async(std::launch::async, [&cache] {
        std::string body;
        cache.answer(Exposition::Text, nullptr, body);
        return body;
    });
    const bool answered = scrape.wait_for(std::chrono::seconds{5}) == std::future_status::ready;
    counting.release();
    ASSERT_TRUE(answered) << "the scrape waited for the collector";
    EXPECT_NE(scrape.get().find("x_collected_total 1\n"), std::string::npos) << "the rendering it had";
    cache.stop();
}

// Moves between samples, as an outlet's queue does.
class MovingCollector final : public Collector {
public:
    void collect(MetricsWriter &w) const override {
        w.family("x_queue_messages", MetricType::Gauge, "Waiting \"now\".");
        w.value("", static_cast<double>(queued.load()));
    }
    [[nodiscard]] bool moves_between_samples() const override { return true; }
    std::atomic<int> queued{5};
};

// A whole gzip member, inflated; empty when it is not one.
std::string gunzip(const std::string &data) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) {
        return {};
    }
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int done = inflate(&z, Z_FINISH);
    const bool whole = done == Z_STREAM_END && z.avail_in == 0;  // checked against its CRC and length
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return whole ? out : std::string{};
}

TEST(ExpositionCache, GzipIsTheSameExpositionDeflatedOnceASample) {
    // Enough text that deflate takes several blocks, and one above a stored block's 64 KiB.
    for (const int families : {3, 3000}) {
        CountingCollector counting;
        MovingCollector moving;
        struct Big final : Collector {
            int n = 0;
            void collect(MetricsWriter &w) const override {
                for (int i = 0; i < n; ++i) {
                    w.family("x_family_" + std::to_string(i), MetricType::Gauge, "A family.");
                    w.value({{"sensor", "kitchen"}}, i * 0.5);
                }
            }
        } big;
        big.n = families;
        std::atomic<uint64_t> requests{0};
        LiveFamilies live;
        live.family("x_requests_total", MetricType::Counter, "Requests.");
        live.value("", requests);
        ExpositionCache cache({&counting, &big, &moving});
        cache.start();
        for (const Exposition format : {Exposition::Text, Exposition::OpenMetrics}) {
            for (int i = 0; i < 3; ++i) {
                requests = static_cast<uint64_t>(i);
                moving.queued = i;
                cache.render();  // the moving part anew as well
                std::string plain;
                std::string packed;
                cache.answer(format, &live, plain);
                cache.answer_gzip(format, &live, packed);
                ASSERT_NE(plain.find("x_requests_total " + std::to_string(i) + "\n"), std::string::npos);
                ASSERT_NE(plain.find("x_queue_messages " + std::to_string(i) + "\n"), std::string::npos);
                EXPECT_EQ(gunzip(packed), plain) << families << " families, format " << static_cast<int>(format);
                if (families > 3) {
                    EXPECT_LT(packed.size(), plain.size() / 4) << "the sample's part is deflated";
                }
            }
        }
        // Scrapes between samples share one deflating of the sample's part.
        const auto parts = cache.current();
        EXPECT_EQ(parts.first->deflate(Exposition::Text), parts.first->deflate(Exposition::Text));
        cache.stop();
    }
}

}  // namespace
}  // namespace bme680::outlets
