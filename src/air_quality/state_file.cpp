// The baseline on disk: a few lines of "key value" text under a header line
// that names the format, small enough to read by eye and to mend by hand.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "bme680/air_quality.hpp"

namespace bme680::air_quality {
namespace {

constexpr const char *kHeader = "bme680-air-quality";
constexpr std::size_t kMaxStateBytes = 4096;
// The last time the clock can hold: 2262-04-11 (ms since 1970).
constexpr int64_t kMaxLastMs = kMaxTimeMs;

// The shortest text that reads back as the same double.
std::string real(double v) {
    char text[40];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
    return ec == std::errc{} ? std::string(text, end) : "nan";
}

bool parse_real(const std::string &text, double &out) {
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc{} && ptr == end && std::isfinite(out);
}

bool parse_int(const std::string &text, int64_t &out) {
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc{} && ptr == end;
}

std::string errno_text() {
    return std::strerror(errno);
}

station::Failure io_failure(std::string message, int error_number = 0) {
    return station::Failure{.code = station::kIoError, .message = std::move(message), .error_number = error_number};
}

std::string folder_of(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a state path stands for: the path itself, or where a symbolic
// link that its own user (or root) made points. A link someone else made is
// not followed: in a shared folder it could send the writes anywhere.
station::Result<std::string> resolve(const std::string &path) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
        return path;
    }
    if (link.st_uid != ::geteuid() && link.st_uid != 0) {
        return io_failure(path + " is a symbolic link of user " + std::to_string(link.st_uid) + ", not followed");
    }
    char target[PATH_MAX];
    if (::realpath(path.c_str(), target) == nullptr) {
        // A link to a file not made yet: its target, beside which it will be.
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0) {
            const int cause = errno;
            return io_failure(path + ": reading the link: " + std::strerror(cause), cause);
        }
        target[n] = '\0';
        return target[0] == '/' ? std::string(target) : folder_of(path) + "/" + target;
    }
    return std::string(target);
}

// Temporary files of earlier saves of this state that did not finish (the
// process was killed between making and renaming one): NAME.XXXXXX beside it.
void remove_stale_temporaries(const std::string &path) {
    const std::string prefix = name_of(path) + ".";
    DIR *dir = ::opendir(folder_of(path).c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
            (void)::unlinkat(::dirfd(dir), name.c_str(), 0);
        }
    }
    ::closedir(dir);
}

