// The tool's units: derived figures against published values, the output
// formats, address and URL parsing, the fixed-rate schedule on a simulated clock,
// the standard-descriptor guard and address probing.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <vector>

#include "bme680/station/address.hpp"
#include "bme680/station/backoff.hpp"
#include "bme680/station/drop_oldest_queue.hpp"
#include "bme680/station/numbers.hpp"
#include "bme680/station/open_sensor.hpp"
#include "bme680/station/pipeline.hpp"
#include "bme680/station/sample.hpp"
#include "bme680/station/sampling.hpp"
#include "bme680/station/time_format.hpp"
#include "cli/output.hpp"
#include "outlets/formats.hpp"
#include "outlets/line_protocol.hpp"
#include "sim_fixture.hpp"

namespace bme680::test {
namespace {

using namespace bme680::tool;
using namespace bme680::station;
using bme680::outlets::Format;
using bme680::outlets::header_line;
using bme680::outlets::sample_line;
using std::chrono::milliseconds;

// Dew points from the NOAA calculator, saturation pressures from WMO
// tables, altitudes of the ICAO standard atmosphere.
TEST(Derived, MatchPublishedFigures) {
    struct Dew {
        double t, rh, td;
    };
    // The last row is saturated air: at 100 %RH the dew point is the air's own temperature, so 0
    // °C gives 0. The tolerance is 0.1 °C in each row.
    for (const Dew d : {Dew{25, 60, 16.69}, Dew{30, 80, 26.17}, Dew{10, 90, 8.47}, Dew{20, 50, 9.27}, Dew{0, 100, 0}}) {
        EXPECT_NEAR(dew_point_c(d.t, d.rh), d.td, 0.1) << d.t << " °C " << d.rh << " %RH";
    }
    // A reading of 0 %RH (the humidity's clamp in very dry air) gets the dew
    // point of 0.01 %RH, a finite figure, not -inf or that of 0.1 %RH (-55.9 °C).
    EXPECT_NEAR(dew_point_c(25, 0), -73.04, 0.01);
    // The floor applies to the humidity, not to the dew point: the same 0 %RH gives a different
    // finite figure at 0 °C than at 25 °C.
    EXPECT_NEAR(dew_point_c(0, 0), -83.46, 0.01);
    struct Saturation {
        double t, hpa;
    };
    // The tolerance is relative, 0.3 % of the expected pressure, because the curve is steep: about
    // 0.018 hPa at 0 °C but 0.127 hPa at 30 °C.
    for (const Saturation s : {Saturation{0, 6.112}, Saturation{20, 23.37}, Saturation{30, 42.43}}) {
        EXPECT_NEAR(saturation_vapour_hpa(s.t), s.hpa, s.hpa * 0.003) << s.t << " °C";
    }
    struct Altitude {
        double hpa, m;
    };
    // The tolerance is an absolute 2 m. A relative one would leave no room in the first row, where
    // the pressure equals the sea-level reference and the expected height is 0.
    for (const Altitude a : {Altitude{1013.25, 0}, Altitude{898.76, 1000}, Altitude{795.01, 2000}}) {
        EXPECT_NEAR(altitude_m(a.hpa, 1013.25), a.m, 2.0) << a.hpa << " hPa";
    }
    // The same water vapour, cooler air: 50 %RH at 30 °C is 90.8 %RH at 20 °C.
    EXPECT_NEAR(humidity_at(50, 30, 20), 90.8, 0.2);
    // With equal temperatures the conversion has to hand the humidity back unchanged, to within
    // the few units in the last place that EXPECT_DOUBLE_EQ allows.
    EXPECT_DOUBLE_EQ(humidity_at(49.637, 26.67, 26.67), 49.637);
    // Cooling this air from 30 to 20 °C would give about 80 * 42.43 / 23.37 = 145 %RH, so the
    // result has to be capped at exactly 100.
    EXPECT_EQ(humidity_at(80, 30, 20), 100.0);
}

// The heater's ambient follows the sensor in whole degrees, on a change of a
// degree or more, within the heater computation's range.
TEST(Derived, HeaterAmbientFollowsTheMeasuredTemperature) {
    struct Case {
        int8_t before;
        std::optional<double> measured;
        int8_t after;
    };
    // The change is measured from the ambient in use, before rounding. From 27, a reading of 27.9
    // or 26.1 is only 0.9 away and changes nothing, although 27.9 would round to 28; 25.9 is 1.1
    // away and gives 26. The last row of cases covers the limits, -60 becoming -40 and 120
    // becoming 85, and an absent reading, which leaves the ambient as it was.
    const Case cases[] = {
        {25, 26.67, 27}, {27, 27.9, 27},   {27, 26.1, 27},  {27, 25.9, 26},
        {25, 4.2, 4},    {25, -60.0, -40}, {25, 120.0, 85}, {25, std::nullopt, 25},
    };
    for (const Case &c : cases) {
        Settings s;
        s.ambient_c = c.before;
        Measurement m;
        m.temperature_c = c.measured;
        follow_ambient(s, m);
        // The int conversion makes the message print a number, since an int8_t streams as a
        // character. The -999 only stands for an absent reading in that message.
        EXPECT_EQ(s.ambient_c, c.after) << int{c.before} << " then " << c.measured.value_or(-999);
    }
}

TEST(Derived, AbsentQuantitiesStayAbsentDownstream) {
    // The pressure is left unset here, so the altitude has to be absent even though a sea-level
    // pressure is configured.
    Measurement m;
    m.temperature_c = 26.67;
    m.humidity_pct = 49.637;
    Corrections c;
    c.sea_level_hpa = 1013.25;
    const Sample no_pressure = make_sample(m, {}, c);
    EXPECT_TRUE(no_pressure.dew_point_c.has_value());
    EXPECT_FALSE(no_pressure.pressure_hpa || no_pressure.altitude_m);

    // The humidity is still set in the measurement, yet the sample has to drop it together with
    // the temperature. Pressure and altitude do not depend on the temperature, so they survive.
    m.temperature_c.reset();
    m.pressure_pa = 101179;
    const Sample no_temperature = make_sample(m, {}, c);
    EXPECT_FALSE(no_temperature.temperature_c || no_temperature.humidity_pct || no_temperature.dew_point_c);
    // 101179 Pa is 1011.79 hPa, 1.46 hPa below the reference, which near sea level is about 12.2
    // m.
    EXPECT_NEAR(*no_temperature.altitude_m, 12.2, 0.05);  // as the tool prints it
}

TEST(Formats, TimesCarryMillisecondsInUtc) {
    using std::chrono::system_clock;
    EXPECT_EQ(rfc3339_ms(system_clock::time_point{milliseconds{1234}}), "1970-01-01T00:00:01.234Z");
    EXPECT_EQ(rfc3339_ms(system_clock::time_point{milliseconds{1798700530007}}), "2026-12-31T07:02:10.007Z");
    // One millisecond before the epoch belongs to the previous second. Splitting the time by
    // truncation toward zero would give second 0 and a negative fraction, so the seconds have to
    // be rounded down.
    EXPECT_EQ(rfc3339_ms(system_clock::time_point{milliseconds{-1}}), "1969-12-31T23:59:59.999Z");
}

TEST(Formats, AbsentAndNonFiniteValuesAreNeverNumbers) {
    // The sample's time is left at its default, the epoch, which is why the expected lines start
    // at 1970. The sample mixes the two kinds of missing value: NaN and infinity in set fields,
    // and fields never set.
    Sample s;
    s.temperature_c = std::numeric_limits<double>::quiet_NaN();
    s.pressure_hpa = 1011.79;
    s.humidity_pct = std::numeric_limits<double>::infinity();
    // JSON has no notation for NaN or infinity, so both become null, just like the fields that
    // were never set. The final false leaves the altitude out, and no altitude_m key appears.
    EXPECT_EQ(sample_line(Format::Json, s, false),
              "{\"time\":\"1970-01-01T00:00:00.000Z\",\"temperature_c\":null,\"pressure_hpa\":1011.79,"
              "\"humidity_pct\":null,\"gas_ohm\":null,\"gas_valid\":false,\"heat_stable\":false,\"dew_point_c\":null,"
              "\"air_quality_index\":null,\"air_quality_static_index\":null,\"air_quality_confidence\":null,"
              "\"voc_equivalent_ppm\":null,\"co2_equivalent_ppm\":null,\"air_quality_status\":null}\n");
    // CSV keeps an empty cell for each missing value so that the columns stay aligned. With the
    // altitude asked for, the row has 15 cells, as many as the header checked next.
    EXPECT_EQ(sample_line(Format::Csv, s, true), "1970-01-01T00:00:00.000Z,,1011.79,,,false,false,,,,,,,,\n");
    EXPECT_EQ(header_line(Format::Csv, true),
              "time,temperature_c,pressure_hpa,humidity_pct,gas_ohm,gas_valid,heat_stable,dew_point_c,altitude_m,"
              "air_quality_index,air_quality_static_index,air_quality_confidence,voc_equivalent_ppm,"
              "co2_equivalent_ppm,air_quality_status\n");
    // The text format omits missing quantities instead of printing placeholders, except for the
    // gas, which is reported as n/a.
    EXPECT_EQ(sample_line(Format::Text, s, false), "1970-01-01T00:00:00.000Z  1011.79 hPa  gas n/a\n");
}

TEST(Formats, AirQualityCarriesItsBandStatusConfidenceAndEstimatesInEveryFormat) {
    Sample s;
    s.gas_ohm = 12000;
    s.gas_valid = s.heat_stable = true;
    s.air_quality_index = 250;
    s.air_quality_static_index = 270;
    s.air_quality_confidence = 2;
    s.voc_equivalent_ppm = 4.0;
    s.co2_equivalent_ppm = 4600;
    s.air_quality_status = air_quality::Status::Ready;
    EXPECT_EQ(sample_line(Format::Text, s, false),
              "1970-01-01T00:00:00.000Z  12000 ohm  air quality 250 (high, ready, confidence 2)  static 270  "
              "VOC ~4.00 ppm  CO2 ~4600 ppm\n");
    // The match runs to the closing brace, so it also pins these keys as the last ones of the
    // object. JSON prints the VOC figure as 4.0, where the text and CSV forms print 4.00.
    EXPECT_NE(sample_line(Format::Json, s, false)
                  .find(",\"air_quality_index\":250,\"air_quality_static_index\":270,\"air_quality_confidence\":2,"
                        "\"voc_equivalent_ppm\":4.0,\"co2_equivalent_ppm\":4600,\"air_quality_status\":\"ready\"}"),
              std::string::npos);
    // Without the altitude the row has 14 cells: only one empty cell, the dew point, stands
    // between the two flags and the index.
    EXPECT_EQ(sample_line(Format::Csv, s, false),
              "1970-01-01T00:00:00.000Z,,,,12000,true,true,,250,270,2,4.00,4600,ready\n");
    // In line protocol an integer carries the suffix i and a string is quoted. The trailing space
    // in the pattern is the separator before the timestamp, so nothing may follow the CO2 field.
    EXPECT_NE(sample_line(Format::Influx, s, false)
                  .find("air_quality_index=250i,air_quality_status=\"ready\",air_quality_static_index=270i,"
                        "air_quality_confidence=2i,voc_equivalent_ppm=4.00,co2_equivalent_ppm=4600i "),
              std::string::npos);
}

// The line protocol's escaping: commas, equals signs and spaces in tag
// values and keys, nanosecond timestamps.
TEST(Formats, LineProtocolEscapesNamesAndCountsNanoseconds) {
    Sample s;
    s.time = std::chrono::system_clock::time_point{milliseconds{1798700530007}};
    s.temperature_c = 21.5;
    s.gas_ohm = 24527.4;
    // The unset quantities are left out entirely. The resistance 24527.4 is written as the integer
    // 24527i, and the time 1798700530007 ms gains six zeros to become nanoseconds.
    EXPECT_EQ(outlets::line_protocol("living room, north=1", s),
              "bme680,sensor=living\\ room\\,\\ north\\=1 temperature_c=21.50,gas_ohm=24527i,gas_valid=false,"
              "heat_stable=false 1798700530007000000\n");
    EXPECT_EQ(outlets::escape_key("a\\b"), "a\\\\b");
}

TEST(Numbers, AddressesAsI2cToolsUsersWriteThem) {
    struct Case {
        const char *text;
        int address;  // -1: refused
    };
    // 0x08 and 0x77 are the ends of the ordinary 7-bit address range, so 0x78 is refused. A
    // leading zero is refused as well, because 076 could be read as octal 62 or as decimal 76. The
    // decimal 118 is 7 * 16 + 6, hence 0x76.
    for (const Case c : {Case{"0x76", 0x76}, Case{"0X77", 0x77}, Case{"118", 0x76}, Case{"8", 0x08}, Case{"076", -1},
                         Case{"0x", -1}, Case{"0x78", -1}, Case{"-118", -1}, Case{"0x76 ", -1}, Case{"", -1}}) {
        const auto address = parse_i2c_address("--address", c.text);
        EXPECT_EQ(address.ok(), c.address >= 0)
            << "'" << c.text << "': " << (address ? "accepted" : address.failure().message);
        // A parse result holds either a value or a failure, so each accessor is used only on its
        // own branch.
        if (address) {
            EXPECT_EQ(address.value(), c.address) << c.text;
        } else {
            EXPECT_EQ(address.failure().code, kUsage) << c.text;
        }
    }
}

TEST(Numbers, RealsAreFiniteAndInRange) {
    const auto good = parse_real("--interval", "+2.5", {0, 10});
    ASSERT_TRUE(good);
    EXPECT_EQ(good.value(), 2.5);
    // Each text fails differently: 1e400 exceeds a double's range, 0x10 is hexadecimal, which
    // strtod would accept, and 11 lies above the upper limit. A NaN compares false with both
    // limits, so a check for values below or above the range would not catch it.
    for (const char *bad : {"", "nan", "-inf", "1e400", "2,5", "0x10", "11"}) {
        const auto refused = parse_real("--interval", bad, {0, 10});
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.failure().code, kUsage) << bad;
        // rfind with position 0 can only match at the start, so this checks that the message
        // begins with the option's name.
        EXPECT_EQ(refused.failure().message.rfind("--interval: ", 0), 0u) << refused.failure().message;
    }
}

// One parser for every address an option takes: the broker's, InfluxDB's
// and the one the service listens on.
TEST(Addresses, UrlsWithTheirSchemesDefaultPortsAndIpv6Literals) {
    struct Case {
        const char *text;
        const char *host;  // nullptr: refused
        int port;
        // Index into the list of schemes given to parse_url: 0 for mqtt, 1 for mqtts.
        std::size_t scheme;
    };
    const AddressForm form{"--mqtt", "mqtt://HOST[:PORT]"};
    for (const Case c :
         {Case{"mqtt://broker", "broker", 1883, 0}, Case{"mqtts://broker:9000/", "broker", 9000, 1},
          Case{"mqtt://[::1]", "::1", 1883, 0}, Case{"mqtt://[fe80::1]:1884", "fe80::1", 1884, 0},
          Case{"mqtt://10.0.0.2:1", "10.0.0.2", 1, 0}, Case{"http://broker", nullptr, 0, 0},
          Case{"mqtt://", nullptr, 0, 0}, Case{"mqtt://:1883", nullptr, 0, 0}, Case{"mqtt://::1", nullptr, 0, 0},
          Case{"mqtt://[::1", nullptr, 0, 0}, Case{"mqtt://[]:1883", nullptr, 0, 0},
          Case{"mqtt://[::1]x", nullptr, 0, 0}, Case{"mqtt://host/path", nullptr, 0, 0},
          Case{"mqtt://host:0", nullptr, 0, 0}, Case{"mqtt://host:65536", nullptr, 0, 0},
          Case{"mqtt://host:", nullptr, 0, 0}, Case{"mqtt://host:1x", nullptr, 0, 0}}) {
        const auto parsed = parse_url(form, c.text, {{"mqtt", 1883}, {"mqtts", 8883}});
        // The assertion ends the test on a mismatch, so the code below never reads a value from a
        // refused address or a failure from an accepted one.
        ASSERT_EQ(parsed.ok(), c.host != nullptr) << c.text << ": " << (parsed ? "accepted" : parsed.failure().message);
        if (!parsed) {
            EXPECT_EQ(parsed.failure().code, kUsage);
            EXPECT_NE(parsed.failure().message.find("--mqtt"), std::string::npos) << parsed.failure().message;
            continue;
        }
        EXPECT_EQ(parsed.value().host, c.host) << c.text;
        EXPECT_EQ(parsed.value().port, c.port) << c.text;
        EXPECT_EQ(parsed.value().scheme, c.scheme) << c.text;
    }
}

TEST(Addresses, AUrlWithAPathKeepsItWhereOneIsAllowed) {
    struct Case {
        const char *text;
        const char *host;  // nullptr: refused
        int port;
        const char *path;
    };
    const AddressForm form{"--remote-write", "http[s]://HOST[:PORT]/PATH"};
    // The query stays part of the path, and a URL without a path gets "/". A space or a fragment
    // is refused: neither can be sent in an HTTP request target.
    for (const Case c : {Case{"http://db:9090/api/v1/write", "db", 9090, "/api/v1/write"},
                         Case{"https://[::1]/push?tenant=a", "::1", 443, "/push?tenant=a"},
                         Case{"http://db", "db", 80, "/"}, Case{"http://db/", "db", 80, "/"},
                         Case{"http:///api/v1/write", nullptr, 0, ""}, Case{"http://db:x/write", nullptr, 0, ""},
                         Case{"http://db/a b", nullptr, 0, ""}, Case{"http://db/a#frag", nullptr, 0, ""}}) {
        const auto parsed = parse_url(form, c.text, {{"http", 80}, {"https", 443}}, UrlPath::Allowed);
        ASSERT_EQ(parsed.ok(), c.host != nullptr) << c.text << ": " << (parsed ? "accepted" : parsed.failure().message);
        if (!parsed) {
            EXPECT_EQ(parsed.failure().message.rfind("--remote-write", 0), 0U) << parsed.failure().message;
            continue;
        }
        EXPECT_EQ(parsed.value().host, c.host) << c.text;
        EXPECT_EQ(parsed.value().port, c.port) << c.text;
        EXPECT_EQ(parsed.value().path, c.path) << c.text;
    }
}

TEST(Addresses, ListenAddressesNeedTheirPort) {
    // The limits start at 0, so port 0 passes here though a URL refuses it. For a listening socket
    // it asks the system to pick a free port.
    const AddressForm form{"--listen", "ADDRESS:PORT", Limits{0, 65535}};
    const auto v6 = parse_host_port(form, "[::1]:0");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6.value().host, "::1");
    EXPECT_EQ(v6.value().port, 0);
    const auto any = parse_host_port(form, "0.0.0.0:9680");
    ASSERT_TRUE(any);
    EXPECT_EQ(any.value().host, "0.0.0.0");
    EXPECT_EQ(any.value().port, 9680);
    // There is no default port to fall back on, so a bare host is refused, as is a port without a
    // host. ::1:9680 lacks the brackets that would separate address from port.
    for (const char *bad : {"localhost", "[::1]", ":9680", "::1:9680", "127.0.0.1:70000", ""}) {
        const auto wrong = parse_host_port(form, bad);
        ASSERT_FALSE(wrong) << bad;
        EXPECT_EQ(wrong.failure().message.rfind("--listen", 0), 0U) << wrong.failure().message;
    }
}

