#include "service/store.hpp"

#include "bme680/station/failure.hpp"
#include "service/history_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bme680::service {
namespace {

// The start of the minute a time falls in (times before 1970 too).
int64_t minute_of(int64_t ms) {
    return ms - ((ms % History::kMinuteMs) + History::kMinuteMs) % History::kMinuteMs;
}

}  // namespace

using station::unix_ms;

// A point is a bucket of one.
void HistoryBucket::add(const HistoryPoint &p) {
    HistoryBucket one;
    one.min = one.max = one.mean = p.values;
    for (std::size_t i = 0; i < kHistoryFields; ++i) {
        one.count[i] = (p.present >> i) & 1u;
    }
    add(one);
}

HistoryPoint HistoryBucket::mean_point() const {
    HistoryPoint p;
    p.time_ms = time_ms;
    p.values = mean;
    p.present = present;
    return p;
}

void HistoryBucket::add(const HistoryBucket &b) {
    for (std::size_t i = 0; i < kHistoryFields; ++i) {
        if (b.count[i] == 0) {
            continue;
        }
        if (count[i] == 0) {
            min[i] = b.min[i];
            max[i] = b.max[i];
            mean[i] = b.mean[i];
        } else {
            min[i] = std::min(min[i], b.min[i]);
            max[i] = std::max(max[i], b.max[i]);
            const double total = static_cast<double>(count[i]) + static_cast<double>(b.count[i]);
            mean[i] = static_cast<float>(
                (static_cast<double>(mean[i]) * count[i] + static_cast<double>(b.mean[i]) * b.count[i]) / total);
        }
        count[i] += b.count[i];
        present = static_cast<uint8_t>(present | (1u << i));
    }
}

HistoryPoint History::add(const Sample &s) {
    HistoryPoint p;
    p.time_ms = unix_ms(s.time);
    for (std::size_t i = 0; i < kHistoryFields; ++i) {
        if (const std::optional<double> &v = s.*kHistory[i]->value; v && std::isfinite(*v)) {
            p.values[i] = static_cast<float>(*v);
            p.present = static_cast<uint8_t>(p.present | (1u << i));
        }
    }
    add(p);
    return p;
}

void History::add(const HistoryPoint &p) {
    if (const HistoryPoint *last = points_.newest(); last != nullptr && p.time_ms <= last->time_ms) {
        return;
    }
    points_.push(p);
    // A minute's bucket is closed by the first sample of a later minute.
    const int64_t minute = minute_of(p.time_ms);
    if (minute_ && minute_->time_ms != minute) {
        minutes_.push(*minute_);
        minute_.reset();
    }
    if (!minute_) {
        minute_ = HistoryBucket{};
        minute_->time_ms = minute;
    }
    minute_->add(p);
}

std::vector<HistoryPoint> History::since(Clock::time_point since) const {
    std::vector<HistoryPoint> out;
    const int64_t from = unix_ms(since);
    points_.each([&out, from](const HistoryPoint &p) {
        if (p.time_ms >= from) {
            out.push_back(p);
        }
    });
    return out;
}

std::size_t History::copy_after(int64_t after_ms, int64_t until_ms, HistoryPoint *out, std::size_t max) const {
    // Times rise along the ring: the first later than after_ms by halving.
    std::size_t lo = 0;
    std::size_t hi = points_.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (points_.at(mid).time_ms <= after_ms) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    std::size_t n = 0;
    for (std::size_t i = lo; i < points_.size() && n < max && points_.at(i).time_ms <= until_ms; ++i) {
        out[n++] = points_.at(i);
    }
    return n;
}

HistoryWindow History::window() const {
    HistoryWindow w;
    w.size = points_.size();
    w.capacity = points_.capacity();
    if (const HistoryPoint *p = points_.oldest()) {
        w.oldest_ms = p->time_ms;
        w.newest_ms = points_.newest()->time_ms;
    }
    return w;
}

std::vector<HistoryBucket> History::buckets(Clock::time_point since, Clock::time_point until, std::size_t count,
                                            BucketSpan *span_out) const {
    // Every sample when the ring reaches back to the start, or the ring has
    // every sample since the service started; else the minutes.
    int64_t from = unix_ms(since);
    const HistoryPoint *oldest = points_.oldest();
    const bool every_sample = !points_.full() || (oldest != nullptr && oldest->time_ms <= from);
    // The buckets span what there is: a service started a minute ago
    // answers an hour's question with the minute in full detail.
    if (every_sample && oldest != nullptr) {
        from = std::max(from, oldest->time_ms);
    } else if (!every_sample) {
        const HistoryBucket *first = minutes_.oldest() != nullptr ? minutes_.oldest() : &*minute_;
        from = std::max(minute_of(from), first->time_ms);
    }
    const int64_t span = std::max<int64_t>(unix_ms(until) - from, 1);
    const int64_t width = std::max<int64_t>((span + static_cast<int64_t>(count) - 1) / static_cast<int64_t>(count), 1);
    if (span_out != nullptr) {
        *span_out = {from, width};
    }
    std::vector<HistoryBucket> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i].time_ms = from + static_cast<int64_t>(i) * width;
    }
    const auto slot = [&](int64_t t) -> HistoryBucket * {
        if (t < from) {
            return nullptr;
        }
        const auto i = static_cast<std::size_t>((t - from) / width);
        return i < count ? &out[i] : nullptr;
    };
    if (every_sample) {
        points_.each([&](const HistoryPoint &p) {
            if (HistoryBucket *b = slot(p.time_ms)) {
                b->add(p);
            }
        });
    } else {
        const auto take = [&](const HistoryBucket &m) {
            if (HistoryBucket *b = slot(m.time_ms)) {
                b->add(m);
            }
        };
        minutes_.each(take);
        if (minute_) {
            take(*minute_);
        }
    }
    std::erase_if(out, [](const HistoryBucket &b) { return b.present == 0; });
    return out;
}

