#include "store.hpp"

#include <algorithm>
#include <cmath>

namespace bme680::service {

using tool::unix_ms;

void History::add(const Sample &s) {
    if (points_.empty()) {
        return;
    }
    HistoryPoint p;
    p.time_ms = unix_ms(s.time);
    const std::optional<double> fields[] = {s.temperature_c, s.pressure_hpa, s.humidity_pct,
                                            s.gas_ohm,       s.dew_point_c,  s.air_quality_index};
    float *out[] = {&p.temperature_c, &p.pressure_hpa, &p.humidity_pct,
                    &p.gas_ohm,       &p.dew_point_c,  &p.air_quality_index};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (fields[i] && std::isfinite(*fields[i])) {
            *out[i] = static_cast<float>(*fields[i]);
            p.present = static_cast<uint8_t>(p.present | (1u << i));
        }
    }
    points_[next_] = p;
    next_ = (next_ + 1) % points_.size();
    size_ = std::min(size_ + 1, points_.size());
}

std::vector<HistoryPoint> History::since(Clock::time_point since) const {
    std::vector<HistoryPoint> out;
    const int64_t from = unix_ms(since);
    const std::size_t first = (next_ + points_.size() - size_) % std::max<std::size_t>(points_.size(), 1);
    for (std::size_t i = 0; i < size_; ++i) {
        const HistoryPoint &p = points_[(first + i) % points_.size()];
        if (p.time_ms >= from) {
            out.push_back(p);
        }
    }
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
        history_[static_cast<std::size_t>(s - sensors_.data())].add(sample);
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

}  // namespace bme680::service
