// A history answer's cost against its floor, for callgrind: a week of three
// sensors at the default interval (every sample of the last day, a bucket a
// minute for the week) answered as the service answers it (the streamed
// writer, drained in the front's pieces) and by a direct writer that is the
// floor: the same buckets, the same bytes, written with to_chars into one
// string, nothing else. Usage:
//   history-answer MODE [ANSWERS]   MODE: answer | floor | raw-answer | raw-floor
// Each answer runs in measured_*() so that callgrind's --toggle-collect
// counts only the answers (bench/serve/history_callgrind.sh), not the week
// fed into the store; peak memory is the process's VmHWM, printed at the end.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bme680/station/fields.hpp"
#include "outlets/json_api.hpp"
#include "service/store.hpp"

namespace {

using namespace bme680;
using service::HistoryBucket;
using service::HistoryPoint;

constexpr double kWeek = 7 * 24 * 3600;
constexpr double kInterval = 10;
constexpr std::size_t kPoints = 1000;
const char *const kSensors[] = {"kitchen", "bedroom", "attic"};

// A week of samples, every 10 s, into a store that keeps a day of them.
void fill(service::Store &store, service::Clock::time_point now) {
    const auto start = now - std::chrono::seconds(static_cast<long>(kWeek));
    for (long t = 0; t < static_cast<long>(kWeek / kInterval); ++t) {
        for (int k = 0; k < 3; ++k) {
            station::Sample s;
            s.time = start + std::chrono::seconds(t * 10);
            const double x = static_cast<double>(t) * 0.001 + k;
            s.temperature_c = 21.0 + 3 * std::sin(x);
            s.humidity_pct = 45.0 + 10 * std::cos(x * 0.7);
            s.pressure_hpa = 1013.25 + 5 * std::sin(x * 0.1);
            s.gas_ohm = 50000 + 20000 * std::sin(x * 0.3);
            s.dew_point_c = 9.0 + std::sin(x);
            s.air_quality_index = 50 + 25 * std::sin(x * 0.05);
            store.sample_ok(kSensors[k], s, s.time);
        }
    }
}

// The floor's numbers: shortest digits, as the answer must have them.
void number(std::string &out, double v) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    out.append(text, end);
}

// The floor: the same bytes with nothing in between; the numbers rounded
// by the field table's decimals and written with to_chars straight away.
std::string floor_answer(const service::Store &store, const outlets::HistoryQuery &q) {
    std::string out;
    out.reserve(2 << 20);
    out += "{\"interval_s\":10.0,\"memory_s\":86400.0";
    if (q.points > 0) {
        out += ",\"points\":" + std::to_string(q.points);
    }
    out += ",\"sensors\":{";
    const auto since = q.until - std::chrono::seconds(static_cast<long>(q.seconds));
    for (std::size_t s = 0; s < store.sensor_count(); ++s) {
        out += s == 0 ? "\"" : ",\"";
        out += store.sensor_name(s);
        out += "\":{\"time\":[";
        if (q.points > 0) {
            const std::vector<HistoryBucket> b = store.buckets(s, since, q.until, q.points);
            for (std::size_t i = 0; i < b.size(); ++i) {
                out += i ? "," : "";
                number(out, static_cast<double>(b[i].time_ms) / 1000.0);
            }
            out += "]";
            for (std::size_t f = 0; f < service::kHistoryFields; ++f) {
                const int decimals = station::kHistory[f]->decimals;
                const double scale = std::pow(10.0, decimals);
                for (int k = 0; k < 3; ++k) {
                    out += ",\"";
                    out += station::kHistory[f]->key;
                    out += k == 0 ? "\":[" : k == 1 ? "_min\":[" : "_max\":[";
                    for (std::size_t i = 0; i < b.size(); ++i) {
                        out += i ? "," : "";
                        const float v = k == 0 ? b[i].mean[f] : k == 1 ? b[i].min[f] : b[i].max[f];
                        number(out, std::round(static_cast<double>(v) * scale) / scale);
                    }
                    out += "]";
                }
            }
        } else {
            std::vector<HistoryPoint> p(store.window(s).size);
            const int64_t until =
                std::chrono::duration_cast<std::chrono::milliseconds>(q.until.time_since_epoch()).count();
            p.resize(
                store.copy_history(s, until - static_cast<int64_t>(q.seconds * 1000) - 1, until, p.data(), p.size()));
            for (std::size_t i = 0; i < p.size(); ++i) {
                out += i ? "," : "";
                number(out, static_cast<double>(p[i].time_ms) / 1000.0);
            }
            out += "]";
            for (std::size_t f = 0; f < service::kHistoryFields; ++f) {
                const double scale = std::pow(10.0, station::kHistory[f]->decimals);
                out += ",\"";
                out += station::kHistory[f]->key;
                out += "\":[";
                for (std::size_t i = 0; i < p.size(); ++i) {
                    out += i ? "," : "";
                    number(out, std::round(static_cast<double>(p[i].values[f]) * scale) / scale);
                }
                out += "]";
            }
        }
        out += "}";
    }
    out += "},\"seconds\":604800.0,\"asked_s\":604800.0}";
    return out;
}

// What is sent, without the socket: the pieces the front pulls.
std::size_t service_answer(const service::Store &store, const outlets::HistoryQuery &q) {
    auto source = outlets::history_json(store, q, {});
    std::string piece;
    std::size_t bytes = 0;
    for (bool more = true; more;) {
        piece.clear();
        more = source->next(piece, bme680::http::kStreamChunk);
        bytes += piece.size();
    }
    return bytes;
}

}  // namespace

extern "C" __attribute__((noinline)) std::size_t measured_answer(const service::Store *store,
                                                                 const outlets::HistoryQuery *q) {
    return service_answer(*store, *q);
}

extern "C" __attribute__((noinline)) std::size_t measured_floor(const service::Store *store,
                                                                const outlets::HistoryQuery *q) {
    return floor_answer(*store, *q).size();
}

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "answer";
    const int answers = argc > 2 ? std::atoi(argv[2]) : 1;
    const auto now = service::Clock::now();
    service::Store store({kSensors[0], kSensors[1], kSensors[2]},
                         service::history_points_for(86400, kInterval, 8640, 1 << 17));
    fill(store, now);
    outlets::HistoryQuery q;
    q.seconds = mode.rfind("raw", 0) == 0 ? 86400 : kWeek;
    q.points = mode.rfind("raw", 0) == 0 ? 0 : kPoints;
    q.interval_s = kInterval;
    q.memory_s = 86400;
    q.until = now;
    std::size_t bytes = 0;
    const bool floor = mode.find("floor") != std::string::npos;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < answers; ++i) {
        bytes = floor ? measured_floor(&store, &q) : measured_answer(&store, &q);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::ifstream status("/proc/self/status");
    std::string line, peak;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            peak = line.substr(6);
        }
    }
    std::printf("%s: %zu bytes an answer, %.2f ms each, peak resident%s\n", mode.c_str(), bytes, ms / answers,
                peak.c_str());
    return 0;
}