// Writes all of data, or says why not.
bool write_all(int fd, const std::string &data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string printable(const std::string &text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// The levels a baseline can have learned: ln ohm of the sensor's range
// (kMinGasOhm to kMaxGasOhm: 4.61 to 17.22) with the humidity correction
// either way (-0.4 at no water, +1.2 at kMaxRoomWaterG), and a margin. A
// reference beyond them (ln 10^13 ohm) would read 500 in clean air for
// weeks while it fell.
constexpr double kMinLevel = 4.0;
constexpr double kMaxLevel = 18.5;
// The most a spread of such levels can be: the widest deviation between two.
constexpr double kMaxSpread = kMaxLevel - kMinLevel;

// The fields of format 2, each with its range: what a plausible state holds,
// so that a value read back can never put the estimate outside what it
// could have learned (levels within kMinLevel to kMaxLevel, water vapour
// 0 to 600 g/m^3, times within the clock's).
struct RealField {
    const char *key;
    double Baseline::*value;
    double min, max;
};
constexpr RealField kReals[] = {
    {"reference", &Baseline::reference, kMinLevel, kMaxLevel},   {"smooth", &Baseline::smooth, kMinLevel, kMaxLevel},
    {"spread", &Baseline::spread, kSpreadFloor, kMaxSpread},     {"learned_s", &Baseline::learned_s, 0, kMaxLearnedS},
    {"window_s", &Baseline::window_s, kMinWindowS, kMaxWindowS}, {"reference_ah", &Baseline::reference_ah, 0, 600},
    {"block_peak_ah", &Baseline::block_peak_ah, 0, 600},         {"target_ah", &Baseline::target_ah, 0, 600},
    {"clean_run_s", &Baseline::clean_run_s, 0, kMaxLearnedS},
};
struct OptionalField {
    const char *key;
    std::optional<double> Baseline::*value;
};
constexpr OptionalField kOptionals[] = {
    {"block_peak", &Baseline::block_peak},
    {"low_peak", &Baseline::low_peak},
    {"target", &Baseline::target},
    {"static_reference", &Baseline::static_reference},
    {"clean_run_peak", &Baseline::clean_run_peak},  // from format 3 on
};
constexpr const char *kRecent = "recent";                // from format 3 on: comma-separated, or "none"
constexpr const char *kClockBehind = "clock_behind_ms";  // from format 4 on
constexpr int64_t kMaxBehindMs = kMaxClockBehindMs;
static_assert(kMaxBehindMs == 2 * kMaxLastMs);
struct TimeField {
    const char *key;
    int64_t Baseline::*value;
};
constexpr TimeField kTimes[] = {
    {"last_ms", &Baseline::last_ms},
    {"first_seen_ms", &Baseline::first_seen_ms},
    {"block_start_ms", &Baseline::block_start_ms},
};

using Fields = std::map<std::string, std::string>;

station::Failure out_of_range(const char *key, const std::string &text) {
    return station::Failure{station::kDataError, std::string{key} + " '" + text + "' is out of its range"};
}

std::optional<station::Failure> take_real(Fields &f, const char *key, double &out, double min, double max) {
    if (!parse_real(f[key], out) || out < min || out > max) {
        return out_of_range(key, f[key]);
    }
    return std::nullopt;
}

// Times before 1970 are a clock not set yet, whose state was moved back.
std::optional<station::Failure> take_time(Fields &f, const char *key, int64_t &out) {
    if (!parse_int(f[key], out) || out < -kMaxLastMs || out > kMaxLastMs) {
        return out_of_range(key, f[key]);
    }
    return std::nullopt;
}

std::optional<station::Failure> take_count(Fields &f, const char *key, int &out) {
    int64_t v = 0;
    if (!parse_int(f[key], v) || v < 0 || v > 100000) {
        return out_of_range(key, f[key]);
    }
    out = static_cast<int>(v);
    return std::nullopt;
}

// The last readings' signal: up to kMedianReadings ln(ohm) values.
std::optional<station::Failure> take_recent(Fields &f, std::vector<double> &out) {
    const std::string &text = f[kRecent];
    out.clear();
    if (text == "none") {
        return std::nullopt;
    }
    std::size_t at = 0;
    for (;;) {
        const auto comma = text.find(',', at);
        double v = 0;
        if (!parse_real(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at), v) ||
            v < kMinLevel || v > kMaxLevel || out.size() == static_cast<std::size_t>(kMedianReadings)) {
            return out_of_range(kRecent, text);
        }
        out.push_back(v);
        if (comma == std::string::npos) {
            return std::nullopt;
        }
        at = comma + 1;
    }
}

// Formats 2 to 4: every field of the baseline (format 2 lacks the last
// readings and the clean run's peak, formats 2 and 3 how far their clock
// was found behind).
std::optional<station::Failure> parse_fields_2(Fields &f, Baseline &b, int format) {
    std::optional<station::Failure> wrong;
    for (const RealField &r : kReals) {
        if (!wrong) {
            wrong = take_real(f, r.key, b.*r.value, r.min, r.max);
        }
    }
    if (format == 2) {
        f["clean_run_peak"] = "none";
    } else if (!wrong) {
        wrong = take_recent(f, b.recent);
    }
    if (format >= 4 && !wrong &&
        (!parse_int(f[kClockBehind], b.clock_behind_ms) || b.clock_behind_ms < 0 || b.clock_behind_ms > kMaxBehindMs)) {
        wrong = out_of_range(kClockBehind, f[kClockBehind]);
    }
    for (const OptionalField &o : kOptionals) {
        if (!wrong && f[o.key] != "none") {
            double v = 0;
            wrong = take_real(f, o.key, v, kMinLevel, kMaxLevel);
            b.*o.value = v;
        }
    }
    for (const TimeField &tf : kTimes) {
        if (!wrong) {
            wrong = take_time(f, tf.key, b.*tf.value);
        }
    }
    if (!wrong) {
        wrong = take_count(f, "low_blocks", b.low_blocks);
    }
    if (!wrong) {
        wrong = take_count(f, "clean_days", b.clean_days);
    }
    if (!wrong && f["last_clean_ms"] != "none") {
        int64_t v = 0;
        wrong = take_time(f, "last_clean_ms", v);
        b.last_clean_ms = v;
    }
    // Each time bounded by the others: a period ends within a day of its start.
    if (!wrong && (b.first_seen_ms > b.last_ms || b.block_start_ms > b.last_ms ||
                   (b.last_clean_ms && *b.last_clean_ms > b.last_ms))) {
        wrong = station::Failure{station::kDataError,
                                 "first_seen_ms, block_start_ms or last_clean_ms is later than last_ms"};
    }
    if (!wrong && static_cast<double>(b.last_ms - b.block_start_ms) > kBlockS * 1000) {
        wrong = station::Failure{station::kDataError, "block_start_ms is more than a period before last_ms"};
    }
    return wrong;
}

// Format 1 kept a level, a spread and the clean-air time: the level becomes
// the reference, and the chip counts as first seen when learning began, so
// a baseline learned for two days is past its burn-in.
std::optional<station::Failure> parse_fields_1(Fields &f, Baseline &b) {
    std::optional<station::Failure> wrong = take_time(f, "last_ms", b.last_ms);
    if (!wrong) {
        wrong = take_real(f, "level", b.reference, kMinLevel, kMaxLevel);
    }
    if (!wrong) {
        wrong = take_real(f, "spread", b.spread, kSpreadFloor, kMaxSpread);
    }
    if (!wrong) {
        wrong = take_real(f, "learned_s", b.learned_s, 0, kMaxLearnedS);
    }
    if (!wrong) {
        b.smooth = b.reference;
        b.first_seen_ms = std::max<int64_t>(0, b.last_ms - static_cast<int64_t>(b.learned_s * 1000));
        b.block_start_ms = b.last_ms;
    }
    return wrong;
}

std::vector<std::string> keys_of_format(int format) {
    if (format == 1) {
        return {"sensor", "heater", "last_ms", "level", "spread", "learned_s"};
    }
    // In the order render_state writes them, so that a truncated file names
    // the first line it lacks.
    std::vector<std::string> keys = {"sensor", "heater"};
    for (const TimeField &tf : kTimes) {
        keys.emplace_back(tf.key);
    }
    for (const RealField &r : kReals) {
        keys.emplace_back(r.key);
    }
    for (const OptionalField &o : kOptionals) {
        if (format != 2 || std::string{o.key} != "clean_run_peak") {
            keys.emplace_back(o.key);
        }
    }
    keys.insert(keys.end(), {"low_blocks", "clean_days", "last_clean_ms"});
    if (format != 2) {
        keys.emplace_back(kRecent);
    }
    if (format >= 4) {
        keys.emplace_back(kClockBehind);
    }
    return keys;
}

}  // namespace

