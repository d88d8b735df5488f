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

nlohmann::ordered_json state_sample_json(const service::SensorState &s) {
    const station::Sample &x = *s.latest;
    nlohmann::ordered_json j = sample_json(x);
    if (s.gas_time && x.gas_ohm) {
        j["gas_age_s"] = rounded(std::chrono::duration<double>(x.time - *s.gas_time).count(), 3);
    }
    return j;
}

}  // namespace

std::string render_latest(const std::vector<service::SensorState> &sensors) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const service::SensorState &s : sensors) {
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

std::string render_history(const std::vector<std::pair<std::string, std::vector<service::HistoryPoint>>> &history,
                           double seconds, double interval_s) {
    json sensors = json::object();
    for (const auto &[name, points] : history) {
        json time = json::array();
        std::array<json, service::kHistoryFields> columns;
        for (json &c : columns) {
            c = json::array();
        }
        for (const service::HistoryPoint &p : points) {
            time.push_back(static_cast<double>(p.time_ms) / 1000.0);
            for (std::size_t i = 0; i < service::kHistoryFields; ++i) {
                columns[i].push_back((p.present & (1u << i)) != 0
                                         ? rounded(static_cast<double>(p.values[i]), station::kHistory[i]->decimals)
                                         : json(nullptr));
            }
        }
        json entry = {{"time", time}};
        for (std::size_t i = 0; i < service::kHistoryFields; ++i) {
            entry[station::kHistory[i]->key] = columns[i];
        }
        sensors[name] = entry;
    }
    return json{{"seconds", seconds}, {"interval_s", interval_s}, {"sensors", sensors}}.dump();
}

std::string render_history_csv(const std::vector<std::pair<std::string, std::vector<service::HistoryPoint>>> &history) {
    std::string out = "sensor," + outlets::header_line(outlets::Format::Csv, false);
    for (const auto &[name, points] : history) {
        std::string quoted = "\"";
        for (const char c : name) {
            quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        }
        quoted += "\",";
        for (const service::HistoryPoint &p : points) {
            station::Sample s;
            s.time = std::chrono::system_clock::time_point{std::chrono::milliseconds{p.time_ms}};
            for (std::size_t i = 0; i < service::kHistoryFields; ++i) {
                if ((p.present & (1u << i)) != 0) {
                    s.*station::kHistory[i]->value = static_cast<double>(p.values[i]);
                }
            }
            s.gas_valid = s.heat_stable = s.gas_ohm.has_value();
            out += quoted + outlets::sample_line(outlets::Format::Csv, s, false);
        }
    }
    return out;
}

std::string render_history(const std::vector<std::pair<std::string, std::vector<service::HistoryBucket>>> &history,
                           double seconds, double interval_s, std::size_t points) {
    json sensors = json::object();
    for (const auto &[name, buckets] : history) {
        json time = json::array();
        std::array<json, service::kHistoryFields * 3> columns;  // mean, min, max of each
        for (json &c : columns) {
            c = json::array();
        }
        for (const service::HistoryBucket &b : buckets) {
            time.push_back(static_cast<double>(b.time_ms) / 1000.0);
            for (std::size_t i = 0; i < service::kHistoryFields; ++i) {
                const bool here = b.count[i] > 0;
                const int decimals = station::kHistory[i]->decimals;
                const float values[] = {b.mean[i], b.min[i], b.max[i]};
                for (std::size_t k = 0; k < 3; ++k) {
                    columns[i * 3 + k].push_back(here ? rounded(static_cast<double>(values[k]), decimals)
                                                      : json(nullptr));
                }
            }
        }
        json entry = {{"time", time}};
        for (std::size_t i = 0; i < service::kHistoryFields; ++i) {
            const std::string key = station::kHistory[i]->key;
            entry[key] = columns[i * 3];
            entry[key + "_min"] = columns[i * 3 + 1];
            entry[key + "_max"] = columns[i * 3 + 2];
        }
        sensors[name] = entry;
    }
    return json{{"seconds", seconds},
                {"interval_s", interval_s},
                {"points", points},
                {"bucket_s", seconds / static_cast<double>(std::max<std::size_t>(points, 1))},
                {"sensors", sensors}}
        .dump();
}

}  // namespace bme680::outlets
