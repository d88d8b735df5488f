// The JSON API: every sensor's latest sample with the keys of
// `bme680 read --format json`, and the history in columns for charts.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "http/stream.hpp"
#include "service/store.hpp"

namespace bme680::outlets {

// {"sensors":[{"sensor":NAME,"up":BOOL,"bus":...,"address":...,
//  "sample":{read's keys, gas_age_s}|null,"error":TEXT|null}, ...]}
std::string render_latest(const std::vector<service::SensorState> &sensors);

// What a history answer covers: the last `seconds` up to `until`, every
// sample (points 0) or in `points` buckets a sensor.
struct HistoryQuery {
    double seconds = service::kHistorySeconds;  // as asked
    std::size_t points = 0;
    double interval_s = 0;  // the sampling period
    double memory_s = 0;    // what the ring of every sample spans at that period
    service::Clock::time_point until = service::Clock::now();
};

// The memory an answer holds while it is sent (its share of the budget):
// a piece of the answer, and the one sensor's points or buckets it writes.
std::size_t history_answer_bytes(const service::Store &store, const HistoryQuery &query, bool csv);

// The history as JSON, written as the client reads it, a sensor at a time:
//   {"interval_s":S,"memory_s":M[,"points":N],"sensors":{NAME:{"time":[unix s...],
//    KEY:[...] (with points: KEY, KEY_min, KEY_max), ...}, ...},
//    "seconds":REAL[,"bucket_s":REAL],"asked_s":N}
// One column per key, null where a value is absent. "seconds" and
// "bucket_s" say what the answer really covers (a service up an hour asked
// for a week answers the hour), after the data, once known.
std::shared_ptr<http::BodySource> history_json(const service::Store &store, const HistoryQuery &query,
                                               http::Budget::Lease lease);
// The history as `read --format csv` writes samples, with the sensor's name
// in a first column; what the history does not keep is empty. Every sample
// for up to a day; beyond, a mean a minute (points 0) or `points` means.
std::shared_ptr<http::BodySource> history_csv(const service::Store &store, const HistoryQuery &query,
                                              http::Budget::Lease lease);

}  // namespace bme680::outlets