std::string render_state(const SavedState &state) {
    const Baseline &b = state.baseline;
    std::string out = std::string{kHeader} + " " + std::to_string(kStateFormat) + "\n";
    const auto line = [&out](const char *key, const std::string &value) {
        out.append(key).append(" ").append(value).append("\n");
    };
    line("sensor", state.sensor);
    line("heater", state.heater);
    for (const TimeField &tf : kTimes) {
        line(tf.key, std::to_string(b.*tf.value));
    }
    for (const RealField &r : kReals) {
        line(r.key, real(b.*r.value));
    }
    for (const OptionalField &o : kOptionals) {
        line(o.key, b.*o.value ? real(*(b.*o.value)) : "none");
    }
    line("low_blocks", std::to_string(b.low_blocks));
    line("clean_days", std::to_string(b.clean_days));
    line("last_clean_ms", b.last_clean_ms ? std::to_string(*b.last_clean_ms) : "none");
    std::string recent;
    for (const double v : b.recent) {
        recent += (recent.empty() ? "" : ",") + real(v);
    }
    line(kRecent, recent.empty() ? "none" : recent);
    line(kClockBehind, std::to_string(b.clock_behind_ms));
    return out;
}

station::Result<SavedState> parse_state(const std::string &text) {
    const auto wrong_text = [](std::string message) {
        return station::Failure{.code = station::kDataError, .message = std::move(message)};
    };
    std::istringstream in(text);
    std::string line;
    // Lines may end in CRLF, as an editor on another system leaves them.
    const auto next_line = [&in, &line] {
        if (!std::getline(in, line)) {
            return false;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        return true;
    };
    if (!next_line() || line.rfind(std::string{kHeader} + " ", 0) != 0) {
        return wrong_text("it is not an air-quality state file (no '" + std::string{kHeader} + "' first line)");
    }
    const std::string format_text = line.substr(std::strlen(kHeader) + 1);
    const int format = format_text.size() == 1 && format_text[0] >= '1' && format_text[0] <= '0' + kStateFormat
                           ? format_text[0] - '0'
                           : 0;
    if (format == 0) {
        return wrong_text("its format is '" + format_text + "', this version reads 1 to " +
                          std::to_string(kStateFormat));
    }
    Fields fields;
    while (next_line()) {
        if (line.empty()) {
            continue;
        }
        const auto space = line.find(' ');
        const std::string key = line.substr(0, space);
        if (space == std::string::npos || !fields.emplace(key, line.substr(space + 1)).second) {
            return wrong_text("the line '" + line + "' is not a single 'key value'");
        }
    }
    const std::vector<std::string> keys = keys_of_format(format);
    for (const std::string &key : keys) {
        if (fields.count(key) == 0) {
            return wrong_text("it has no '" + key + "' line");
        }
    }
    if (fields.size() != keys.size()) {
        return wrong_text("it has lines this version does not know");
    }
    SavedState s;
    s.sensor = fields["sensor"];
    s.heater = fields["heater"];
    if (auto wrong = format == 1 ? parse_fields_1(fields, s.baseline) : parse_fields_2(fields, s.baseline, format)) {
        return wrong_text("a value is out of its range: " + wrong->message);
    }
    return s;
}

std::optional<station::Failure> save_state(const std::string &named, const SavedState &state, bool durable) {
    const std::string where = "saving the air-quality state to " + named;
    const auto resolved = resolve(named);
    if (!resolved) {
        station::Failure f = resolved.failure();
        f.message = where + ": " + f.message;
        return f;
    }
    const std::string &path = resolved.value();
    remove_stale_temporaries(path);
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        const int cause = errno;
        return io_failure(where + ": creating a temporary file beside it: " + std::strerror(cause), cause);
    }
    // Readable like any state file: the baseline says nothing private.
    (void)::fchmod(fd, 0644);
    const bool written = write_all(fd, render_state(state));
    const int write_errno = errno;
    const bool synced = written && (!durable || ::fsync(fd) == 0);
    const int sync_errno = errno;
    if (::close(fd) != 0 || !written || !synced) {
        const int cause = !written ? write_errno : !synced ? sync_errno : errno;
        (void)::unlink(temporary.c_str());
        return io_failure(where + ": writing " + temporary + ": " + std::strerror(cause), cause);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int cause = errno;
        (void)::unlink(temporary.c_str());
        return io_failure(where + ": renaming " + temporary + " over it: " + std::strerror(cause), cause);
    }
    // The rename lasts once the folder is on disk too.
    const int dir = durable ? ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (dir >= 0) {
        (void)::fsync(dir);
        (void)::close(dir);
    }
    return std::nullopt;
}

