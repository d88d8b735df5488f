// The air-quality estimate: its arithmetic, its state file, and scenes of a
// room measured through the simulated sensor.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "air_quality/scenes.hpp"
#include "bme680/air_quality.hpp"
#include "bme680/sensor.hpp"
#include "bme680/sim/simulated_sensor.hpp"
#include "bme680/station/air_quality_tracker.hpp"

namespace bme680::air_quality {
namespace {

constexpr int64_t kMinute = 60000;
constexpr int64_t kHour = 60 * kMinute;

// Feeds a steady reading every `step` from `from` to `to`; the last estimate.
Estimate feed(Estimator &e, int64_t from, int64_t to, int64_t step, double ohm, double t_c = 22, double rh = 45) {
    Estimate last;
    for (int64_t t = from; t <= to; t += step) {
        last = e.update({.time_ms = t, .gas_ohm = ohm, .temperature_c = t_c, .humidity_pct = rh});
    }
    return last;
}

TEST(AirQualityArithmetic, AbsoluteHumidityMatchesTables) {
    // Saturated air holds 17.3 g/m^3 at 20 degC and 30.4 g/m^3 at 30 degC.
    EXPECT_NEAR(absolute_humidity_g_m3(20, 100), 17.3, 0.1);
    EXPECT_NEAR(absolute_humidity_g_m3(30, 100), 30.4, 0.15);
    EXPECT_NEAR(absolute_humidity_g_m3(20, 50), 8.65, 0.05);
    EXPECT_EQ(absolute_humidity_g_m3(20, -5), 0.0);
}

// A chip past its burn-in, its reference at ohm (as read at 22 degC and
// 45 %RH, or at water vapour ah) and confirmed on several days.
Baseline settled(double ohm, int64_t last_ms, double ah = absolute_humidity_g_m3(22, 45)) {
    Baseline b;
    b.reference = b.smooth = std::log(ohm) + kHumiditySlope * (ah - kReferenceHumidity);
    b.reference_ah = ah;
    b.static_reference = b.reference;
    b.spread = kSpreadFloor;
    b.learned_s = 30 * 86400.0;
    b.last_ms = b.block_start_ms = last_ms;
    b.first_seen_ms = 0;
    b.clean_days = 5;
    b.last_clean_ms = last_ms;
    return b;
}
constexpr int64_t kSettledMs = 30 * 24 * kHour;

TEST(AirQualityArithmetic, IndexCountsHalvingsFromTheReferenceAndTheEstimatesFollowIt) {
    struct Case {
        double ratio;  // resistance over the clean-air reference
        double index;
        Band band;
        double voc_ppm;                 // 0.5 ppm * ratio^-2
        std::optional<double> co2_ppm;  // 400 + 1200 per ppm above 0.5, up to 5,000
    };
    const Case cases[] = {
        {1.0, 100, Band::Clean, 0.5, 400},
        {2.0, 0, Band::Clean, 0.125, 400},
        {4.0, 0, Band::Clean, 0.125, 400},
        {0.5, 200, Band::Moderate, 2.0, 2200},
        // 5,000 ppm, the most that breathing explains, lies between 255 and 256
        {std::pow(2.0, -1.55), 255, Band::High, 0.5 * std::pow(2.0, 3.10),
         400 + 1200 * (0.5 * std::pow(2.0, 3.10) - 0.5)},
        {std::pow(2.0, -1.56), 256, Band::High, 0.5 * std::pow(2.0, 3.12), std::nullopt},
        {0.25, 300, Band::High, 8.0, std::nullopt},
        {0.2, 332, Band::VeryHigh, 12.5, std::nullopt},
        {1.0 / 64, 500, Band::VeryHigh, 128, std::nullopt},
    };
    for (const Case &c : cases) {
        Estimator e(settled(50000, kSettledMs, kReferenceHumidity));
        // At the reference humidity the compensation adds nothing.
        const double rh = 10.0 / absolute_humidity_g_m3(25, 100) * 100;
        const Estimate got = e.update(
            {.time_ms = kSettledMs + 1000, .gas_ohm = 50000 * c.ratio, .temperature_c = 25, .humidity_pct = rh});
        EXPECT_EQ(got.index, c.index) << "ratio " << c.ratio;
        EXPECT_EQ(got.static_index, c.index) << "ratio " << c.ratio;
        EXPECT_EQ(got.band, c.band) << "ratio " << c.ratio;
        EXPECT_EQ(got.status, Status::Ready);
        EXPECT_EQ(got.confidence, 3);
        ASSERT_TRUE(got.voc_ppm);
        EXPECT_NEAR(*got.voc_ppm, c.voc_ppm, c.voc_ppm * 0.02) << "ratio " << c.ratio;
        ASSERT_EQ(got.co2_ppm.has_value(), c.co2_ppm.has_value()) << "ratio " << c.ratio;
        if (c.co2_ppm) {
            EXPECT_NEAR(*got.co2_ppm, *c.co2_ppm, *c.co2_ppm * 0.02) << "ratio " << c.ratio;
        }
        // Left out on request, the index and the rest as they were.
        Estimator off(settled(50000, kSettledMs, kReferenceHumidity));
        off.set_estimates(false);
        const Estimate none = off.update(
            {.time_ms = kSettledMs + 1000, .gas_ohm = 50000 * c.ratio, .temperature_c = 25, .humidity_pct = rh});
        EXPECT_FALSE(none.voc_ppm || none.co2_ppm);
        EXPECT_EQ(none.index, c.index);
        EXPECT_EQ(none.confidence, 3);
    }
    EXPECT_STREQ(band_name(Band::VeryHigh), "very high");
    EXPECT_STREQ(status_name(Status::BurnIn), "burn_in");
}

// Confidence is earned by evidence: clean air that the reference is reached
// by again, on different days, once the chip has settled.
TEST(AirQualityConfidence, RisesOnTheScheduleOfTheEvidence) {
    Estimator e;
    const Estimate first = e.update({.time_ms = 0, .gas_ohm = 30000, .temperature_c = {}, .humidity_pct = {}});
    EXPECT_EQ(first.status, Status::WarmingUp);
    EXPECT_EQ(first.confidence, 0);
    EXPECT_EQ(first.index, 100);  // a number even before there is a reference
    EXPECT_FALSE(e.baseline());
    EXPECT_EQ(feed(e, kMinute, 4 * kMinute, kMinute, 30000).confidence, 0);
    // A new chip: burn-in for 48 hours, confidence 1, no static index, no estimates.
    const Estimate burn_in = feed(e, 5 * kMinute, 47 * kHour, kMinute, 30000);
    EXPECT_EQ(burn_in.status, Status::BurnIn);
    EXPECT_EQ(burn_in.confidence, 1);
    EXPECT_FALSE(burn_in.static_index);
    EXPECT_FALSE(burn_in.voc_ppm || burn_in.co2_ppm);
    // Settled: the static reference is fixed, and the clean air that lasted
    // into it (half an hour at least) is the first episode that confirms
    // the reference.
    const Estimate confirmed = feed(e, 47 * kHour + kMinute, 48 * kHour, kMinute, 30000);
    EXPECT_EQ(confirmed.status, Status::Ready);
    EXPECT_EQ(confirmed.confidence, 2);
    EXPECT_EQ(confirmed.static_index, 100);
    EXPECT_TRUE(confirmed.voc_ppm && confirmed.co2_ppm);
    // Clean air all day is one episode a day: three days, confidence 3.
    EXPECT_EQ(feed(e, 48 * kHour + kMinute, 87 * kHour, kMinute, 30000).confidence, 2);
    EXPECT_EQ(feed(e, 87 * kHour + kMinute, 90 * kHour, kMinute, 30000).confidence, 3);
    // A long gap warms up again (confidence 0); what was earned stays.
    EXPECT_EQ(e.update({.time_ms = 96 * kHour, .gas_ohm = 30000, .temperature_c = {}, .humidity_pct = {}}).confidence,
              0);
    EXPECT_EQ(feed(e, 96 * kHour + kMinute, 96 * kHour + 6 * kMinute, kMinute, 30000).confidence, 3);
    // A reset or a new chip starts again from burn-in; a chip whose state
    // is known keeps its first sighting, past the burn-in.
    Estimator reset;
    EXPECT_EQ(feed(reset, 100 * kHour, 101 * kHour, kMinute, 30000).status, Status::BurnIn);
    Estimator known(kDefaultWindowS, int64_t{0});
    const Estimate known_first = feed(known, 100 * kHour, 101 * kHour, kMinute, 30000);
    EXPECT_EQ(known_first.status, Status::Learning);
    EXPECT_LE(known_first.confidence, 1);
    // Its static reference is learned anew (a heater change, a discarded
    // state): not fixed from whatever air is present now.
    EXPECT_FALSE(known_first.static_index);
}

// A duplicate reading (a repeated log line, one measurement updated twice)
// or one a little out of order changes nothing and is counted; it neither
// restarts the warm-up nor is learned.
TEST(AirQualityConfidence, ReadingsNotLaterThanTheLastChangeNothing) {
    Estimator e;
    feed(e, 0, 2 * kHour, 10000, 30000);
    const Estimate before = *e.last();
    const Baseline baseline = *e.baseline();
    for (const int64_t t : {2 * kHour, 2 * kHour - 10000, 2 * kHour - 20 * kMinute}) {
        const Estimate again = e.update({.time_ms = t, .gas_ohm = 5000, .temperature_c = 22, .humidity_pct = 45});
        EXPECT_EQ(again.status, Status::BurnIn) << t;
        EXPECT_EQ(again.index, before.index) << t;
    }
    EXPECT_EQ(e.out_of_order(), 3u);
    EXPECT_EQ(*e.baseline(), baseline);
    EXPECT_EQ(feed(e, 2 * kHour + 10000, 2 * kHour + 10000, 10000, 30000).status, Status::BurnIn);
}

TEST(AirQualityReference, PollutionIsNotLearnedButALastingChangeIsFollowedOverTheWindow) {
    Estimator e(settled(40000, kSettledMs));
    const int64_t t0 = kSettledMs;
    // Four hours at a quarter of the clean resistance.
    const double clean = e.baseline()->reference;
    const Estimate cooking = feed(e, t0 + kMinute, t0 + 4 * kHour, kMinute, 10000);
    EXPECT_NEAR(cooking.index, 300, 6);
    EXPECT_EQ(e.baseline()->reference, clean);
    EXPECT_NEAR(feed(e, t0 + 4 * kHour + kMinute, t0 + 5 * kHour, kMinute, 40000).index, 100, 6);
    // A sensor moved to a room that reads half as high for good: told as
    // worse for two days, then followed over the window (4 days by
    // default, 28 for a slow room), never at once.
    Estimator slow(settled(40000, kSettledMs));
    slow.set_window(28 * 86400.0);
    const int64_t t1 = t0 + 5 * kHour;
    for (Estimator *x : {&e, &slow}) {
        EXPECT_NEAR(feed(*x, t1, t1 + 48 * kHour, 5 * kMinute, 20000).index, 200, 3);
    }
    const Estimate weeks = feed(e, t1 + 48 * kHour + 5 * kMinute, t1 + 21 * 24 * kHour, 5 * kMinute, 20000);
    EXPECT_LT(weeks.index, 110);
    const Estimate slow_weeks = feed(slow, t1 + 48 * kHour + 5 * kMinute, t1 + 21 * 24 * kHour, 5 * kMinute, 20000);
    EXPECT_GT(slow_weeks.index, 140);
    EXPECT_EQ(slow.baseline()->window_s, 28 * 86400.0);
}

TEST(AirQualityReference, RisesToCleanerAirWithinHours) {
    Estimator e(settled(20000, kSettledMs));
    const Estimate cleaner = feed(e, kSettledMs + kMinute, kSettledMs + 4 * kHour, kMinute, 40000);
    EXPECT_LT(std::abs(cleaner.index - 100), 10) << cleaner.index;
    EXPECT_NEAR(cleaner.baseline_ohm / cleaner.compensated_ohm, 1.0, 0.03);
}

// The static index keeps the reference of the end of the burn-in: a room
// that gets worse over weeks shows it, while the dynamic index follows.
TEST(AirQualityReference, TheStaticIndexShowsARoomThatSlowlyGetsWorse) {
    Estimator e(settled(40000, kSettledMs));
    Estimate last;
    const int64_t weeks = 6 * 7 * 24 * kHour;
    for (int64_t t = kSettledMs + 5 * kMinute; t <= kSettledMs + weeks; t += 5 * kMinute) {
        const double share = static_cast<double>(t - kSettledMs) / static_cast<double>(weeks);
        last =
            e.update({.time_ms = t, .gas_ohm = 40000 * std::pow(0.5, share), .temperature_c = 22, .humidity_pct = 45});
    }
    EXPECT_NEAR(*last.static_index, 200, 5);
    EXPECT_LT(last.index, 150);
}

TEST(AirQualityReference, ImpossibleReadingsChangeNothing) {
    Estimator e;
    feed(e, 0, 6 * kHour, kMinute, 40000);
    const Baseline before = *e.baseline();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Resistances no gas range reports, each at a later time than the last.
    int64_t t = 6 * kHour;
    for (const double ohm : {nan, inf, -inf, 0.0, -5.0, 1.0, 99.0, 3.1e7, 1e12}) {
        t += kMinute;
        const Estimate got = e.update({.time_ms = t, .gas_ohm = ohm, .temperature_c = 22, .humidity_pct = 45});
        EXPECT_EQ(got.index, 100) << ohm;
        EXPECT_EQ(*e.baseline(), before) << ohm;
    }
    // Times no clock holds (beyond 2262 either side of 1970): no reading, and
    // no overflow in the arithmetic of times.
    const std::optional<int64_t> last = e.last_ms();
    for (const int64_t when :
         {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), kMaxTimeMs + 1, -kMaxTimeMs - 1}) {
        const Estimate got = e.update({.time_ms = when, .gas_ohm = 20000, .temperature_c = 22, .humidity_pct = 45});
        EXPECT_EQ(got.index, 100) << when;
        EXPECT_EQ(*e.baseline(), before) << when;
        EXPECT_EQ(e.last_ms(), last) << when;
    }
    // A humidity that is not finite, at or below 0 or beyond 100 %RH, is no
    // humidity (100 is saturated air): no correction, no NaN, and no false
    // alarm for the same gas.
    for (const double rh : {nan, 0.0, 100.0, -3.0, 1000.0}) {
        t += kMinute;
        const Estimate got = e.update({.time_ms = t, .gas_ohm = 40000, .temperature_c = 22, .humidity_pct = rh});
        EXPECT_TRUE(std::isfinite(got.index)) << rh;
        EXPECT_LE(got.index, 150) << rh;  // the clean band
        EXPECT_TRUE(std::isfinite(e.baseline()->reference)) << rh;
    }
}

// The bands as users read them: an index of 150 is still clean, anything
// above is not; likewise at 200 and 300.
TEST(AirQualityArithmetic, TheBandsEndWhereTheDocsSay) {
    const std::pair<double, Band> cases[] = {
        {0, Band::Clean},      {150, Band::Clean},       {150.01, Band::Moderate},
        {151, Band::Moderate}, {200, Band::Moderate},    {200.01, Band::High},
        {300, Band::High},     {300.01, Band::VeryHigh}, {500, Band::VeryHigh},
    };
    for (const auto &[index, band] : cases) {
        EXPECT_EQ(band_of(index), band) << index;
    }
    // An index of exactly 150 from a reading: a resistance 2^-0.5 of the reference.
    Estimator e(settled(50000, kSettledMs, kReferenceHumidity));
    const double rh = 10.0 / absolute_humidity_g_m3(25, 100) * 100;
    const Estimate edge = e.update(
        {.time_ms = kSettledMs + 1000, .gas_ohm = 50000 * std::sqrt(0.5), .temperature_c = 25, .humidity_pct = rh});
    EXPECT_EQ(edge.index, 150);
    EXPECT_EQ(edge.band, Band::Clean);
}

// The rise to cleaner air has a time constant of an hour: an hour after
// the air became twice as clean the index has come 60 % of the way from 0
// back to 100 (the 5-minute smoothing and the median's two readings
// delay it a little); with half an hour it would be at 84, with two at 37.
TEST(AirQualityReference, ReachesCleanerAirWithATimeConstantOfAnHour) {
    Estimator e(settled(20000, kSettledMs));
    const double tau_s = 3600;
    const double delayed_s = 3600 - 2 * 60;  // the median lets the step in after two more readings
    const double gap =
        (tau_s * std::exp(-delayed_s / tau_s) - kSmoothS * std::exp(-delayed_s / kSmoothS)) / (tau_s - kSmoothS);
    const Estimate hour = feed(e, kSettledMs + kMinute, kSettledMs + kHour, kMinute, 40000);
    EXPECT_NEAR(hour.index, 100 - 100 * gap, 3) << hour.index;
    EXPECT_GE(feed(e, kSettledMs + kHour + kMinute, kSettledMs + 5 * kHour, kMinute, 40000).index, 97);
}

// How many wrong readings in a row it takes to move the reference, and by
// how much: one or two never do; three do, as much as one reading's share
// of the smoothing (docs/air-quality.md gives the figure).
TEST(AirQualityReference, OneOrTwoWrongReadingsInARowNeverMoveIt) {
    for (const int wrong : {1, 2, 3}) {
        Estimator e(settled(40000, kSettledMs));
        const double before = e.baseline()->reference;
        int64_t t = kSettledMs;
        const auto at = [&](double ohm) {
            t += 30000;
            return e.update({.time_ms = t, .gas_ohm = ohm, .temperature_c = 22, .humidity_pct = 45});
        };
        for (int i = 0; i < 10; ++i) {
            at(40000);
        }
        double highest = 0;
        for (int i = 0; i < wrong; ++i) {
            highest = std::max(highest, std::abs(at(1e7).index - 100));
        }
        for (int i = 0; i < 240; ++i) {  // two hours
            highest = std::max(highest, std::abs(at(40000).index - 100));
        }
        const double moved = e.baseline()->reference - before;
        if (wrong < 3) {
            EXPECT_EQ(moved, 0.0) << wrong;
            EXPECT_LE(highest, wrong == 1 ? 0.0 : 100.0) << wrong;  // the second of two shows in the index
        } else {
            EXPECT_GT(moved, 0.0);
            EXPECT_LT(std::exp(moved) - 1, 0.01) << "three readings of 10^7 ohm in 40 kohm air lift it by under 1 %";
        }
    }
}

// Readings no room gives (85 degC at 49 %RH: 175 g/m^3 of water; a jump of
// 40 degC within a minute) are held out and counted; a step over minutes
// is a room, taken in.
TEST(AirQualityReference, ReadingsNoRoomGivesAreHeldOut) {
    Estimator e(settled(40000, kSettledMs));
    int64_t t = kSettledMs;
    const auto at = [&](double t_c, double rh, int64_t step = 30000) {
        t += step;
        return e.update({.time_ms = t, .gas_ohm = 40000, .temperature_c = t_c, .humidity_pct = rh});
    };
    at(22, 45);
    const Baseline before = *e.baseline();
    at(85, 49);
    at(62, 5);  // 7 g/m^3, but 40 degC above the reading before
    EXPECT_EQ(e.held_out(), 2u);
    EXPECT_EQ(*e.baseline(), before);
    at(22, 45);
    at(30, 80, 10 * kMinute);  // 24 g/m^3, a bathroom; 8 degC in ten minutes
    EXPECT_EQ(e.held_out(), 2u);
    EXPECT_EQ(e.baseline()->last_ms, t);
}

// Hot, humid rooms are rooms: a tropical afternoon (35 degC at 80 %RH,
// 32 g/m^3), a bathroom after a hot shower (32 degC, saturated: 34 g/m^3)
// are learned from; only more water than any air on Earth has held (a dew
// point above 35 degC, the highest recorded) is no room.
TEST(AirQualityReference, HotHumidRoomsAreLearnedFrom) {
    struct Case {
        double t_c, rh;
        bool held;
    };
    for (const Case c :
         {Case{35, 80, false}, Case{32, 100, false}, Case{30, 100, false}, Case{38, 90, true}, Case{45, 70, true}}) {
        Estimator e(settled(40000, kSettledMs));
        int64_t t = kSettledMs;
        for (int i = 0; i < 12; ++i) {
            t += 5 * kMinute;
            e.update({.time_ms = t, .gas_ohm = 40000.0 + i, .temperature_c = c.t_c, .humidity_pct = c.rh});
        }
        EXPECT_EQ(e.held_out(), c.held ? 12u : 0u) << c.t_c << " degC, " << c.rh << " %RH";
        EXPECT_EQ(e.baseline()->last_ms, c.held ? kSettledMs : t) << c.t_c << " degC, " << c.rh << " %RH";
    }
}

// A resistance that stays exactly the same, reading after reading, while
// the temperature and humidity measured with it move, is a stuck reading,
// not air (a layer's reading varies by about a percent, its steps are a
// tenth of that): held out from the third on, so that six hours stuck at
// twice the clean air move neither reference; a steady room's readings with
// steady figures beside them (as here elsewhere) are air.
TEST(AirQualityReference, AStuckResistanceIsHeldOut) {
    Estimator e(settled(40000, kSettledMs));
    const Baseline before = *e.baseline();
    int64_t t = kSettledMs;
    const auto at = [&](double ohm) {
        t += 5 * kMinute;
        const double t_c = 22 + 0.01 * static_cast<double>((t / (5 * kMinute)) % 2);
        return e.update({.time_ms = t, .gas_ohm = ohm, .temperature_c = t_c, .humidity_pct = 45});
    };
    for (int i = 0; i < 12; ++i) {  // an hour of clean air, each reading its own
        at(40000 + 10 * i);
    }
    const Baseline clean = *e.baseline();
    for (int i = 0; i < 72; ++i) {
        at(80000);
    }
    EXPECT_EQ(e.stuck(), 70u);
    EXPECT_EQ(e.stuck_run(), 72);
    EXPECT_EQ(e.held_out(), 0u);
    EXPECT_LT(std::abs(std::exp(e.baseline()->reference - clean.reference) - 1), 0.001);
    EXPECT_EQ(e.baseline()->static_reference, before.static_reference);
    double worst = 0;
    for (int i = 0; i < 12; ++i) {
        worst = std::max(worst, std::abs(at(40000 - 10 * i).index - 100));
    }
    EXPECT_LE(worst, 1) << "clean air again";
}

// Clock faults inside a run. Stamps a year ahead are held back and leave
// the period clock where it was; a clock that really jumped is believed
// after an hour of consistent times; one set back by a day moves what was
// learned back with it, so that the period ends on time.
TEST(AirQualityConfidence, ClockFaultsCostMinutesNotWhatWasLearned) {
    constexpr int64_t kYear = 365 * 24 * kHour;
    Estimator e(settled(40000, kSettledMs));
    feed(e, kSettledMs + kMinute, kSettledMs + 2 * kHour, kMinute, 40000);
    const Baseline before = *e.baseline();
    const Estimate ahead = feed(e, kSettledMs + kYear, kSettledMs + kYear + 9 * kMinute, kMinute, 5000);
    EXPECT_EQ(e.held_ahead(), 10u);
    EXPECT_EQ(*e.baseline(), before);
    EXPECT_EQ(ahead.status, Status::Ready);
    EXPECT_EQ(feed(e, kSettledMs + 2 * kHour + kMinute, kSettledMs + 3 * kHour, kMinute, 40000).confidence, 3);
    EXPECT_EQ(e.baseline()->block_start_ms, before.block_start_ms);
    // A jump of two days, then times that run on: held back for an hour,
    // then a long gap (a warm-up), the period starting at the new time.
    const int64_t jump = kSettledMs + 51 * kHour;
    feed(e, jump, jump + 59 * kMinute, kMinute, 40000);
    EXPECT_EQ(e.held_ahead(), 70u);
    EXPECT_EQ(feed(e, jump + kHour, jump + kHour, kMinute, 40000).status, Status::WarmingUp);
    const Estimate on = feed(e, jump + kHour + kMinute, jump + kHour + 10 * kMinute, kMinute, 40000);
    EXPECT_EQ(on.confidence, 3);
    EXPECT_EQ(e.baseline()->block_start_ms, jump + kHour);
    // Set back by a day: a warm-up, then on, every time moved back.
    const int64_t back = jump + kHour + 10 * kMinute - 24 * kHour;
    const Baseline was = *e.baseline();
    EXPECT_EQ(feed(e, back, back, kMinute, 40000).status, Status::WarmingUp);
    EXPECT_EQ(feed(e, back + kMinute, back + 10 * kMinute, kMinute, 40000).confidence, 3);
    EXPECT_EQ(e.baseline()->first_seen_ms, was.first_seen_ms - (was.last_ms - back));
    EXPECT_LE(e.baseline()->block_start_ms, back + 10 * kMinute);
    EXPECT_EQ(e.baseline()->static_reference, was.static_reference);
}

// A stale stamp among the right ones (a buffer that resends an old sample)
// looks like a clock set back; the next reading, which goes on from the
// times before it, undoes the step: what was learned is as if the stale
// one never came, and no warm-up follows.
TEST(AirQualityConfidence, AStaleStampCostsOnlyItsOwnReading) {
    for (const int64_t early : {31 * kMinute, 2 * kHour, 24 * kHour, 365 * 24 * kHour}) {
        Estimator plain(settled(40000, kSettledMs));
        Estimator stale(settled(40000, kSettledMs));
        const int64_t t = kSettledMs + 2 * kHour;
        for (Estimator *e : {&plain, &stale}) {
            feed(*e, kSettledMs + kMinute, t, kMinute, 40000);
        }
        stale.update({.time_ms = t - early, .gas_ohm = 20000, .temperature_c = 22, .humidity_pct = 45});
        const Estimate next = feed(stale, t + kMinute, t + kMinute, kMinute, 40000);
        EXPECT_EQ(next.status, Status::Ready) << early;
        EXPECT_EQ(next.index, feed(plain, t + kMinute, t + kMinute, kMinute, 40000).index) << early;
        EXPECT_EQ(*stale.baseline(), *plain.baseline()) << early;
        EXPECT_EQ(stale.held_ahead(), 0u) << early;
    }
}

// A new chip's burn-in is 48 hours of its own readings, whatever the clock
// does meanwhile: a clock set back (by hours, a day, a year) must not make
// it last as much longer, nor one that jumps ahead (two days, half a year,
// confirmed after an hour) end it at once.
TEST(AirQualityConfidence, ClockStepsLeaveTheBurnInItsOwnLength) {
    constexpr int64_t kDay = 24 * kHour;
    for (const int64_t step : {-2 * kHour, -kDay, -365 * kDay, 2 * kDay, 182 * kDay}) {
        Estimator e;
        const int64_t t0 = scenes::kStartMs;
        feed(e, t0, t0 + 10 * kHour, 5 * kMinute, 30000);
        // Run time 10 h on, on the stepped clock; a forward step is held back for an hour.
        const int64_t on = t0 + 10 * kHour + step;
        const int64_t held = step > 0 ? kHour : 0;
        EXPECT_EQ(feed(e, on + 5 * kMinute, on + 30 * kHour, 5 * kMinute, 30000).status, Status::BurnIn) << step;
        const Estimate settled_in = feed(e, on + 30 * kHour + 5 * kMinute, on + 40 * kHour + held, 5 * kMinute, 30000);
        EXPECT_NE(settled_in.status, Status::BurnIn) << step;
        // Moved with the clock, to within the step's own minutes.
        EXPECT_NEAR(static_cast<double>(e.baseline()->first_seen_ms - (t0 + step)), 0.0, 2.0 * kHour) << step;
        // A step back leaves the clock behind what was written before it.
        EXPECT_EQ(e.baseline()->clock_behind_ms > 0, step < 0) << step;
    }
}

TEST(AirQualityIdentity, DiffersWithTheCalibration) {
    bme680_calibration a{};
    a.temp_c1 = 26000;
    bme680_calibration b = a;
    b.range_error = 1;
    EXPECT_EQ(sensor_identity(a), sensor_identity(a));
    EXPECT_NE(sensor_identity(a), sensor_identity(b));
    EXPECT_EQ(sensor_identity(a).size(), 20u);
}

class StateFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("bme680-aq-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "air-quality.state").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string &text) const { write_file(path_, text); }
    static void write_file(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    // A valid, heat-stable reading of clean office air at t (ms since the epoch).
    static station::Sample office_reading(int64_t t) {
        station::Sample sample;
        sample.time = std::chrono::system_clock::time_point{std::chrono::milliseconds{t}};
        sample.gas_ohm = 40000;
        sample.gas_valid = sample.heat_stable = true;
        sample.temperature_c = 22;
        sample.humidity_pct = 45;
        return sample;
    }

    std::filesystem::path dir_;
    std::string path_;
    const SavedState state_{.sensor = "cal-0123456789abcdef", .heater = "320:150", .baseline = saved_baseline()};
    static Baseline saved_baseline() {
        Baseline b;
        b.reference = 10.5;
        b.smooth = 10.25;
        b.spread = 0.04;
        b.learned_s = 20000.5;
        b.last_ms = 1767225600000;
        b.first_seen_ms = 1767225600000 - 20000500;
        b.block_start_ms = 1767225600000 - 3600000;
        b.block_peak = 10.3;
        b.target = 10.2;
        b.clean_days = 1;
        b.last_clean_ms = 1767225600000 - 7200000;
        return b;
    }
    const int64_t now_ = 1767225600000 + 10 * kMinute;
};

TEST_F(StateFile, SavesAtomicallyAndRestoresExactly) {
    write("old contents");
    ASSERT_EQ(save_state(path_, state_), std::nullopt);
    const Restored r = restore_state(path_, state_.sensor, state_.heater, now_);
    EXPECT_EQ(r.warning, "");
    ASSERT_TRUE(r.baseline);
    EXPECT_EQ(*r.baseline, state_.baseline);
    // Nothing is left beside it, and it reads as the format it names.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
    std::ifstream in(path_);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "bme680-air-quality 4");
}

// What an earlier version saved goes on: its level as the reference, the
// chip first seen when it began learning.
TEST_F(StateFile, ReadsTheFirstFormat) {
    write(
        "bme680-air-quality 1\nsensor cal-0123456789abcdef\nheater 320:150\nlast_ms 1767225600000\n"
        "level 10.5\nspread 0.04\nlearned_s 200000\n");
    const Restored r = restore_state(path_, state_.sensor, state_.heater, now_);
    ASSERT_TRUE(r.baseline) << r.warning;
    EXPECT_EQ(r.baseline->reference, 10.5);
    EXPECT_EQ(r.baseline->first_seen_ms, 1767225600000 - 200000000);
    EXPECT_EQ(r.baseline->window_s, kDefaultWindowS);
    Estimator e(*r.baseline);
    EXPECT_EQ(e.update({.time_ms = now_, .gas_ohm = std::exp(10.5), .temperature_c = {}, .humidity_pct = {}}).status,
              Status::Learning);
}

TEST_F(StateFile, AFailedSaveNamesTheFileAndTheCauseAndKeepsTheOldOne) {
    ASSERT_EQ(save_state(path_, state_), std::nullopt);
    const auto missing = save_state((dir_ / "no-such-folder" / "state").string(), state_);
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->message.find("no-such-folder/state"), std::string::npos) << missing->message;
    EXPECT_NE(missing->message.find("No such file or directory"), std::string::npos) << missing->message;
    if (::geteuid() != 0) {  // root writes anywhere
        ::chmod(dir_.c_str(), 0500);
        const auto refused = save_state(path_, state_);
        ::chmod(dir_.c_str(), 0700);
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->message.find("Permission denied"), std::string::npos) << refused->message;
    }
    EXPECT_TRUE(restore_state(path_, state_.sensor, state_.heater, now_).baseline);
}

