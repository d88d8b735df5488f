/*
 * Builds the answers of the JSON API: the latest state of each sensor as one document, and the
 * history as JSON or CSV streamed in pieces. The history sources are called through next(), which
 * adds text up to a wanted size and keeps its place in members, so that the next call goes on
 * where the last one stopped. JSON holds one sensor's rows while it writes them column by column;
 * CSV writes row by row. history_answer_bytes() works out the memory such an answer needs, and the
 * source holds a budget lease until its last text is written.
 */
#include "outlets/json_api.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <numeric>

#include "bme680/station/time_format.hpp"
#include "outlets/formats.hpp"

namespace bme680::outlets {
namespace {

using nlohmann::json;

// The value rounded as `read` prints it, or null.
json rounded(const std::optional<double> &v, int decimals) {
    return json(json_number(v, decimals));
}

// Needs s.latest to be set; render_latest() checks that before it calls.
nlohmann::ordered_json state_sample_json(const service::SensorState &s) {
    const station::Sample &x = *s.latest;
    nlohmann::ordered_json j = sample_json(x);
    if (s.gas_time && x.gas_ohm) {
        // The age is measured against the sample's own time, not the present: a sample at 10.0 s
        // with gas from 7.5 s gives 2.5. Without a gas value there is no key at all.
        j["gas_age_s"] = rounded(std::chrono::duration<double>(x.time - *s.gas_time).count(), 3);
    }
    return j;
}

}  // namespace

std::string render_latest(const std::vector<service::SensorState> &sensors) {
    // Made an array at once, so that no sensors give an empty list and not null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const service::SensorState &s : sensors) {
        // A list made up only of pairs that start with a string becomes an object. The error is
        // null while the sensor is up, even if an old message is still stored, and the error
        // counts of all kinds are added up into one.
        list.push_back({
            {"sensor", s.name},
            {"up", s.up},
            {"bus", s.bus},
            {"address", s.address},
            {"sample", s.latest ? state_sample_json(s) : nlohmann::ordered_json(nullptr)},
            {"error",
             s.up || s.last_error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.last_error)},
            {"errors", std::accumulate(s.errors.begin(), s.errors.end(), uint64_t{0},
                                       [](uint64_t sum, const auto &kind) { return sum + kind.second; })},
        });
    }
    return nlohmann::ordered_json{{"sensors", list}}.dump();
}

