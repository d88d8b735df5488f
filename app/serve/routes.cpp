#include "serve/routes.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "bme680/station/failure.hpp"
#include "bme680/station/numbers.hpp"
#include "bme680/version.h"
#include "outlets/json_api.hpp"
#include "serve/web_assets.hpp"

namespace bme680::serve {
namespace {

using service::kHistorySeconds;
constexpr double kMaxHistoryQuery = 7 * 24 * 3600;
constexpr double kMaxHistoryPoints = 4000;  // a point a pixel on a wide screen

// The HTTP front's own metrics: its connections, and those it closed itself.
std::string http_metrics(const http::Stats &stats) {
    outlets::MetricsWriter w;
    w.family("bme680_http_connections", "gauge", "HTTP connections open.");
    w.value("", static_cast<double>(stats.connections.load()));
    w.family("bme680_http_requests_total", "counter", "HTTP requests read.");
    w.value("", static_cast<double>(stats.requests.load()));
    w.family("bme680_http_closed_total", "counter",
             "HTTP connections the service closed: a deadline passed, room made for a new one, or a request refused.");
    for (std::size_t i = 0; i < http::kClosedReasons; ++i) {
        w.value(std::string{"reason=\""} + http::kClosedNames[i] + "\"", static_cast<double>(stats.closed[i].load()));
    }
    return w.text();
}

// The span a history request asks for (?seconds=N, default a day), or why not.
std::optional<std::string> seconds_asked(const http::Request &req, double &seconds) {
    seconds = kHistorySeconds;
    const std::string *asked = req.param("seconds");
    return asked != nullptr ? station::parse_real("seconds", *asked, {1, kMaxHistoryQuery}, seconds) : std::nullopt;
}

}  // namespace

void add_routes(http::Dispatcher &http, const service::Store &store, double interval_s,
                const std::vector<std::unique_ptr<outlets::Outlet>> &outlets, const FrontView &front) {
    using Cost = http::Route::Cost;
    http.add("/metrics", {[&store, &outlets, &front, interval_s](const http::Request &req, http::Response &res) {
                 outlets::MetricsWriter more;
                 more.family("bme680_sample_interval_seconds", "gauge", "The sampling period (--interval).");
                 more.value("", interval_s);
                 for (const auto &outlet : outlets) {
                     outlet->write_metrics(more);
                 }
                 std::string text =
                     outlets::render_metrics(store.snapshot(), outlets::read_process_metrics(), BME680_VERSION) +
                     more.text() + (front.front != nullptr ? http_metrics(front.front->stats()) : std::string{});
                 res.set("Vary", "Accept");
                 if (outlets::wants_openmetrics(req.header("accept"))) {
                     res.content_type = "application/openmetrics-text; version=1.0.0; charset=utf-8";
                     res.body = outlets::to_openmetrics(text);
                 } else {
                     res.content_type = "text/plain; version=0.0.4; charset=utf-8";
                     res.body = std::move(text);
                 }
             }});
    http.add("/api/v1/latest", {[&store](const http::Request &, http::Response &res) {
                 res.set("Cache-Control", "no-store");
                 res.content_type = "application/json";
                 res.body = outlets::render_latest(store.snapshot());
             }});
    const auto json_error = [](http::Response &res, const std::string &why) {
        res.status = 400;
        res.content_type = "application/json";
        res.body = nlohmann::json{{"error", why}}.dump();
    };
    // What the ring of every sample spans at this period.
    const std::size_t ring = store.sensor_count() > 0 ? store.window(0).capacity : 0;
    const double memory_s = static_cast<double>(ring > 0 ? ring - 1 : 0) * interval_s;
    // The question, its share of the memory for answers or 503, then the
    // answer streamed as the client reads it.
    const auto history = [&store, interval_s, memory_s, &budget = http.budget()](
                             const http::Request &req, http::Response &res,
                             bool csv) -> std::optional<station::Failure> {
        outlets::HistoryQuery q;
        q.interval_s = interval_s;
        q.memory_s = memory_s;
        if (auto wrong = seconds_asked(req, q.seconds)) {
            return station::Failure{station::kUsage, *wrong};
        }
        if (const std::string *asked = req.param("points")) {
            long long points = 0;
            if (auto wrong = station::parse_integer("points", *asked, {1, kMaxHistoryPoints}, points)) {
                return station::Failure{station::kUsage, *wrong};
            }
            q.points = static_cast<std::size_t>(points);
        }
        http::Budget::Lease lease = budget.take(outlets::history_answer_bytes(store, q, csv));
        if (!lease) {
            http::busy(res, "busy: too many answers being sent; try again shortly\n", 2);
            return std::nullopt;
        }
        res.set("Cache-Control", "no-store");
        if (csv) {
            res.set("Content-Disposition", "attachment; filename=\"bme680-history.csv\"");
            res.content_type = "text/csv; charset=utf-8";
            res.stream = outlets::history_csv(store, q, std::move(lease));
        } else {
            res.content_type = "application/json";
            res.stream = outlets::history_json(store, q, std::move(lease));
        }
        return std::nullopt;
    };
    http.add("/api/v1/history", {[history, json_error](const http::Request &req, http::Response &res) {
                                     if (auto wrong = history(req, res, false)) {
                                         json_error(res, wrong->message);
                                     }
                                 },
                                 Cost::Costly});
    http.add("/api/v1/history.csv", {[history](const http::Request &req, http::Response &res) {
                                         if (auto wrong = history(req, res, true)) {
                                             res.text(400, wrong->message + "\n");
                                         }
                                     },
                                     Cost::Costly});
    // The page and its files, by name from the table built into the tool: no
    // path from a request ever reaches the file system.
    for (const web::Asset &asset : web::assets()) {
        const std::string path = asset.name == "index.html" ? "/" : "/" + std::string{asset.name};
        http.add(path, {[&asset](const http::Request &, http::Response &res) {
                            res.content_type = std::string{asset.type};
                            res.body = std::string{asset.data};
                        },
                        Cost::Constant});
    }
}

}  // namespace bme680::serve