TEST_F(StateFile, UnfitFilesAreIgnoredWithAWarningThatSaysWhy) {
    const std::string good = render_state(state_);
    const auto replace = [&good](const std::string &from, const std::string &to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        const char *name;
        std::optional<std::string> contents;  // none: no file
        int64_t now;
        const char *says;
    };
    const Case cases[] = {
        {"missing", std::nullopt, now_, "does not exist yet"},
        {"empty", "", now_, "not an air-quality state file"},
        {"binary garbage",
         std::string("\x7f"
                     "ELF\x01\x02\0\0",
                     8),
         now_, "not an air-quality state file"},
        {"truncated", good.substr(0, good.find("reference")), now_, "has no 'reference' line"},
        {"newer format", replace("quality 4", "quality 5"), now_, "its format is '5'"},
        {"format 40", replace("quality 4", "quality 40"), now_, "its format is '40'"},
        {"clock behind by a negative time", replace("clock_behind_ms 0", "clock_behind_ms -1"), now_,
         "clock_behind_ms '-1' is out of its range"},
        {"clock behind beyond the clock", replace("clock_behind_ms 0", "clock_behind_ms 9223372036854775807"), now_,
         "out of its range"},
        {"not a number", replace("reference 10.5", "reference ten"), now_, "out of its range"},
        {"not finite", replace("reference 10.5", "reference nan"), now_, "out of its range"},
        {"optional not a number", replace("target 10.2", "target low"), now_, "target 'low' is out of its range"},
        {"window too short", replace("window_s 345600", "window_s 60"), now_, "out of its range"},
        {"seen after its last", replace("first_seen_ms 1767205599500", "first_seen_ms 1767225600001"), now_,
         "later than last_ms"},
        {"spread zero", replace("spread 0.04", "spread 0"), now_, "out of its range"},
        {"learned for ever", replace("learned_s 20000.5", "learned_s 1e300"), now_, "out of its range"},
        {"negative time", replace("last_ms 1767225600000", "last_ms -9223372036854775807"), now_, "out of its range"},
        {"unknown line", good + "colour blue\n", now_, "lines this version does not know"},
        {"another sensor", replace("cal-0123456789abcdef", "cal-fedcba9876543210"), now_, "learned by sensor"},
        {"terminal escapes", replace("cal-0123456789abcdef", "\x1b]0;pwned\x07"), now_, "sensor \\x1b]0;pwned\\x07,"},
        {"another heater", replace("heater 320:150", "heater 300:100"), now_, "learned with heater 300:100"},
        {"clean after its last", replace("last_clean_ms 1767218400000", "last_clean_ms 1767225600001"), now_,
         "later than last_ms"},
        {"period of more than a day", replace("block_start_ms 1767222000000", "block_start_ms 1767139199999"), now_,
         "more than a period before last_ms"},
        {"too many recent", replace("recent none", "recent 10,10,10,10,10,10"), now_, "recent '10,10"},
        // Levels no reading gives (ln of 10^13 ohm, of 1 ohm): a reference of
        // 25 read 500 in clean air for weeks while it fell.
        {"reference beyond any reading", replace("reference 10.5", "reference 25"), now_, "reference '25'"},
        {"smooth below any reading", replace("smooth 10.25", "smooth 0"), now_, "smooth '0'"},
        {"target beyond any reading", replace("target 10.2", "target 29"), now_, "target '29'"},
        {"recent beyond any reading", replace("recent none", "recent 10,10,29"), now_, "recent '10,10,29'"},
        {"too old", good, state_.baseline.last_ms + 31 * 24 * kHour, "31 days old"},
        {"too large", std::string(5000, 'x'), now_, "larger than 4096 bytes"},
    };
    for (const Case &c : cases) {
        std::filesystem::remove(path_);
        if (c.contents) {
            write(*c.contents);
        }
        const Restored r = restore_state(path_, state_.sensor, state_.heater, c.now);
        EXPECT_FALSE(r.baseline) << c.name;
        EXPECT_NE(r.warning.find(c.says), std::string::npos) << c.name << ": " << r.warning;
        EXPECT_NE(r.warning.find(path_), std::string::npos) << c.name << ": " << r.warning;
    }
    // A folder where the file should be is refused too.
    std::filesystem::remove(path_);
    std::filesystem::create_directory(path_);
    EXPECT_FALSE(restore_state(path_, state_.sensor, state_.heater, now_).baseline);
}