TEST(Backoff, DoublesToItsCeilingAndStartsAfreshAfterASuccess) {
    Backoff b{milliseconds(1000), milliseconds(5000)};
    EXPECT_FALSE(b.failing());
    std::vector<long> waits;
    for (int i = 0; i < 5; ++i) {
        waits.push_back(static_cast<long>(b.next().count()));
    }
    // The fourth wait would be 8000 ms and is held at the 5000 ms ceiling, where the fifth stays.
    EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 5000, 5000}));
    // Asking for a wait is what marks the connection as failing. reset() clears that mark and also
    // takes the next wait back to the first step.
    EXPECT_TRUE(b.failing());
    b.reset();
    EXPECT_FALSE(b.failing());
    EXPECT_EQ(b.next(), milliseconds(1000));
}

// What an outlet has on its way is never what a full queue drops.
TEST(DropOldestQueue, DropsTheOldestBehindWhatIsOnItsWayAndCountsIt) {
    DropOldestQueue<int> q{3};
    for (int i = 1; i <= 3; ++i) {
        q.push(i);
    }
    // hold(1) protects the one entry at the front. The queue is full with 1, 2, 3, so the next
    // push has to drop 2, the oldest entry not held, and leaves 1, 3, 4.
    q.hold(1);  // 1 is on its way
    q.push(4);  // 2 goes
    EXPECT_EQ(q.dropped(), 1U);
    ASSERT_EQ(q.size(), 3U);
    EXPECT_EQ(q[0], 1);
    EXPECT_EQ(q[1], 3);
    EXPECT_EQ(q[2], 4);
    // Popping the sent entry also releases its hold. That leaves 3, 4; pushing 5 fills the queue,
    // and pushing 6 drops 3, now an ordinary oldest entry.
    q.pop(1);  // sent; nothing held
    q.push(5);
    q.push(6);  // 3 goes
    EXPECT_EQ(q.dropped(), 2U);
    EXPECT_EQ(q.front(), 4);
    // With all three entries held there is nothing that may be dropped, so the incoming 7 is
    // itself discarded and counted, and 6 stays the last entry.
    q.hold(3);  // all of it on its way: the newest cannot get in
    q.push(7);
    EXPECT_EQ(q.dropped(), 3U);
    EXPECT_EQ(q[2], 6);
    q.pop(10);  // more than it holds
    EXPECT_TRUE(q.empty());
}

