// Air quality from the gas reading: the heated metal-oxide layer's
// resistance, corrected for humidity, against a clean-air baseline this
// sensor learns by itself. The index is relative: 100 is this sensor's
// typical clean air, higher is worse, up to 500. It is not a concentration
// and not CO2. docs/air-quality.md gives the formulas and their reasons.
//
// No bus, no clock, no file: samples in, estimates out, so that every
// behaviour can be driven by a test on a simulated clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bme680/bme680.h"
#include "bme680/station/failure.hpp"

namespace bme680::air_quality {

// How far to trust the index.
enum class Status : uint8_t {
    WarmingUp,  // the heater's first minutes, at start and after a long gap
    BurnIn,     // the first 48 hours of a chip never seen before
    Learning,   // confidence 1: the reference is young or no clean air was seen
    Ready,      // confidence 2 or 3
};
// "warming_up", "burn_in", "learning", "ready"
const char *status_name(Status status);
inline constexpr Status kStatuses[] = {Status::WarmingUp, Status::BurnIn, Status::Learning, Status::Ready};

// The index in plain words.
enum class Band : uint8_t { Clean, Moderate, High, VeryHigh };
// "clean", "moderate", "high", "very high"
const char *band_name(Band band);
Band band_of(double index);

// The constants, with their reasons in docs/air-quality.md.
inline constexpr double kHumiditySlope = 0.04;           // ln(ohm) per g/m^3 of water vapour
inline constexpr double kReferenceHumidity = 10.0;       // g/m^3 the compensated resistance is quoted at
inline constexpr double kIndexPerHalving = 100.0;        // index points per halving of the resistance
inline constexpr double kWarmUpS = 300;                  // the heater's first minutes
inline constexpr double kLongGapS = 1800;                // samples further apart start a warm-up again
inline constexpr int kMedianReadings = 5;                // the smoothing takes the median of the last readings
inline constexpr int kIndexMedianReadings = 3;           // the indices show the median of the last readings
inline constexpr double kSmoothS = 300;                  // the signal the reference follows, smoothed over this
inline constexpr double kStepLimit = 0.35;               //   each reading moving it by its share of at most this
inline constexpr double kRiseS = 3600;                   // the reference rises to cleaner air this quickly
inline constexpr double kBlockS = 24 * 3600.0;           // the reference may fall after two such periods
inline constexpr int kLowBlocks = 2;                     //   that all stayed below it
inline constexpr double kLowMargin = 0.05;               // ln units: below by this much
inline constexpr double kHumidityMatch = 3.0;            // g/m^3: evidence at another humidity counts a quarter
inline constexpr double kCleanBand = 0.1;                // ln units below the reference that are clean air
inline constexpr double kCleanEpisodeS = 1800;           // clean air this long is an episode
inline constexpr double kCleanDaysApartS = 20 * 3600.0;  // episodes this far apart count as different days
inline constexpr double kBurnInS = 48 * 3600.0;          // a new chip settles
inline constexpr int kBurnInLowBlocks = 1;               // and meanwhile its reference falls after one
inline constexpr double kBurnInFallS = 24 * 3600.0;      //   low period, this quickly
inline constexpr double kSpreadTimeConstantS = 24 * 3600.0;
inline constexpr double kSpreadFloor = 0.02;  // ln units
inline constexpr double kSpreadStart = 0.05;
inline constexpr double kConfidentS = 24 * 3600.0;  // a reference this old can be trusted
inline constexpr int kConfirmedDays = 3;            // clean episodes on this many days: confidence 3
// The static reference is raised by a clean episode above it by more than
// this many spreads (the layer's noise), and at least kLowMargin.
inline constexpr double kStaticRaiseSpreads = 3;
// Readings no room gives, held out of the learning: more water vapour than
// any air on Earth has held (saturated air at 35 degC, the highest dew point
// recorded, holds 39.5 g/m^3; a tropical room at 35 degC and 80 %RH 32, a
// bathroom after a hot shower 34), or a temperature step this large within kStepS.
inline constexpr double kMaxRoomWaterG = 40.0;  // g/m^3
inline constexpr double kMaxStepC = 10.0;
inline constexpr double kStepS = 60;
// A reading more than kAheadS after the last is held back until the clock
// it came from has run on consistently for kConfirmAheadS: a burst of
// stamps from a wrong clock cannot move the period clock.
// A resistance exactly the same in this many readings in a row, each with a
// temperature or humidity other than the one before, is a stuck reading:
// held out from the last of them on, until it changes, so that it never
// makes up the median of five. (Readings vary by about a percent and step
// by under a tenth of that: two in a row alike are common, three rare (a
// real one held out costs nothing), four not seen in 27,000 of the scenes'
// readings.) A run this long is told.
inline constexpr int kStuckReadings = 3;
inline constexpr int kStuckToldReadings = 6;
inline constexpr double kAheadS = 24 * 3600.0;
inline constexpr double kConfirmAheadS = 3600;
// How fast the reference falls once the air stayed below it: the window.
inline constexpr double kDefaultWindowS = 4 * 24 * 3600.0;
inline constexpr double kMinWindowS = 24 * 3600.0;
inline constexpr double kMaxWindowS = 90 * 24 * 3600.0;
// The equivalent estimates: a power law of the resistance ratio, and a
// breath relation from it (docs/air-quality.md gives the sources).
inline constexpr double kVocExponent = 0.5;    // beta in Rs/R0 = (C/C0)^-beta
inline constexpr double kVocCleanPpm = 0.5;    // C0: the VOC equivalent of the reference
inline constexpr double kCo2OutdoorPpm = 400;  // CO2 of the reference air
inline constexpr double kCo2PerVocPpm = 1200;  // ppm CO2 per ppm VOC equivalent above C0
// The model's limit: no occupied room gets beyond the workplace limit of
// 5,000 ppm CO2 by breathing; air that would convert to more holds what
// people do not exhale (cooking, solvents, new furniture), and the CO2
// equivalent is left out.
inline constexpr double kCo2ModelMaxPpm = 5000;

// The Magnus form over water, with Sonntag's constants: the saturation
// vapour pressure here and the dew point derived from a reading.
inline constexpr double kMagnusA = 17.62;
inline constexpr double kMagnusB = 243.12;  // degC
inline constexpr double kMagnusE0 = 6.112;  // hPa

// Saturation vapour pressure over water in hPa (Magnus form).
double saturation_vapour_hpa(double t_c);
// Water vapour in g/m^3 of air at t_c and rh_pct (ideal gas).
double absolute_humidity_g_m3(double t_c, double rh_pct);

// One gas reading: valid and heat-stable, with the temperature and humidity
// measured with it (either may be absent: then no humidity correction).
struct Reading {
    int64_t time_ms = 0;  // any monotonic count of milliseconds; the state file keeps it
    double gas_ohm = 0;
    std::optional<double> temperature_c;
    std::optional<double> humidity_pct;
};

// What is learned, and what the state file keeps. Levels are ln(ohm) of the
// humidity-compensated resistance.
struct Baseline {
    double reference = 0;       // clean air: the upper envelope of the smoothed signal
    double smooth = 0;          // the signal smoothed over kSmoothS
    double spread = 0;          // the signal's short-term deviation from smooth
    double learned_s = 0;       // warm time learned from
    int64_t last_ms = 0;        // the last reading taken in
    int64_t first_seen_ms = 0;  // when this chip was first seen
    double window_s = kDefaultWindowS;
    double reference_ah = kReferenceHumidity;  // water vapour when the reference was last raised
    // The evidence for a lower reference, gathered in periods of kBlockS.
    int64_t block_start_ms = 0;
    std::optional<double> block_peak;  // the highest smooth of this period
    double block_peak_ah = kReferenceHumidity;
    int low_blocks = 0;              // periods in a row that stayed below the reference
    std::optional<double> low_peak;  // the highest smooth of those
    std::optional<double> target;    // where the reference is falling to
    double target_ah = kReferenceHumidity;
    // The evidence for trusting it.
    double clean_run_s = 0;  // clean air now, for this long
    int clean_days = 0;      // clean episodes, kCleanDaysApartS apart
    std::optional<int64_t> last_clean_ms;
    std::optional<double> clean_run_peak;  // the highest median of the readings of this clean run
    // The static index's reference: fixed at the first confidence of 2,
    // raised by confirmed cleaner air, never lowered.
    std::optional<double> static_reference;
    // The last readings' signal, oldest first, whose median is smoothed.
    std::vector<double> recent;
    // How far the clock these times are of was found behind their earlier
    // ones (a state from the future restored, a clock set back in a run),
    // until a jump ahead made up for it: a file whose last reading looks
    // older than kStateMaxAgeMs by no more than this is not old, only
    // written under a clock that was wrong then.
    int64_t clock_behind_ms = 0;