TEST_F(StateFile, FilesAsUsersLeaveThem) {
    // Lines ending in CRLF, as an editor elsewhere saves them.
    std::string crlf;
    for (const char c : render_state(state_)) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    write(crlf);
    EXPECT_TRUE(restore_state(path_, state_.sensor, state_.heater, now_).baseline);
    // A link the user made: read through, and written where it points,
    // the link left as it was.
    const std::string link = (dir_ / "link").string();
    std::filesystem::create_symlink(path_, link);
    EXPECT_TRUE(restore_state(link, state_.sensor, state_.heater, now_).baseline);
    ASSERT_EQ(save_state(link, state_), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(restore_state(path_, state_.sensor, state_.heater, now_).baseline);
    // Temporary files of saves killed midway are removed at the next one;
    // another file that merely starts alike is not.
    for (const char *stale : {".a1B2c3", ".XXXXXX"}) {
        write_file(path_ + stale, "partial");
    }
    write_file(path_ + ".backup-1", "mine");
    ASSERT_EQ(save_state(path_, state_, false), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".a1B2c3"));
    EXPECT_FALSE(std::filesystem::exists(path_ + ".XXXXXX"));
    EXPECT_TRUE(std::filesystem::exists(path_ + ".backup-1"));
    EXPECT_TRUE(restore_state(path_, state_.sensor, state_.heater, now_).baseline);
}