Restored restore_state(const std::string &path, const std::string &sensor, const std::string &heater, int64_t now_ms) {
    Restored r;
    const std::string where = "the air-quality state " + path;
    const auto resolved = resolve(path);
    if (!resolved) {
        r.warning = where + " is ignored: " + resolved.failure().message + "; learning from scratch";
        return r;
    }
    const std::string &file = resolved.value();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        r.warning = errno == ENOENT ? where + " does not exist yet: learning from scratch"
                                    : where + " cannot be opened (" + errno_text() + "): learning from scratch";
        return r;
    }
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            r.warning = where + " cannot be read (" + errno_text() + "): learning from scratch";
            (void)::close(fd);
            return r;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxStateBytes) {
            r.warning = where + " is larger than " + std::to_string(kMaxStateBytes) +
                        " bytes: not a state file; learning from scratch";
            (void)::close(fd);
            return r;
        }
    }
    (void)::close(fd);
    const auto parsed = parse_state(text);
    if (!parsed) {
        r.warning = where + " is ignored: " + printable(parsed.failure().message) + "; learning from scratch";
        return r;
    }
    const SavedState &saved = parsed.value();
    if (saved.sensor == sensor) {
        // (From the future, it is moved back with the clock, as its baseline
        // would be: not a burn-in until the clock has caught up.)
        r.first_seen_ms = saved.baseline.first_seen_ms - std::max<int64_t>(0, saved.baseline.last_ms - now_ms);
        r.window_s = saved.baseline.window_s;
    }
    if (saved.sensor != sensor) {
        r.warning = where + " is ignored: it was learned by sensor " + printable(saved.sensor) + ", this is " + sensor +
                    "; learning from scratch";
    } else if (saved.heater != heater) {
        r.warning = where + " is ignored: it was learned with heater " + printable(saved.heater) + ", now it is " +
                    heater + "; learning from scratch";
    } else if (saved.baseline.last_ms > now_ms + 60000) {
        // A clock set back, or a board without one before it is set: what
        // was learned holds all the same. The warm-up and the current period
        // start again; beyond a day, the evidence for a lower reference
        // (periods of an unknown past) is dropped too.
        const int64_t ahead_ms = saved.baseline.last_ms - now_ms;
        Baseline b = saved.baseline;
        shift_times(b, -ahead_ms);
        // Its times now lie behind the ones it had: remembered, so that the
        // file this run writes is not taken as old once the clock is set.
        b.clock_behind_ms = std::min(kMaxBehindMs, b.clock_behind_ms + ahead_ms);
        const bool far = static_cast<double>(ahead_ms) > kBlockS * 1000;
        if (far) {
            b.low_blocks = 0;
            b.low_peak.reset();
            b.target.reset();
        }
        r.baseline = b;
        r.clock_back = true;
        r.warning = where + ": its last reading is later than now by " + std::to_string(ahead_ms / 1000) +
                    " s (a clock set back?): kept what it learned, warming up again and starting the 24-hour period "
                    "anew" +
                    (far ? " without the evidence of the earlier periods" : "");
    } else if (const int64_t age_ms = now_ms - saved.baseline.last_ms;
               age_ms > kStateMaxAgeMs &&
               (saved.baseline.last_ms < kClockSetMs ||
                (saved.baseline.clock_behind_ms > 0 && age_ms - saved.baseline.clock_behind_ms <= kStateMaxAgeMs))) {
        // Written under a clock that was wrong then: never set (a board
        // without a real-time clock at 1970), or found behind the state it
        // restored (one at its image's build date) and not yet set right.
        // Not old: kept, moved to now, as after a long gap of unknown length.
        Baseline b = saved.baseline;
        shift_times(b, age_ms);
        b.clock_behind_ms = 0;
        b.low_blocks = 0;
        b.low_peak.reset();
        b.target.reset();
        r.baseline = b;
        r.clock_back = true;
        r.warning =
            where + ": its last reading is " + std::to_string(age_ms / 86400000) + " days before now, " +
            (saved.baseline.last_ms < kClockSetMs ? "of a clock that was not set yet"
                                                  : "of a clock that was then behind by " +
                                                        std::to_string(saved.baseline.clock_behind_ms / 1000) + " s") +
            ": kept what it learned, moved to now, warming up again and starting the 24-hour period anew "
            "without the evidence of the earlier periods";
    } else if (now_ms - saved.baseline.last_ms > kStateMaxAgeMs) {
        r.warning = where + " is ignored: it is " + std::to_string((now_ms - saved.baseline.last_ms) / 86400000) +
                    " days old, older than 30; learning from scratch";
    } else {
        r.baseline = saved.baseline;
    }
    return r;
}

}  // namespace bme680::air_quality