std::size_t history_points_for(double seconds, double interval, std::size_t minimum, std::size_t maximum) {
    const double wanted = interval > 0 ? std::ceil(seconds / interval) + 1 : static_cast<double>(maximum);
    return static_cast<std::size_t>(std::clamp(wanted, static_cast<double>(minimum), static_cast<double>(maximum)));
}

Store::Store(const std::vector<std::string> &names, std::size_t history_points) {
    for (const std::string &n : names) {
        SensorState s;
        s.name = n;
        for (const char *kind : kErrorKinds) {
            s.errors[kind] = 0;
        }
        sensors_.push_back(s);
        history_.emplace_back(history_points);
        files_.emplace_back();
        told_file_error_.push_back(false);
    }
}

SensorState *Store::find(const std::string &name) {
    for (SensorState &s : sensors_) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

Store::~Store() = default;

void Store::keep_history(const std::string &name, std::unique_ptr<HistoryFile> file,
                         const std::vector<HistoryPoint> &points) {
    const std::lock_guard lock(mutex_);
    if (SensorState *s = find(name)) {
        const auto i = static_cast<std::size_t>(s - sensors_.data());
        for (const HistoryPoint &p : points) {
            history_[i].add(p);
        }
        files_[i] = std::move(file);
    }
}

void Store::set_location(const std::string &name, const std::string &bus, const std::string &address) {
    const std::lock_guard lock(mutex_);
    if (SensorState *s = find(name)) {
        s->bus = bus;
        s->address = address;
    }
}

void Store::sample_ok(const std::string &name, const Sample &sample, Clock::time_point gas_time) {
    {
        const std::lock_guard lock(mutex_);
        SensorState *s = find(name);
        if (s == nullptr) {
            return;
        }
        s->up = true;
        s->latest = sample;
        s->gas_time = sample.gas_ohm ? std::optional<Clock::time_point>(gas_time) : std::nullopt;
        s->last_good = sample.time;
        ++s->samples_total;
        const auto i = static_cast<std::size_t>(s - sensors_.data());
        const HistoryPoint p = history_[i].add(sample);
        if (files_[i]) {
            if (auto wrong = files_[i]->append(p); wrong && !told_file_error_[i]) {
                told_file_error_[i] = true;
                station::warn(*wrong + " (told once)");
            }
        }
    }
    if (observer_) {
        observer_(name, sample);
    }
}

void Store::sample_failed(const std::string &name, const std::string &kind, const std::string &message) {
    const std::lock_guard lock(mutex_);
    if (SensorState *s = find(name)) {
        s->up = false;
        ++s->errors[kind];
        s->last_error = message;
    }
}

std::vector<SensorState> Store::snapshot() const {
    const std::lock_guard lock(mutex_);
    return sensors_;
}

std::vector<std::pair<std::string, std::vector<HistoryPoint>>> Store::history(double seconds) const {
    const auto since =
        Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::vector<HistoryPoint>>> out;
    for (std::size_t i = 0; i < sensors_.size(); ++i) {
        out.emplace_back(sensors_[i].name, history_[i].since(since));
    }
    return out;
}

std::vector<std::pair<std::string, std::vector<HistoryBucket>>> Store::history(double seconds,
                                                                               std::size_t points) const {
    const auto until = Clock::now();
    const auto since = until - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::vector<HistoryBucket>>> out;
    for (std::size_t i = 0; i < sensors_.size(); ++i) {
        out.emplace_back(sensors_[i].name, history_[i].buckets(since, until, points));
    }
    return out;
}

HistoryWindow Store::window(std::size_t sensor) const {
    const std::lock_guard lock(mutex_);
    return history_[sensor].window();
}

std::size_t Store::copy_history(std::size_t sensor, int64_t after_ms, int64_t until_ms, HistoryPoint *out,
                                std::size_t max) const {
    const std::lock_guard lock(mutex_);
    return history_[sensor].copy_after(after_ms, until_ms, out, max);
}

std::vector<HistoryBucket> Store::buckets(std::size_t sensor, Clock::time_point since, Clock::time_point until,
                                          std::size_t points, BucketSpan *span) const {
    const std::lock_guard lock(mutex_);
    return history_[sensor].buckets(since, until, points, span);
}

}  // namespace bme680::service