// A state file from the future (a clock set back, a board without one
// before it is set) is kept: its times moved to now, the next reading a
// warm-up; beyond a day, without the evidence of the earlier periods.
TEST_F(StateFile, AStateFromTheFutureKeepsWhatItLearned) {
    ASSERT_EQ(save_state(path_, state_), std::nullopt);
    const int64_t last = state_.baseline.last_ms;
    for (const int64_t ahead : {10 * kMinute, kHour, 24 * kHour, 48 * kHour}) {
        const Restored r = restore_state(path_, state_.sensor, state_.heater, last - ahead);
        ASSERT_TRUE(r.baseline) << ahead;
        EXPECT_TRUE(r.clock_back);
        EXPECT_NE(r.warning.find("later than now by " + std::to_string(ahead / 1000) + " s"), std::string::npos)
            << r.warning;
        EXPECT_EQ(r.baseline->reference, state_.baseline.reference);
        EXPECT_EQ(r.baseline->clean_days, state_.baseline.clean_days);
        EXPECT_EQ(r.baseline->last_ms, last - ahead);
        EXPECT_EQ(r.baseline->block_start_ms, last - ahead);
        EXPECT_EQ(r.baseline->first_seen_ms, state_.baseline.first_seen_ms - ahead);
        EXPECT_EQ(r.baseline->target.has_value(), ahead <= 24 * kHour) << ahead;
        // Saved again, it reads back as it is.
        ASSERT_TRUE(parse_state(render_state({.sensor = "s", .heater = "h", .baseline = *r.baseline})));
        Estimator e(*r.baseline, !r.clock_back);
        EXPECT_EQ(e.update({.time_ms = last - ahead, .gas_ohm = 36000, .temperature_c = {}, .humidity_pct = {}}).status,
                  Status::WarmingUp);
    }
    // A file of another heater from the future still gives the chip's first
    // sighting, moved back with it: not a burn-in until the clock catches up.
    for (const int64_t ahead : {kHour, 365 * 24 * kHour}) {
        const Restored other = restore_state(path_, state_.sensor, "300:100", last - ahead);
        ASSERT_FALSE(other.baseline);
        ASSERT_TRUE(other.first_seen_ms) << other.warning;
        EXPECT_EQ(*other.first_seen_ms, state_.baseline.first_seen_ms - ahead) << ahead;
    }
    // Within a minute of now it is simply taken.
    const Restored near = restore_state(path_, state_.sensor, state_.heater, last - 30000);
    EXPECT_FALSE(near.clock_back);
    EXPECT_EQ(near.warning, "");
}