// A clock that only moves when slept on or when a sample "takes time".
class FakeClock final : public Clock {
public:
    [[nodiscard]] time_point now() const override { return t_; }
    // The stop request is checked before the time moves, so a stopped sleep leaves the clock
    // alone. Taking the later of the two times keeps the clock from running backwards when the
    // deadline has already passed.
    void sleep_until(time_point when, const std::function<bool()> &stop) override {
        if (stop()) {
            return;
        }
        t_ = std::max(t_, when);
    }
    void advance(duration d) { t_ += d; }

private:
    time_point t_{};
};

// Runs the schedule on a fake clock, with each sample taking the given work time, and returns the
// start of each sample in milliseconds. The clock begins at its epoch, so the first start is 0.
std::vector<long> start_times(milliseconds period, milliseconds work, uint64_t count) {
    FakeClock clock;
    std::vector<long> starts;
    const auto failed = run_fixed_rate(
        clock, Schedule{count, period}, [] { return false; },
        [&]() -> std::optional<Failure> {
            starts.push_back(
                static_cast<long>(std::chrono::duration_cast<milliseconds>(clock.now().time_since_epoch()).count()));
            clock.advance(work);
            return std::nullopt;
        });
    EXPECT_FALSE(failed);
    return starts;
}

TEST(Sampling, StartsAtAFixedRateWithoutDrift) {
    // The 167 ms of work are absorbed by the wait. Sleeping a full period after each sample would
    // give 0, 1167, 2334 instead.
    EXPECT_EQ(start_times(milliseconds{1000}, milliseconds{167}, 4), (std::vector<long>{0, 1000, 2000, 3000}));
    // A sample longer than the period is followed at once.
    EXPECT_EQ(start_times(milliseconds{1000}, milliseconds{1500}, 3), (std::vector<long>{0, 1500, 3000}));
    // A period of 0 means back to back: each start is the end of the sample before.
    EXPECT_EQ(start_times(milliseconds{0}, milliseconds{167}, 3), (std::vector<long>{0, 167, 334}));
}

