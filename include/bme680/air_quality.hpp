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
#include <optional>
#include <string>

#include "bme680/bme680.h"

namespace bme680::air_quality {

// How far to trust the index.
enum class Status : uint8_t {
    WarmingUp,  // the heater's first minutes, at start and after a long gap
    Learning,   // the baseline is still forming
    Ready,
};
// "warming_up", "learning", "ready"
const char *status_name(Status status);

// The index in plain words.
enum class Band : uint8_t { Clean, Moderate, High, VeryHigh };
// "clean", "moderate", "high", "very high"
const char *band_name(Band band);
Band band_of(double index);

// The constants, with their reasons in docs/air-quality.md.
inline constexpr double kHumiditySlope = 0.04;                 // ln(ohm) per g/m^3 of water vapour
inline constexpr double kReferenceHumidity = 10.0;             // g/m^3 the compensated resistance is quoted at
inline constexpr double kIndexPerHalving = 100.0;              // index points per halving of the resistance
inline constexpr double kLevelTimeConstantS = 12 * 3600.0;     // the baseline's forgetting
inline constexpr double kSpreadTimeConstantS = 24 * 3600.0;    // the spread's forgetting
inline constexpr double kHeldTimeConstantS = 7 * 24 * 3600.0;  // learning while far on the polluted side
inline constexpr double kPollutedSpreads = 3.0;                // far: this many spreads below the baseline,
inline constexpr double kPollutedMinimum = 0.15;               // and at least this much (ln units)
inline constexpr double kSpreadFloor = 0.02;                   // ln units: the gate never narrows below this
inline constexpr double kSpreadStart = 0.05;
inline constexpr double kWarmUpS = 300;           // the heater's first minutes
inline constexpr double kLongGapS = 1800;         // samples further apart start a warm-up again
inline constexpr double kLearningS = 4 * 3600.0;  // clean-air time before the baseline is trusted

// Saturation vapour pressure over water in hPa (Magnus form, Sonntag's
// constants 6.112 hPa, 17.62, 243.12 degC).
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

// What is learned, and what the state file keeps.
struct Baseline {
    double level = 0;      // typical clean-air ln(ohm), humidity-compensated
    double spread = 0;     // its typical deviation, ln units
    double learned_s = 0;  // clean-air time learned from
    int64_t last_ms = 0;   // the last reading taken in

    bool operator==(const Baseline &) const = default;
};

struct Estimate {
    double index = 100;  // 0 to 500, whole numbers
    Status status = Status::WarmingUp;
    Band band = Band::Clean;
    double compensated_ohm = 0;  // the resistance at the reference humidity
    double baseline_ohm = 0;     // the clean-air level; 0 before there is one
};

// The resistances the sensor can report: every reading of its gas ranges
// lies between about 175 ohm and 30 Mohm. Outside, a resistance is a wrong
// value (a log's 0 or 1 ohm, 10^12 ohm), never a reading.
inline constexpr double kMinGasOhm = 100;
inline constexpr double kMaxGasOhm = 3e7;

class Estimator {
public:
    Estimator() = default;
    // Goes on from a saved baseline; a reading more than kLongGapS after its
    // last one starts a warm-up, a closer one continues as if never stopped.
    explicit Estimator(const Baseline &restored);

    // Takes in a valid, heat-stable reading. A reading at or before the last
    // one changes nothing and is counted (out_of_order()), unless it is more
    // than kLongGapS before it: a clock set back, taken as after a long gap.
    // A resistance outside kMinGasOhm to kMaxGasOhm (or not a number) changes
    // nothing (the last estimate is returned); a temperature that is not
    // finite, or a humidity that is not strictly between 0 and 100 %RH, is
    // taken as absent.
    Estimate update(const Reading &reading);

    [[nodiscard]] const std::optional<Estimate> &last() const { return last_; }
    // Readings ignored because they were not later than the last one.
    [[nodiscard]] uint64_t out_of_order() const { return out_of_order_; }
    // The time of the last reading taken in; none before the first.
    [[nodiscard]] const std::optional<int64_t> &last_ms() const { return last_ms_; }
    // Nothing before the first reading after the warm-up.
    [[nodiscard]] const std::optional<Baseline> &baseline() const { return baseline_; }

private:
    uint64_t out_of_order_ = 0;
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

inline constexpr int kStateFormat = 1;
inline constexpr int64_t kStateMaxAgeMs = int64_t{30} * 24 * 3600 * 1000;

std::string render_state(const SavedState &state);
// A failure names what is wrong with the text.
std::optional<std::string> parse_state(const std::string &text, SavedState &out);

// Writes atomically: a temporary file in the same folder, renamed over the
// old one; durable: flushed to disk first, and the folder after. A symbolic
// link its own user or root made is followed; temporary files that earlier
// saves left behind (killed midway) are removed. A failure names the step,
// the file and the cause.
std::optional<std::string> save_state(const std::string &path, const SavedState &state, bool durable = true);

// Text with its control characters written as \xNN, for messages that quote
// a file's contents to a terminal.
std::string printable(const std::string &text);

// What a saved state gives at start.
struct Restored {
    std::optional<Baseline> baseline;  // when it fits
    std::string warning;               // why it was not taken, or empty
};
// The state at path when it was learned for this sensor and heater profile
// and is not older than kStateMaxAgeMs at now_ms (nor from its future); a
// missing, unreadable, corrupt or foreign file gives a warning instead.
Restored restore_state(const std::string &path, const std::string &sensor, const std::string &heater, int64_t now_ms);

}  // namespace bme680::air_quality