// And the other way: a state written under a wrong clock, read once the
// clock is right. A board without a real-time clock that started at 1970,
// or at the image's build date months back and was moved back to it from
// its state, writes its state with those times; after NTP has set the
// clock, the file looks months or decades old. What it learned is kept
// all the same, moved to now; a file truly older than 30 days is not.
TEST_F(StateFile, AStateWrittenUnderAWrongClockIsKeptOnceTheClockIsRight) {
    constexpr int64_t kDay = 24 * kHour;
    const SavedState learned{.sensor = state_.sensor, .heater = state_.heater, .baseline = settled(36000, now_)};
    const int64_t right = now_ + 2 * kHour;  // the clock once NTP set it
    struct Case {
        const char *name;
        int64_t clock_at;  // the wrong clock's time when the run that wrote it began
        bool restored;     // that run restored the state from before (its clock behind it)
        bool kept;
    };
    const Case cases[] = {
        {"restored at 1970", 5000, true, true},
        {"restored at the build date", right - 182 * kDay, true, true},
        {"learned from 1970 on", 5000, false, true},
        {"40 days off", now_ - 40 * kDay, false, false},
    };
    for (const Case &c : cases) {
        SavedState written = learned;
        if (c.restored) {
            // Restored under the wrong clock, learned for an hour, saved.
            ASSERT_EQ(save_state(path_, learned), std::nullopt);
            const Restored back = restore_state(path_, learned.sensor, learned.heater, c.clock_at);
            ASSERT_TRUE(back.baseline && back.clock_back) << c.name << ": " << back.warning;
            Estimator e(*back.baseline, false);
            feed(e, c.clock_at, c.clock_at + kHour, kMinute, 36000);
            written.baseline = *e.baseline();
        } else {
            shift_times(written.baseline, c.clock_at + kHour - written.baseline.last_ms);
        }
        ASSERT_EQ(save_state(path_, written), std::nullopt);
        const Restored r = restore_state(path_, learned.sensor, learned.heater, right);
        ASSERT_EQ(r.baseline.has_value(), c.kept) << c.name << ": " << r.warning;
        if (!c.kept) {
            EXPECT_NE(r.warning.find("older than 30"), std::string::npos) << r.warning;
            continue;
        }
        EXPECT_NE(r.warning.find("kept what it learned"), std::string::npos) << c.name << ": " << r.warning;
        EXPECT_EQ(r.baseline->clean_days, written.baseline.clean_days) << c.name;
        EXPECT_EQ(r.baseline->static_reference, written.baseline.static_reference) << c.name;
        EXPECT_EQ(r.baseline->reference, written.baseline.reference) << c.name;
        EXPECT_EQ(r.baseline->last_ms, right) << c.name;
        // The next reading warms up, then goes on with the confidence it had.
        Estimator e(*r.baseline, !r.clock_back);
        EXPECT_EQ(feed(e, right, right, kMinute, 36000).status, Status::WarmingUp) << c.name;
        EXPECT_EQ(feed(e, right + kMinute, right + 10 * kMinute, kMinute, 36000).confidence, 3) << c.name;
        // Saved again under the right clock, it is an ordinary state.
        const Baseline again =
            parse_state(render_state({.sensor = "s", .heater = "h", .baseline = *e.baseline()})).value().baseline;
        EXPECT_EQ(again.last_ms, right + 10 * kMinute) << c.name;
    }
}