    bool operator==(const Baseline &) const = default;
};

struct Estimate {
    double index = 100;  // 0 to 500, whole numbers
    Status status = Status::WarmingUp;
    Band band = Band::Clean;
    int confidence = 0;                  // 0 to 3
    std::optional<double> static_index;  // against the static reference, once there is one
    std::optional<double> voc_ppm;       // estimates, from confidence 2 on
    std::optional<double> co2_ppm;       //   up to kCo2ModelMaxPpm
    double compensated_ohm = 0;          // the resistance at the reference humidity
    double baseline_ohm = 0;             // the clean-air reference; 0 before there is one
};

// The most warm time learned, and clean air in one run, that a state keeps
// (about ten years): held there, not grown past it.
inline constexpr double kMaxLearnedS = 10 * 365.25 * 86400;

// The times a reading and a state can have: 1970 +- 292 years (to
// 2262-04-11), so that no difference of two overflows.
inline constexpr int64_t kMaxTimeMs = INT64_C(9223372036854);

// The resistances the sensor can report: every reading of its gas ranges
// lies between about 175 ohm and 30 Mohm. Outside, a resistance is a wrong
// value (a log's 0 or 1 ohm, 10^12 ohm), never a reading.
inline constexpr double kMinGasOhm = 100;
inline constexpr double kMaxGasOhm = 3e7;

// The window in force: a state's own, unless one is asked for; bounded.
double effective_window_s(std::optional<double> asked, const std::optional<double> &saved);

class Estimator {
public:
    // A chip seen for the first time (first_seen_ms: when it was, if a state
    // that could not be taken still knew it).
    explicit Estimator(double window_s = kDefaultWindowS, std::optional<int64_t> first_seen_ms = std::nullopt);
    // Goes on from a saved baseline; a reading more than kLongGapS after its
    // last one starts a warm-up, a closer one continues as if never stopped
    // (warm false: the next reading starts a warm-up in any case).
    explicit Estimator(const Baseline &restored, bool warm = true);