TEST(Sampling, StopsOnRequestAndOnFailure) {
    FakeClock clock;
    int taken = 0;
    bool stop = false;
    // A count of 0 sets no limit, so only the stop flag ends this run. The flag is set inside the
    // fifth sample, which still completes, and stopping on request is not reported as a failure.
    const auto ended = run_fixed_rate(
        clock, Schedule{0, milliseconds{10}}, [&] { return stop; },
        [&]() -> std::optional<Failure> {
            stop = ++taken == 5;  // a signal during the fifth sample
            return std::nullopt;
        });
    EXPECT_FALSE(ended);
    EXPECT_EQ(taken, 5);

    taken = 0;
    // The second of ten samples fails: the run has to end there and hand that failure to the
    // caller without trying again.
    const auto failed = run_fixed_rate(
        clock, Schedule{10, milliseconds{10}}, [] { return false; },
        [&]() -> std::optional<Failure> {
            return ++taken == 2 ? std::optional<Failure>{Failure{kNoData, "no data"}} : std::nullopt;
        });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, kNoData);
    EXPECT_EQ(taken, 2);
}

// The one pipeline from a measurement to a sample, as the tool and the
// service run it: the heater every third sample, its reading carried over
// the two between, the ambient following the sensor, the offset applied.
TEST(Pipeline, CarriesTheGasOverUnheatedSamplesAndFollowsTheAmbient) {
    Settings asked;
    asked.ambient_c = 25;
    SamplePipeline pipeline(asked, Corrections{1.5, std::nullopt}, 3);
    Measurement heated;
    heated.temperature_c = 30.4;
    heated.humidity_pct = 50;
    heated.pressure_pa = 100000;
    heated.gas_ohm = 50000;
    heated.gas_valid = heated.heat_stable = true;
    Measurement unheated = heated;
    unheated.gas_ohm.reset();
    unheated.gas_valid = unheated.heat_stable = false;
    // The values equal those of an unheated sample. What differs is the settings it is finished
    // with: at n = 6 these ask for the heater, so the missing gas is a failed reading and not a
    // skipped one.
    Measurement invalid = unheated;  // heated, but the reading is not valid
    const auto t0 = std::chrono::system_clock::time_point{std::chrono::seconds{1798700000}};
    AirQualityTracker air("");
    for (int n = 0; n < 9; ++n) {
        const Settings use = pipeline.next_settings();
        EXPECT_EQ(use.gas, n % 3 == 0) << n;
        // The ambient follows the sensor's raw 30.4 °C, which rounds to 30. Had it followed the
        // corrected 28.9 °C, it would be 29.
        EXPECT_EQ(use.ambient_c, n == 0 ? 25 : 30) << "the heater's ambient follows the sensor";
        const auto time = t0 + std::chrono::seconds{n};
        const Sample s = pipeline.finish(use, !use.gas ? unheated : n == 6 ? invalid : heated, time, &air);
        EXPECT_DOUBLE_EQ(*s.temperature_c, 28.9) << n;
        // Samples 0 and 3 supply the gas, and the two after each repeat it. The invalid reading at
        // 6 discards the carried value, so 7 and 8 have none either.
        if (n < 6) {
            ASSERT_TRUE(s.gas_ohm) << n;
            EXPECT_EQ(*s.gas_ohm, 50000) << n;
            EXPECT_TRUE(s.gas_valid && s.heat_stable) << n;
            // Integer division gives the last heated sample, 0 for n = 0 to 2 and 3 for n = 3 to
            // 5: a carried reading keeps the time at which it was taken.
            EXPECT_EQ(pipeline.gas_time(), t0 + std::chrono::seconds{n / 3 * 3}) << n;
            EXPECT_TRUE(s.air_quality_index) << n;
        } else {
            EXPECT_FALSE(s.gas_ohm) << n << ": nothing valid to carry over";
        }
    }
    EXPECT_EQ(pipeline.finished(), 9u);

    // Without gas: never heated, nothing carried.
    asked.gas = false;
    // The heating interval of 3 is still passed, but switching the gas off takes precedence over
    // it. No air quality tracker is needed then, hence the null pointer below.
    SamplePipeline no_gas(asked, Corrections{}, 3);
    for (int n = 0; n < 4; ++n) {
        const Settings use = no_gas.next_settings();
        EXPECT_FALSE(use.gas);
        EXPECT_FALSE(no_gas.finish(use, unheated, t0, nullptr).gas_ohm);
    }
    EXPECT_FALSE(no_gas.gas_time());
}