// A sensor in service for more than ten years, clean all along: what it
// has learned goes on being saved and read back (the warm time learned and
// the clean run are held at the most a state keeps, not grown past it into
// a file that the next start would refuse as corrupt).
TEST_F(StateFile, TenYearsOfLearningStillSaveAndReadBack) {
    Baseline b = settled(36000, now_);
    b.learned_s = b.clean_run_s = kMaxLearnedS - 60;
    Estimator e(b);
    feed(e, now_ + kMinute, now_ + kHour, kMinute, 36000);
    EXPECT_EQ(e.baseline()->learned_s, kMaxLearnedS);
    EXPECT_EQ(e.baseline()->clean_run_s, kMaxLearnedS);
    ASSERT_EQ(save_state(path_, {.sensor = state_.sensor, .heater = state_.heater, .baseline = *e.baseline()}),
              std::nullopt);
    const Restored r = restore_state(path_, state_.sensor, state_.heater, now_ + kHour);
    ASSERT_TRUE(r.baseline) << r.warning;
    EXPECT_EQ(*r.baseline, *e.baseline());
}

// Likewise a sensor that reads wildly (a loose contact: 100 ohm and 29 Mohm
// in turn, both within the range): its spread grows past what a steady
// layer shows, and the file it saves still reads back.
TEST_F(StateFile, AWildSensorsStateStillReadsBack) {
    Estimator e;
    int64_t t = now_;
    for (int i = 0; i < 400; ++i, t += kMinute) {
        const double ohm = i < 6 ? 40000 : i % 2 == 1 ? 100.5 : 2.9e7;
        e.update({.time_ms = t, .gas_ohm = ohm + i, .temperature_c = 22 + 0.01 * (i % 3), .humidity_pct = 45});
    }
    EXPECT_GT(e.baseline()->spread, 5);
    const auto parsed = parse_state(render_state({.sensor = "s", .heater = "h", .baseline = *e.baseline()}));
    ASSERT_TRUE(parsed) << parsed.failure().message;
    EXPECT_EQ(parsed.value().baseline, *e.baseline());
}

// Format 3, written by the version before, is read: its clock not known
// to have been behind.
TEST_F(StateFile, ReadsTheThirdFormat) {
    SavedState behind = state_;
    behind.baseline.clock_behind_ms = kHour;
    std::string text = render_state(behind);
    text.replace(text.find("quality 4"), 9, "quality 3");
    text.erase(text.find("clock_behind_ms"));
    write(text);
    const Restored r = restore_state(path_, state_.sensor, state_.heater, now_);
    ASSERT_TRUE(r.baseline) << r.warning;
    EXPECT_EQ(*r.baseline, state_.baseline);
}

// Format 2, written by an earlier version, is read: no last readings yet.
TEST_F(StateFile, ReadsTheSecondFormat) {
    std::string text = render_state(state_);
    text.replace(text.find("quality 4"), 9, "quality 2");
    text.erase(text.find("clean_run_peak"),
               text.find('\n', text.find("clean_run_peak")) - text.find("clean_run_peak") + 1);
    text.erase(text.find("recent"));
    write(text);
    const Restored r = restore_state(path_, state_.sensor, state_.heater, now_);
    ASSERT_TRUE(r.baseline) << r.warning;
    EXPECT_EQ(*r.baseline, state_.baseline);
}

