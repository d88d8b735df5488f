// The JSON API: every sensor's latest sample with the keys of
// `bme680 read --format json`, and the history in columns for charts.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "service/store.hpp"

namespace bme680::outlets {

// {"sensors":[{"sensor":NAME,"up":BOOL,"bus":...,"address":...,
//  "sample":{read's keys, gas_age_s}|null,"error":TEXT|null}, ...]}
std::string render_latest(const std::vector<service::SensorState> &sensors);

// {"seconds":N,"interval_s":S,"sensors":{NAME:{"time":[unix s...],
//  "temperature_c":[...], ...}}}: one column per key, null where a value is
// absent.
// The history as `read --format csv` writes samples, with the sensor's name
// in a first column; what the history does not keep is empty.
std::string render_history_csv(const std::vector<std::pair<std::string, std::vector<service::HistoryPoint>>> &history);

// Downsampled: each sensor's buckets, with KEY (the mean), KEY_min and KEY_max.
std::string render_history(const std::vector<std::pair<std::string, std::vector<service::HistoryBucket>>> &history,
                           double seconds, double interval_s, std::size_t points);
std::string render_history(const std::vector<std::pair<std::string, std::vector<service::HistoryPoint>>> &history,
                           double seconds, double interval_s);

}  // namespace bme680::outlets