namespace {

using service::HistoryBucket;
using service::HistoryPoint;
using service::kHistoryFields;
using service::Store;

int64_t ms_of(service::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Fractions of a millisecond are cut off: 1.5 s gives 1500.
int64_t span_ms(double seconds) {
    return static_cast<int64_t>(seconds * 1000.0);
}

// Points read from the store a piece at a time.
constexpr std::size_t kPiece = 256;

// The first and last instant an answer asks about.
struct Span {
    int64_t until_ms;
    int64_t from_ms;
    service::Clock::time_point since;
};

// Until 100000 ms with 60 s asked gives from 40000 ms. The start is kept twice, as a number for
// copy_history() and as a time point for buckets().
Span span_of(const HistoryQuery &q) {
    const int64_t until = ms_of(q.until);
    return {until, until - span_ms(q.seconds), q.until - std::chrono::milliseconds(span_ms(q.seconds))};
}

// Writes an object per sensor with one array per column, so all arrays of a sensor must have the
// same length and order. The phases go from Start to Sensor, then between Column and Sensor until
// no sensor is left. The store is held by reference and has to outlive the source.
class HistoryJson final : public http::BodySource {
public:
    HistoryJson(const Store &store, const HistoryQuery &q, http::Budget::Lease lease)
        : store_(store), q_(q), lease_(std::move(lease)), span_(span_of(q)) {}

    // Returns true once out has reached the wanted size, even in the middle of a column, and false
    // after the closing text. The size is checked between steps, so the text may run a little past
    // it.
    bool next(std::string &out, std::size_t want) override {
        while (out.size() < want) {
            switch (phase_) {
                case Phase::Start:
                    out += "{\"interval_s\":";
                    append_json_double(out, q_.interval_s);
                    out += ",\"memory_s\":";
                    append_json_double(out, q_.memory_s);
                    if (q_.points > 0) {
                        out += ",\"points\":" + std::to_string(q_.points);
                    }
                    out += ",\"sensors\":{";
                    phase_ = Phase::Sensor;
                    break;
                case Phase::Sensor:
                    if (sensor_ == store_.sensor_count()) {
                        finish(out);
                        return false;
                    }
                    // Loaded once per sensor, before its first column, as each column walks the
                    // same rows again.
                    load();
                    if (sensor_ > 0) {
                        out += ',';
                    }
                    // Dumped as JSON so that quotes and other special characters in the name are
                    // escaped.
                    out += json(store_.sensor_name(sensor_)).dump();
                    out += ":{";
                    column_ = 0;
                    row_ = 0;
                    phase_ = Phase::Column;
                    break;
                case Phase::Column:
                    if (column_ == columns()) {
                        out += '}';
                        ++sensor_;
                        phase_ = Phase::Sensor;
                        break;
                    }
                    // A column can take several calls; the flag keeps its name and bracket from
                    // being written again when it is resumed.
                    if (!column_open_) {
                        out += column_ == 0 ? "\"" : ",\"";
                        out += column_name();
                        out += "\":[";
                        column_open_ = true;
                    }
                    write_rows(out, want);
                    // Also true at once for a sensor without rows, whose columns become empty
                    // arrays.
                    if (row_ == rows()) {
                        out += ']';
                        ++column_;
                        row_ = 0;
                        column_open_ = false;
                    }
                    break;
            }
        }
        return true;
    }

private:
    enum class Phase { Start, Sensor, Column };

    // The time, then one column per field, or three per field for buckets: mean, lowest and
    // highest.
    [[nodiscard]] std::size_t columns() const { return 1 + kHistoryFields * (q_.points > 0 ? 3 : 1); }
    [[nodiscard]] std::size_t rows() const { return q_.points > 0 ? buckets_.size() : points_.size(); }
    [[nodiscard]] std::string column_name() const {
        if (column_ == 0) {
            return "time";
        }
        const std::size_t c = column_ - 1;
        if (q_.points == 0) {
            return station::kHistory[c]->key;
        }
        static constexpr const char *kSuffix[] = {"", "_min", "_max"};
        // Column 5 gives c = 4, so field 4 / 3 = 1 with suffix 4 % 3 = 1: the second field's _min.
        // write_rows() picks its value by the same sums, so the suffixes and its values array must
        // keep the same order.
        return std::string{station::kHistory[c / 3]->key} + kSuffix[c % 3];
    }

    // The sensor's points in the span (or its buckets), held while its
    // columns are written: the columns of one sensor agree whatever comes
    // into or drops out of the ring meanwhile.
    void load() {
        if (q_.points > 0) {
            service::BucketSpan span;
            buckets_ = store_.buckets(sensor_, span_.since, q_.until, q_.points, &span);
            // A sensor without buckets must not affect the reported start or width. The other
            // sensors share one figure each: the earliest start and the widest bucket.
            if (!buckets_.empty()) {
                earliest_ms_ = std::min(earliest_ms_, span.from_ms);
                width_ms_ = std::max(width_ms_, span.width_ms);
            }
            return;
        }
        points_.clear();
        std::array<HistoryPoint, kPiece> piece;
        // The lower bound passed to copy_history() is exclusive, so it starts one millisecond
        // early to take in a point at from_ms itself.
        int64_t after = span_.from_ms - 1;
        for (;;) {
            const std::size_t n = store_.copy_history(sensor_, after, span_.until_ms, piece.data(), kPiece);
            points_.insert(points_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
            // A piece that is not full is the last: 600 points come as 256, 256 and 88. With
            // exactly 512 a third call brings none and ends the loop.
            if (n < kPiece) {
                break;
            }
            after = piece[n - 1].time_ms;
        }
        if (!points_.empty()) {
            earliest_ms_ = std::min(earliest_ms_, points_.front().time_ms);
        }
    }

    void write_rows(std::string &out, std::size_t want) {
        const std::size_t n = rows();
        // Stops when enough text is there and leaves row_ at the next row to write. The continue
        // statements below still advance it.
        for (; row_ < n && out.size() < want; ++row_) {
            if (row_ > 0) {
                out += ',';
            }
            if (q_.points == 0) {
                const HistoryPoint &p = points_[row_];
                if (column_ == 0) {
                    append_json_double(out, static_cast<double>(p.time_ms) / 1000.0);
                    continue;
                }
                const std::size_t i = column_ - 1;
                // Bit i of present belongs to kHistory[i]. A missing value is written as null and
                // not skipped, or the later values would shift against the time column.
                if ((p.present & (1u << i)) != 0) {
                    // Rounding also removes the digits that widening a float brings in: 0.1f as a
                    // double is about 0.1000000015.
                    append_json_number(out, static_cast<double>(p.values[i]), station::kHistory[i]->decimals);
                } else {
                    out += "null";
                }
                continue;
            }
            const HistoryBucket &b = buckets_[row_];
            if (column_ == 0) {
                append_json_double(out, static_cast<double>(b.time_ms) / 1000.0);
                continue;
            }
            const std::size_t i = (column_ - 1) / 3;
            // A bucket can have values for some fields and none for others; without a count there
            // is no mean, lowest or highest to show.
            if (b.count[i] == 0) {
                out += "null";
                continue;
            }
            const float values[] = {b.mean[i], b.min[i], b.max[i]};
            append_json_number(out, static_cast<double>(values[(column_ - 1) % 3]), station::kHistory[i]->decimals);
        }
    }

    // The start is clamped to the span, as a bucket may begin before it. Until 100000 and from
    // 40000, an earliest point at 70000 gives 30 s, while one at 30000 gives 60 s and not 70.
    // Without data in any sensor it is 0. This can only be written at the end, when all sensors
    // have been loaded.
    void finish(std::string &out) {
        // What the data covers: from the earliest point (or bucket) any
        // sensor has in the span to the time of the question.
        const int64_t covered = earliest_ms_ == kNone ? 0 : span_.until_ms - std::max(earliest_ms_, span_.from_ms);
        out += "},\"seconds\":";
        append_json_double(out, static_cast<double>(covered) / 1000.0);
        if (q_.points > 0) {
            out += ",\"bucket_s\":";
            append_json_double(out, static_cast<double>(width_ms_) / 1000.0);
        }
        out += ",\"asked_s\":";
        append_json_double(out, q_.seconds);
        out += '}';
        points_ = {};
        buckets_ = {};
        lease_ = {};
    }

    // The largest value, so that std::min takes the first real time over it.
    static constexpr int64_t kNone = INT64_MAX;
    const Store &store_;
    HistoryQuery q_;
    http::Budget::Lease lease_;
    Span span_;
    Phase phase_ = Phase::Start;
    std::size_t sensor_ = 0;
    std::size_t column_ = 0;
    std::size_t row_ = 0;
    bool column_open_ = false;
    std::vector<HistoryPoint> points_;
    std::vector<HistoryBucket> buckets_;
    int64_t earliest_ms_ = kNone;
    int64_t width_ms_ = 0;
};

// Every sample for up to a day, a mean a minute beyond.
std::size_t csv_points(const HistoryQuery &q) {
    // Two days, 172800 s, become 2880 buckets when no number of points was given; a number that
    // was given is kept.
    return q.points == 0 && q.seconds > service::kHistorySeconds ? static_cast<std::size_t>(q.seconds / 60) : q.points;
}

// Writes the sensors one after the other, each row starting with the sensor's name. Single samples
// are fetched piece by piece and not held; only buckets are loaded for the whole sensor. The store
// has to outlive this source too.
class HistoryCsv final : public http::BodySource {
public:
    HistoryCsv(const Store &store, const HistoryQuery &q, http::Budget::Lease lease)
        : store_(store), q_(q), lease_(std::move(lease)), span_(span_of(q)) {
        // Settled once here, so that the rest of the class only has to ask whether points is above
        // zero. history_answer_bytes() uses the same function and so reckons with the same number.
        q_.points = csv_points(q);
    }

    bool next(std::string &out, std::size_t want) override {
        if (!started_) {
            // The extra column in front matches the quoted name that write_row() puts before each
            // line.
            out += "sensor," + header_line(Format::Csv, false);
            started_ = true;
        }
        // The size is checked between pieces, so one call can go past it by up to a piece of rows.
        while (out.size() < want) {
            if (sensor_ == store_.sensor_count()) {
                lease_ = {};
                return false;
            }
            // Done once per sensor: the flag stays set over several calls and is cleared after the
            // sensor's last piece.
            if (!open_) {
                open_ = true;
                after_ = span_.from_ms - 1;
                quoted_ = "\"";
                for (const char c : store_.sensor_name(sensor_)) {
                    // CSV doubles a quote inside a quoted cell: a"b becomes "a""b". The quotes
                    // also keep a comma in the name from splitting the cell.
                    quoted_ += c == '"' ? std::string("\"\"") : std::string(1, c);
                }
                quoted_ += "\",";
                if (q_.points > 0) {
                    buckets_ = store_.buckets(sensor_, span_.since, q_.until, q_.points);
                    row_ = 0;
                }
            }
            if (!write_piece(out)) {
                open_ = false;
                buckets_ = {};
                ++sensor_;
            }
        }
        return true;
    }

private:
    // A piece of the sensor's rows; false once its last is written.
    bool write_piece(std::string &out) {
        if (q_.points > 0) {
            const std::size_t end = std::min(buckets_.size(), row_ + kPiece);
            for (; row_ < end; ++row_) {
                // Only the mean goes into the row; unlike the JSON answer, this one has no columns
                // for lowest and highest.
                write_row(out, buckets_[row_].mean_point());
            }
            return row_ < buckets_.size();
        }
        // On from the last row written, whatever came into or dropped out
        // of the ring meanwhile: rows in order, none twice.
        std::array<HistoryPoint, kPiece> piece;
        const std::size_t n = store_.copy_history(sensor_, after_, span_.until_ms, piece.data(), kPiece);
        for (std::size_t i = 0; i < n; ++i) {
            write_row(out, piece[i]);
        }
        if (n > 0) {
            after_ = piece[n - 1].time_ms;
        }
        // A full piece may have more behind it. If it was in fact the last, the next call finds
        // nothing, leaves after_ alone and returns false.
        return n == kPiece;
    }

    // Rebuilds a sample from the stored point, so that sample_line() formats history exactly as it
    // does a live sample. Fields the point lacks stay unset and come out as empty cells.
    void write_row(std::string &out, const HistoryPoint &p) const {
        station::Sample s;
        s.time = std::chrono::system_clock::time_point{std::chrono::milliseconds{p.time_ms}};
        for (std::size_t i = 0; i < kHistoryFields; ++i) {
            if ((p.present & (1u << i)) != 0) {
                s.*station::kHistory[i]->value = static_cast<double>(p.values[i]);
            }
        }
        // The two flags are derived here, not read from the point: both are true when it has a gas
        // value, else both are false.
        s.gas_valid = s.heat_stable = s.gas_ohm.has_value();
        out += quoted_;
        out += sample_line(Format::Csv, s, false);
    }

    const Store &store_;
    HistoryQuery q_;
    http::Budget::Lease lease_;
    Span span_;
    bool started_ = false;
    bool open_ = false;
    std::size_t sensor_ = 0;
    int64_t after_ = 0;
    std::string quoted_;
    std::vector<HistoryBucket> buckets_;
    std::size_t row_ = 0;
};

}  // namespace

std::size_t history_answer_bytes(const Store &store, const HistoryQuery &query, bool csv) {
    // Two pieces of text (one on the wire, one being made) and a piece of
    // points; then the one sensor's buckets or points held at a time.
    const std::size_t bytes = 2 * (http::kStreamChunk + 1024) + kPiece * sizeof(HistoryPoint);
    const std::size_t points = csv ? csv_points(query) : query.points;
    if (points > 0) {
        // There are as many buckets as points asked for at most, whichever format is written.
        return bytes + points * sizeof(HistoryBucket);
    }
    // CSV of single samples holds no more than the one piece already counted.
    if (csv) {
        return bytes;
    }
    // JSON holds all points of one sensor at a time, so the fullest sensor decides and not the
    // sum. The whole window is counted, even if the span asked for is shorter.
    std::size_t most = 0;
    for (std::size_t i = 0; i < store.sensor_count(); ++i) {
        most = std::max(most, store.window(i).size);
    }
    return bytes + most * sizeof(HistoryPoint);
}

std::shared_ptr<http::BodySource> history_json(const Store &store, const HistoryQuery &query,
                                               http::Budget::Lease lease) {
    return std::make_shared<HistoryJson>(store, query, std::move(lease));
}

std::shared_ptr<http::BodySource> history_csv(const Store &store, const HistoryQuery &query,
                                              http::Budget::Lease lease) {
    return std::make_shared<HistoryCsv>(store, query, std::move(lease));
}

}  // namespace bme680::outlets