// In a child: with standard output closed, the next file opened must not
// become descriptor 1, and writing to standard output must fail.
TEST(Output, ClosedStandardDescriptorsAreNeverTakenByADevice) {
    // A child process is used so that closing standard output does not affect the test runner. Its
    // exit status carries the verdict back.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(STDOUT_FILENO);
        // open() returns the lowest free descriptor, which after the close would be 1. The guard
        // therefore has to run before the device is opened, or rows meant for standard output
        // would go to the device.
        guard_standard_descriptors();
        const int device = open("/dev/zero", O_RDWR);
        const auto failure = write_stdout("row\n");
        // _exit skips the exit handlers and the flushing of stdio buffers inherited from the
        // parent, which would otherwise be written twice. The status is 0 only if the device
        // landed above descriptor 2 and the write failed with kIoError.
        _exit(device > 2 && failure && failure->code == kIoError ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a child
    // killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Two chips on one bus by address; nothing answers elsewhere.
class TwoChipBus final : public Bus {
public:
    // Register 0xD0 holds the identification byte. 0x58 marks the chip as a different part; a
    // BME680 answers 0x61.
    TwoChipBus() { foreign.set_reg(0xD0, 0x58); }
    int8_t read(uint8_t address, uint8_t reg, uint8_t *data, uint16_t len) override {
        Bus *chip = at(address);
        return chip != nullptr ? chip->read(address, reg, data, len) : nobody(address);
    }
    int8_t write(uint8_t address, uint8_t reg, const uint8_t *data, uint16_t len) override {
        Bus *chip = at(address);
        return chip != nullptr ? chip->write(address, reg, data, len) : nobody(address);
    }
    // A delay carries no address, so it goes to the simulated BME680, the chip whose measurement
    // has to progress.
    void delay_ms(uint32_t ms) override { sensor.delay_ms(ms); }
    [[nodiscard]] bme680_bus_kind kind() const override { return BUS_I2C; }
    [[nodiscard]] BusError last_error() const override { return error; }

    // The chips and their addresses are public so that a test can read their logs and move them
    // before probing.
    sim::SimulatedSensor foreign;
    sim::SimulatedSensor sensor;
    uint8_t foreign_at = 0x76;
    uint8_t sensor_at = 0x77;
    BusError error;

private:
    Bus *at(uint8_t address) {
        return address == foreign_at ? &foreign : address == sensor_at ? static_cast<Bus *>(&sensor) : nullptr;
    }
    // Stands in for an unanswered address: it records ENXIO for last_error() and returns a
    // negative code, as a failed transfer does.
    int8_t nobody(uint8_t address) {
        error = BusError{ENXIO, "no device answers at " + std::to_string(address)};
        return -1;
    }
};

TEST(Probe, SkipsAForeignChipWithoutWritingToIt) {
    OpenSensor open;
    auto bus = std::make_unique<TwoChipBus>();
    // Taken before the pointer is moved into open. Moving a unique_ptr hands over ownership
    // without relocating the object, so the reference stays valid while open owns the bus.
    TwoChipBus &chips = *bus;
    open.bus = std::move(bus);
    open.bus_name = "/dev/i2c-1";
    // start_sensor returns a failure or nothing, so false means that a sensor was found.
    ASSERT_FALSE(start_sensor({0x76, 0x77}, open));
    EXPECT_EQ(open.address, 0x77);
    for (const Call &c : chips.foreign.log()) {
        EXPECT_NE(c.kind, Call::Kind::Write) << c;
    }
    // Without this check the loop above would also pass if the foreign chip had never been
    // addressed at all.
    EXPECT_FALSE(chips.foreign.log().empty()) << "the foreign chip was asked";
    ASSERT_TRUE(open.sensor->measure(Settings{}));
}

TEST(Probe, SaysWhatAnsweredWhereWhenNothingFits) {
    OpenSensor open;
    auto bus = std::make_unique<TwoChipBus>();
    // Moves the BME680 to an address outside the probed list, so 0x77 stays unanswered. It has to
    // happen before the bus is handed over.
    bus->sensor_at = 0x10;
    open.bus = std::move(bus);
    open.bus_name = "/dev/i2c-1";
    const auto failed = start_sensor({0x76, 0x77}, open);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, kNoDevice);
    EXPECT_EQ(failed->message,
              "no BME680 on /dev/i2c-1: 0x76 answers with identification byte 0x58, nothing answers at 0x77");

    // The same bus is probed again after the failure, this time at a single address. The message
    // then describes the chip found there instead of listing what each address answered.
    const auto fixed = start_sensor({0x76}, open);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->message,
              "the chip at 0x76 on /dev/i2c-1 answers with identification byte 0x58: a different part, not a BME680 "
              "(0x61)");
}

}  // namespace
}  // namespace bme680::test