// The tracker saves every 5 minutes: a run killed at any moment loses at
// most 5 minutes of learning, and the file is not rewritten more often.
TEST_F(StateFile, AKilledRunLosesAtMostFiveMinutesOfLearning) {
    const bme680_calibration calibration{};
    const Settings settings;
    const int64_t start = 1767225600000;
    station::AirQualityTracker tracker(path_);
    const auto warnings = tracker.start(calibration, settings, start);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("does not exist yet"), std::string::npos);
    int64_t saved_up_to = 0;
    for (int64_t t = start; t <= start + 2 * kHour; t += 30000) {
        station::Sample sample = office_reading(t);
        tracker.apply(sample, true);
        ASSERT_EQ(tracker.save(t, false), std::nullopt);
        // Killed now: what the next start restores.
        const Restored r = restore_state(path_, tracker.sensor(), station::heater_profile(settings), t);
        if (r.baseline) {
            saved_up_to = r.baseline->last_ms;
        }
        if (t >= start + 10 * kMinute) {  // the warm-up over, and one period since
            ASSERT_TRUE(r.baseline) << t;
            ASSERT_LE(t - saved_up_to, 5 * kMinute) << t;
        }
    }
    EXPECT_EQ(tracker.writes(), 24u);  // two hours: every 5 minutes, no more often
    // A replay's saves on the log's schedule stay in memory; only the last is written.
    station::AirQualityTracker replay(path_);
    replay.start(calibration, settings, start + 3 * kHour);
    for (int64_t t = start + 3 * kHour; t <= start + 5 * kHour; t += 30000) {
        ASSERT_EQ(replay.save(t, false, false), std::nullopt);
    }
    EXPECT_EQ(replay.writes(), 0u);
    ASSERT_EQ(replay.save(start + 5 * kHour, true), std::nullopt);
    EXPECT_EQ(replay.writes(), 1u);
}

// A clock set back during a run (an hour, a day, a month) keeps the saves
// on their 5-minute schedule of the new clock: they must not wait until it
// has caught up with the time of the last save, a month of learning that
// one power cut would lose.
TEST_F(StateFile, AClockSetBackInARunKeepsSavingEveryFiveMinutes) {
    const Settings settings;
    const int64_t start = 1767225600000;
    for (const int64_t back : {kHour, 24 * kHour, 30 * 24 * kHour}) {
        std::filesystem::remove(path_);
        station::AirQualityTracker tracker(path_);
        tracker.start(bme680_calibration{}, settings, start);
        const auto sample_at = [&](int64_t t) {
            station::Sample sample = office_reading(t);
            tracker.apply(sample, true);
            return tracker.save(t, false);
        };
        for (int64_t t = start; t <= start + kHour; t += 30000) {
            ASSERT_EQ(sample_at(t), std::nullopt);
        }
        const int64_t from = start + kHour - back;
        for (int64_t t = from + 30000; t <= from + kHour; t += 30000) {
            ASSERT_EQ(sample_at(t), std::nullopt);
            if (t < from + 10 * kMinute) {  // the warm-up over, and one period since
                continue;
            }
            std::ifstream in(path_);
            const auto saved = parse_state(std::string(std::istreambuf_iterator<char>(in), {}));
            ASSERT_TRUE(saved) << back;
            const int64_t last = saved.value().baseline.last_ms;
            ASSERT_TRUE(last <= t && t - last <= 5 * kMinute) << "set back by " << back << ", at " << t << ": " << last;
        }
    }
}
// Only a fresh, valid and heat-stable gas reading is learned: one taken
// before the plate reached its target reads low and would drag the
// reference down; a carried-over one would count the same reading twice.
TEST(AirQualityTracker, LearnsOnlyFreshValidHeatStableReadings) {
    struct Case {
        bool fresh, valid, stable, learned;
    };
    for (const Case c : {Case{true, true, true, true}, Case{true, true, false, false}, Case{true, false, true, false},
                         Case{false, true, true, false}}) {
        station::AirQualityTracker tracker("");
        tracker.start(bme680_calibration{}, Settings{}, 1767225600000);
        station::Sample sample;
        sample.time = std::chrono::system_clock::time_point{std::chrono::milliseconds{1767225600000}};
        sample.gas_ohm = 40000;
        sample.gas_valid = c.valid;
        sample.heat_stable = c.stable;
        sample.temperature_c = 22;
        sample.humidity_pct = 45;
        tracker.apply(sample, c.fresh);
        const std::string what = std::string(c.fresh ? "fresh" : "carried over") + (c.valid ? ", valid" : "") +
                                 (c.stable ? ", heat-stable" : "");
        EXPECT_EQ(tracker.estimator().last_ms().has_value(), c.learned) << what;
        EXPECT_EQ(sample.air_quality_index.has_value(), c.learned) << what;
    }
}

// A heater that fails to reach its temperature gives no valid gas reading:
// the last estimate goes on in the samples between readings, but not for
// hours as if it were current (status "ready" while nothing is measured).
// Beyond a long gap its number stays (a writer meets no gap) as warming up,
// confidence 0, without the estimates, until a valid reading comes again.
TEST(AirQualityTracker, ACarriedEstimateSaysItIsNotCurrentAfterALongGap) {
    station::AirQualityTracker tracker("");
    const int64_t start = 1767225600000;
    tracker.start(bme680_calibration{}, Settings{}, start);
    const auto sample_at = [&](int64_t t, bool stable) {
        station::Sample sample;
        sample.time = std::chrono::system_clock::time_point{std::chrono::milliseconds{t}};
        sample.gas_ohm = 40000 + static_cast<double>(t % 7);
        sample.gas_valid = true;
        sample.heat_stable = stable;
        sample.temperature_c = 22;
        sample.humidity_pct = 45;
        tracker.apply(sample, true);
        return sample;
    };
    for (int64_t t = start; t <= start + kHour; t += kMinute) {
        sample_at(t, true);
    }
    for (int64_t t = start + kHour + kMinute; t <= start + 4 * kHour; t += kMinute) {
        const station::Sample cold = sample_at(t, false);
        const bool recent = t - (start + kHour) <= static_cast<int64_t>(kLongGapS * 1000);
        ASSERT_TRUE(cold.air_quality_index && cold.air_quality_status && cold.air_quality_confidence);
        ASSERT_EQ(*cold.air_quality_status, recent ? Status::BurnIn : Status::WarmingUp)
            << (t - start) / kMinute << " min";
        ASSERT_EQ(*cold.air_quality_confidence, recent ? 1 : 0) << (t - start) / kMinute << " min";
    }
    const station::Sample back = sample_at(start + 4 * kHour + kMinute, true);
    ASSERT_TRUE(back.air_quality_status);
    EXPECT_EQ(*back.air_quality_status, Status::WarmingUp);
}

// A scene measured through the simulated sensor and the C++ API, as the
// tool measures a room.
struct SceneRun {
    std::vector<Estimate> estimates;
    std::vector<double> gas_ohm;
};

SceneRun measure_scene(const std::vector<scenes::Point> &points, Estimator &e) {
    sim::SimulatedSensor sim;
    sim.set_logging(false);
    Sensor sensor(sim, 0x76);
    SceneRun run;
    if (!sensor.init()) {
        ADD_FAILURE() << "the simulated sensor does not start";
        return run;
    }
    const Settings settings;
    for (const scenes::Point &p : points) {
        sim.set_conditions(p.conditions);
        const auto m = sensor.measure(settings);
        if (!m || !m.value().gas_ohm || !m.value().heat_stable) {
            ADD_FAILURE() << "no gas reading at " << p.time_ms;
            return run;
        }
        run.gas_ohm.push_back(*m.value().gas_ohm);
        run.estimates.push_back(e.update({.time_ms = p.time_ms,
                                          .gas_ohm = *m.value().gas_ohm,
                                          .temperature_c = m.value().temperature_c,
                                          .humidity_pct = m.value().humidity_pct}));
    }
    return run;
}