    // Takes in a valid, heat-stable reading. A reading at or before the last
    // one changes nothing and is counted (out_of_order()), unless it is more
    // than kLongGapS before it: a clock set back, taken as after a long gap.
    // A clock set back by more than that moves what was learned back with it
    // (the warm-up and the period start again); a reading that goes on from
    // the times before the step, within kLongGapS of them and before the
    // new times have run on for kConfirmAheadS, undoes it: a stale stamp
    // costs its own reading, not what was learned. A reading more than kAheadS
    // after the last is held back (held_ahead()) until later readings have
    // run on from it consistently for kConfirmAheadS; then it is a long gap,
    // what was learned moves ahead with it and the period starts again. A
    // clock's step in either direction moves the burn-in's start with it:
    // its 48 hours are of this chip's readings.
    // A resistance outside kMinGasOhm to kMaxGasOhm (or not a number), or a
    // time beyond kMaxTimeMs either side of 0, changes nothing (the last
    // estimate is returned); a temperature that is not
    // finite, or a humidity not above 0 and up to 100 %RH (saturated air),
    // is taken as absent; a temperature and humidity that no room gives (more
    // than kMaxRoomWaterG, or a step of more than kMaxStepC within kStepS)
    // hold the reading out (held_out()), the last estimate returned; so does
    // a resistance stuck at one value (kStuckReadings, stuck()).
    Estimate update(const Reading &reading);

    // The window from now on; what was learned stays.
    void set_window(double window_s);
    [[nodiscard]] double window_s() const { return window_s_; }

    [[nodiscard]] const std::optional<Estimate> &last() const { return last_; }
    // Readings ignored because they were not later than the last one.
    [[nodiscard]] uint64_t out_of_order() const { return out_of_order_; }
    // Readings held out because their temperature and humidity no room gives.
    [[nodiscard]] uint64_t held_out() const { return held_out_; }
    // Readings held out because their resistance was stuck (kStuckReadings).
    [[nodiscard]] uint64_t stuck() const { return stuck_; }
    // The readings alike in the current stuck run, 0 when there is none.
    [[nodiscard]] int stuck_run() const { return same_count_ >= kStuckReadings ? same_count_ : 0; }
    // Readings held back because they were far ahead of the last one.
    [[nodiscard]] uint64_t held_ahead() const { return held_ahead_; }
    // Whether the estimates (VOC and CO2 equivalents) are given.
    void set_estimates(bool on) { estimates_ = on; }
    // The time of the last reading taken in; none before the first.
    [[nodiscard]] const std::optional<int64_t> &last_ms() const { return last_ms_; }
    // Nothing before the first reading after the warm-up.
    [[nodiscard]] const std::optional<Baseline> &baseline() const { return baseline_; }

private:
    void learn(Baseline &b, double s, std::optional<double> ah, double dt_s, int64_t t, bool burn_in);

