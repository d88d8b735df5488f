#include "json_api.hpp"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "formats.hpp"

namespace bme680::outlets {
namespace {

using nlohmann::json;

// The value rounded as `read` prints it, or null.
json rounded(const std::optional<double> &v, int decimals) {
    if (!v || !std::isfinite(*v)) {
        return nullptr;
    }
    if (decimals == 0) {
        return static_cast<int64_t>(std::llround(*v));  // whole numbers as read prints them
    }
    const double scale = std::pow(10.0, decimals);
    return std::round(*v * scale) / scale;
}

json state_sample_json(const service::SensorState &s) {
    const tool::Sample &x = *s.latest;
    json j = sample_json(x);
    if (s.gas_time && x.gas_ohm) {
        j["gas_age_s"] = rounded(std::chrono::duration<double>(x.time - *s.gas_time).count(), 3);
    }
    return j;
}

}  // namespace

json sample_json(const tool::Sample &x) {
    json j = {
        {"time", tool::rfc3339_ms(x.time)},
        {"temperature_c", rounded(x.temperature_c, 2)},
        {"pressure_hpa", rounded(x.pressure_hpa, 2)},
        {"humidity_pct", rounded(x.humidity_pct, 3)},
        {"gas_ohm", rounded(x.gas_ohm, 0)},
        {"gas_valid", x.gas_valid},
        {"heat_stable", x.heat_stable},
        {"dew_point_c", rounded(x.dew_point_c, 2)},
    };
    if (x.altitude_m) {
        j["altitude_m"] = rounded(x.altitude_m, 1);
    }
    j["air_quality_index"] = rounded(x.air_quality_index, 0);
    j["air_quality_static_index"] = rounded(x.air_quality_static_index, 0);
    j["air_quality_confidence"] = rounded(x.air_quality_confidence, 0);
    j["voc_equivalent_ppm"] = rounded(x.voc_equivalent_ppm, 2);
    j["co2_equivalent_ppm"] = rounded(x.co2_equivalent_ppm, 0);
    j["air_quality_status"] =
        x.air_quality_status ? json(air_quality::status_name(*x.air_quality_status)) : json(nullptr);
    return j;
}

std::string render_latest(const std::vector<service::SensorState> &sensors) {
    json list = json::array();
    for (const service::SensorState &s : sensors) {
        list.push_back({
            {"sensor", s.name},
            {"up", s.up},
            {"bus", s.bus},
            {"address", s.address},
            {"sample", s.latest ? state_sample_json(s) : json(nullptr)},
            {"error", s.up || s.last_error.empty() ? json(nullptr) : json(s.last_error)},
        });
    }
    return json{{"sensors", list}}.dump();
}

std::string render_history(const std::vector<std::pair<std::string, std::vector<service::HistoryPoint>>> &history,
                           double seconds, double interval_s) {
    json sensors = json::object();
    for (const auto &[name, points] : history) {
        json time = json::array();
        const char *keys[] = {"temperature_c", "pressure_hpa", "humidity_pct",
                              "gas_ohm",       "dew_point_c",  "air_quality_index"};
        constexpr std::size_t kFields = std::size(keys);
        const int decimals[kFields] = {2, 2, 3, 0, 2, 0};
        json columns[kFields];
        for (json &c : columns) {
            c = json::array();
        }
        for (const service::HistoryPoint &p : points) {
            time.push_back(static_cast<double>(p.time_ms) / 1000.0);
            const float values[kFields] = {p.temperature_c, p.pressure_hpa, p.humidity_pct,
                                           p.gas_ohm,       p.dew_point_c,  p.air_quality_index};
            for (std::size_t i = 0; i < kFields; ++i) {
                columns[i].push_back((p.present & (1u << i)) != 0 ? rounded(static_cast<double>(values[i]), decimals[i])
                                                                  : json(nullptr));
            }
        }
        json entry = {{"time", time}};
        for (std::size_t i = 0; i < kFields; ++i) {
            entry[keys[i]] = columns[i];
        }
        sensors[name] = entry;
    }
    return json{{"seconds", seconds}, {"interval_s", interval_s}, {"sensors", sensors}}.dump();
}

}  // namespace bme680::outlets