std::size_t first_index_at(const std::vector<scenes::Point> &points, int64_t time_ms) {
    return static_cast<std::size_t>(
        std::find_if(points.begin(), points.end(), [time_ms](const scenes::Point &p) { return p.time_ms >= time_ms; }) -
        points.begin());
}

TEST(AirQualityScene, AVocEventRisesAtOnceAndRecedesWithoutBeingLearned) {
    const scenes::Scene scene = scenes::voc_event();
    Estimator e;
    const SceneRun run = measure_scene(scene.points, e);
    ASSERT_EQ(run.estimates.size(), scene.points.size());
    const std::size_t onset = first_index_at(scene.points, scenes::kStartMs + 6 * kHour);
    const Estimate before = run.estimates[onset - 1];
    EXPECT_EQ(before.status, Status::BurnIn);  // a chip seen for the first time
    EXPECT_EQ(before.band, Band::Clean);
    EXPECT_NEAR(before.index, 100, 10);
    // Within a few samples (the ramp takes four) the index is in the high bands.
    EXPECT_GE(run.estimates[onset + 5].band, Band::High) << run.estimates[onset + 5].index;
    double peak = 0;
    for (std::size_t i = onset; i < onset + 50; ++i) {
        peak = std::max(peak, run.estimates[i].index);
    }
    EXPECT_EQ(band_of(peak), Band::VeryHigh) << peak;
    // An hour after the event the room is back at its clean-air level, and
    // the baseline is what it was.
    const std::size_t after = first_index_at(scene.points, scenes::kStartMs + 8 * kHour);
    for (std::size_t i = after; i < run.estimates.size(); ++i) {
        ASSERT_NEAR(run.estimates[i].index, 100, 12) << "sample " << i;
    }
    EXPECT_NEAR(run.estimates.back().baseline_ohm / before.baseline_ohm, 1.0, 0.02);
}

TEST(AirQualityScene, AHumidityStepInCleanAirMovesTheIndexOnlyALittle) {
    const scenes::Scene scene = scenes::humidity_step();
    Estimator e;
    const SceneRun run = measure_scene(scene.points, e);
    ASSERT_EQ(run.estimates.size(), scene.points.size());
    const std::size_t step = first_index_at(scene.points, scenes::kStartMs + 6 * kHour);
    // The step is real: the resistance falls by more than a fifth ...
    EXPECT_LT(run.gas_ohm.back() / run.gas_ohm[step - 1], 0.8);
    // ... and the compensated index barely moves.
    for (std::size_t i = step - 60; i < run.estimates.size(); ++i) {
        ASSERT_NEAR(run.estimates[i].index, 100, 15) << "sample " << i;
        ASSERT_EQ(run.estimates[i].band, Band::Clean);
    }
}

TEST(AirQualityScene, ThirtyDaysOfDriftKeepCleanAirAtItsCleanAirLevel) {
    const scenes::Scene scene = scenes::drift_30_days();
    Estimator e;
    const SceneRun run = measure_scene(scene.points, e);
    ASSERT_EQ(run.estimates.size(), scene.points.size());
    EXPECT_GT(run.gas_ohm.back() / run.gas_ohm.front(), 1.3);  // the drift is real
    const std::size_t day = first_index_at(scene.points, scenes::kStartMs + 24 * kHour);
    const std::size_t settled_in = first_index_at(scene.points, scenes::kStartMs + 48 * kHour);
    const std::size_t days_3 = first_index_at(scene.points, scenes::kStartMs + 88 * kHour);
    for (std::size_t i = day; i < run.estimates.size(); ++i) {
        ASSERT_NEAR(run.estimates[i].index, 100, 12) << "sample " << i;
        ASSERT_EQ(run.estimates[i].status, i < settled_in ? Status::BurnIn : Status::Ready) << "sample " << i;
        ASSERT_EQ(run.estimates[i].confidence, i < settled_in ? 1 : i < days_3 ? 2 : 3) << "sample " << i;
    }
    // The resistance rose by half, and each clean episode showed it: a layer
    // that drifts up cannot be told from cleaner air, and the static
    // reference is raised with it, so the static index stays near 100 too.
    EXPECT_NEAR(*run.estimates.back().static_index, 100, 12);
}

// A room that is never clean, aired two hours a night: the dirty hours are
// not learned as clean air, whether or not the first hours were clean.
TEST(AirQualityScene, ARoomThatIsNeverCleanReadsHighAllWeek) {
    for (const bool aired_start : {false, true}) {
        const scenes::Scene scene = scenes::never_clean(aired_start);
        Estimator e;
        const SceneRun run = measure_scene(scene.points, e);
        ASSERT_EQ(run.estimates.size(), scene.points.size());
        const std::size_t day_7 = first_index_at(scene.points, scenes::kStartMs + 6 * 24 * kHour);
        double lowest_dirty = 500;
        double highest_aired = 0;
        for (std::size_t i = day_7; i < run.estimates.size(); ++i) {
            const int64_t of_day = (scene.points[i].time_ms - scenes::kStartMs) % (24 * kHour);
            if (of_day >= 5 * kHour) {  // the room's usual air, an hour after airing
                lowest_dirty = std::min(lowest_dirty, run.estimates[i].index);
            } else if (of_day >= 2 * kHour + 30 * kMinute && of_day < 4 * kHour) {
                highest_aired = std::max(highest_aired, run.estimates[i].index);
            }
        }
        EXPECT_GE(lowest_dirty, 200) << scene.name;
        EXPECT_LE(highest_aired, 150) << scene.name;
        EXPECT_EQ(run.estimates.back().confidence, 3) << scene.name;
        EXPECT_GE(*run.estimates.back().static_index, 200) << scene.name;
    }
}

TEST(AirQualityScene, ARestartWithTheSavedStateGoesOnWhereItWas) {
    const scenes::Scene scene = scenes::voc_event();
    const std::size_t half = first_index_at(scene.points, scenes::kStartMs + 5 * kHour);
    const std::vector<scenes::Point> first(scene.points.begin(), scene.points.begin() + static_cast<long>(half));
    Estimator before;
    (void)measure_scene(first, before);
    const Estimate last = *before.last();
    SavedState saved{.sensor = "cal-x", .heater = "320:150", .baseline = *before.baseline()};
    const auto parsed = parse_state(render_state(saved));
    ASSERT_TRUE(parsed);
    const SavedState &restored = parsed.value();

    // Back within two minutes: on as if never stopped.
    std::vector<scenes::Point> soon(scene.points.begin() + static_cast<long>(half) + 4,
                                    scene.points.begin() + static_cast<long>(half) + 20);
    Estimator quick(restored.baseline);
    for (const Estimate &est : measure_scene(soon, quick).estimates) {
        EXPECT_EQ(est.status, last.status);
        EXPECT_EQ(est.confidence, last.confidence);
        EXPECT_NEAR(est.index, 100, 10);
    }
    // Back after two hours: a warm-up of five minutes, then ready at once.
    std::vector<scenes::Point> later(scene.points.begin() + static_cast<long>(half),
                                     scene.points.begin() + static_cast<long>(half) + 40);
    for (scenes::Point &p : later) {
        p.time_ms += 2 * kHour;
    }
    Estimator slow(restored.baseline);
    const SceneRun run = measure_scene(later, slow);
    for (std::size_t i = 0; i < run.estimates.size(); ++i) {
        EXPECT_EQ(run.estimates[i].status, i < 10 ? Status::WarmingUp : last.status) << "sample " << i;
        EXPECT_EQ(run.estimates[i].confidence, i < 10 ? 0 : last.confidence) << "sample " << i;
    }
}

}  // namespace
}  // namespace bme680::air_quality