    bool implausible(const Reading &reading);
    bool stuck_reading(const Reading &reading);

    uint64_t out_of_order_ = 0;
    uint64_t held_out_ = 0;
    uint64_t held_ahead_ = 0;
    uint64_t stuck_ = 0;
    // The resistance of the last readings, how many in a row had it with
    // figures that moved, and the figures of the last.
    double same_ohm_ = 0;
    int same_count_ = 0;
    std::optional<double> same_temperature_c_, same_humidity_pct_;
    bool estimates_ = true;
    std::optional<double> last_temperature_c_;  // of the last reading taken in
    std::optional<int64_t> last_temperature_ms_;
    bool resumed_ = false;                  // last_ms_ is a restored state's
    std::optional<int64_t> ahead_from_ms_;  // a run of readings far ahead: its first
    std::optional<int64_t> ahead_last_ms_;  //   and its last
    // A clock set back: the estimator before it, until the new times have
    // run on for kConfirmAheadS. A reading that goes on from the old times
    // instead (a stale stamp among the right ones) returns to it.
    std::shared_ptr<const Estimator> before_step_;
    int64_t step_ms_ = 0;  // the first reading after the step
    double window_s_ = kDefaultWindowS;
    std::optional<int64_t> first_seen_ms_;
    std::optional<Baseline> baseline_;
    std::optional<int64_t> last_ms_;
    int64_t warm_from_ms_ = 0;
    std::optional<Estimate> last_;
};

// A short name of this chip, from its calibration (unique to each part):
// "cal-" and 16 hex digits.
std::string sensor_identity(const bme680_calibration &calibration);

// The state file: what the baseline was learned for, and the baseline.
struct SavedState {
    std::string sensor;  // sensor_identity
    std::string heater;  // "TARGET_C:MS", the heater profile the resistance depends on
    Baseline baseline;
};

inline constexpr int kStateFormat = 4;  // formats 1 to 3 are still read
// Times before this (2020-01-01) are of a clock that was never set: a board
// without a real-time clock starts at 1970 until the network sets it. A
// state of such times has no age that can be told.
inline constexpr int64_t kClockSetMs = 1577836800000;
// How far a clock can be found behind: twice the span a state's times may
// have (1970 +- 292 years).
inline constexpr int64_t kMaxClockBehindMs = 2 * kMaxTimeMs;
inline constexpr int64_t kStateMaxAgeMs = int64_t{30} * 24 * 3600 * 1000;

std::string render_state(const SavedState &state);
// The state the text holds, or a failure (kDataError) naming what is wrong with it.
station::Result<SavedState> parse_state(const std::string &text);

// Writes atomically: a temporary file in the same folder, renamed over the
// old one; durable: flushed to disk first, and the folder after. A symbolic
// link its own user or root made is followed; temporary files that earlier
// saves left behind (killed midway) are removed. A failure names the step,
// the file and the cause (kIoError, with the errno where there is one).
std::optional<station::Failure> save_state(const std::string &path, const SavedState &state, bool durable = true);

// Text with its control characters written as \xNN, for messages that quote
// a file's contents to a terminal.
std::string printable(const std::string &text);

// Moves every time of a baseline by delta_ms (a clock that was set back);
// the current period starts again at the new last reading.
void shift_times(Baseline &b, int64_t delta_ms);

// What a saved state gives at start.
struct Restored {
    std::optional<Baseline> baseline;  // when it fits
    // Its last reading was later than now (a clock set back, a board without
    // one before it is set), or it was written under a clock that was wrong
    // then (never set, or found behind): what it learned is kept, moved to
    // now, and the next reading starts a warm-up.
    bool clock_back = false;
    // When the chip was first seen, from a file of this chip that did not fit
    // otherwise (another heater, too old): its burn-in is over all the same.
    std::optional<int64_t> first_seen_ms;
    std::optional<double> window_s;
    std::string warning;  // why it was not taken, or empty
};
// The state at path when it was learned for this sensor and heater profile
// and is not older than kStateMaxAgeMs at now_ms; one from its future, or
// one that looks older only because the clock that wrote it was wrong, is
// moved to now (clock_back, with a warning); a missing, unreadable,
// corrupt or foreign file gives a warning instead.
Restored restore_state(const std::string &path, const std::string &sensor, const std::string &heater, int64_t now_ms);

}  // namespace bme680::air_quality
