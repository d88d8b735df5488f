#include "serve/routes.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "bme680/station/failure.hpp"
#include "bme680/station/numbers.hpp"
#include "http/gzip.hpp"
#include "outlets/json_api.hpp"
#include "serve/web_assets.hpp"

namespace bme680::serve {
namespace {

using service::kHistorySeconds;
constexpr double kMaxHistoryQuery = 7 * 24 * 3600;
constexpr double kMaxHistoryPoints = 4000;  // a point a pixel on a wide screen

// The span a history request asks for (?seconds=N, default a day), or why not.
station::Result<double> seconds_asked(const http::Request &req) {
    const std::string *asked = req.param("seconds");
    return asked != nullptr ? station::parse_real("seconds", *asked, {1, kMaxHistoryQuery})
                            : station::Result<double>{kHistorySeconds};
}

// A strong validator of a built-in file: its 64-bit FNV-1a hash, quoted.
std::string asset_etag(std::string_view data) {
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : data) {
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    char text[19];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return std::string{"\""} + text + "\"";
}

}  // namespace

outlets::LiveFamilies http_families(const http::Stats &stats, const http::Dispatcher &dispatcher) {
    using outlets::MetricType;
    outlets::LiveFamilies f;
    f.family("bme680_http_connections", MetricType::Gauge, "HTTP connections open.");
    f.value("", stats.connections);
    f.family("bme680_http_requests_total", MetricType::Counter, "HTTP requests read.");
    f.value("", stats.requests);
    f.family("bme680_http_closed_total", MetricType::Counter,
             "HTTP connections the service closed: a deadline passed, room made for a new one, or a request refused.");
    for (std::size_t i = 0; i < http::kClosedReasons; ++i) {
        f.value(std::string{"reason=\""} + http::kClosedNames[i] + "\"", stats.closed[i]);
    }
    f.family("bme680_http_busy_total", MetricType::Counter, "HTTP requests told to come back (503, 429), by why.");
    for (std::size_t i = 0; i < http::kBusyReasons; ++i) {
        f.value(std::string{"reason=\""} + http::kBusyNames[i] + "\"", dispatcher.refused(static_cast<http::Busy>(i)));
    }
    return f;
}

void add_routes(http::Dispatcher &http, const service::Store &store, double interval_s,
                outlets::ExpositionCache &metrics, const FrontView &front) {
    using Cost = http::Route::Cost;
    http.add("/metrics", {[&metrics, &front](const http::Request &req, http::Response &res) {
                 // A scraper asks the same way every time: its answer is remembered, a thread each.
                 thread_local std::string asked;
                 thread_local outlets::Exposition remembered = outlets::negotiate("");
                 const std::string &accept = req.header("accept");
                 outlets::Exposition format = remembered;
                 if (accept != asked) {
                     format = outlets::negotiate(accept);
                     if (accept.size() <= 1024) {
                         asked = accept;
                         remembered = format;
                     }
                 }
                 res.headers.reserve(2);
                 res.set("Vary", "Accept, Accept-Encoding");
                 res.content_type = format == outlets::Exposition::OpenMetrics ? outlets::kOpenMetricsContentType
                                                                               : outlets::kTextContentType;
                 // Served as rendered, compressed too: the dispatcher leaves an encoded answer alone.
                 // The rendered part is sent from the cache's buffer; the body is only the live tail.
                 if (http::accepts_gzip(req.header("accept-encoding"))) {
                     res.set("Content-Encoding", "gzip");
                     res.shared = metrics.answer_gzip_shared(format, &front.metrics, res.body);
                 } else {
                     res.shared = metrics.answer_shared(format, &front.metrics, res.body);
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
    const auto history = [&store, interval_s, memory_s, &http](const http::Request &req, http::Response &res,
                                                               bool csv) -> std::optional<station::Failure> {
        outlets::HistoryQuery q;
        q.interval_s = interval_s;
        q.memory_s = memory_s;
        const auto seconds = seconds_asked(req);
        if (!seconds) {
            return seconds.failure();
        }
        q.seconds = seconds.value();
        if (const std::string *asked = req.param("points")) {
            const auto points = station::parse_integer("points", *asked, {1, kMaxHistoryPoints});
            if (!points) {
                return points.failure();
            }
            q.points = static_cast<std::size_t>(points.value());
        }
        http::Budget::Refusal why = http::Budget::Refusal::None;
        http::Budget::Lease lease = http.budget().take(outlets::history_answer_bytes(store, q, csv), req.peer, &why);
        if (!lease) {
            const bool share = why == http::Budget::Refusal::AddressShare;
            http.count(share ? http::Busy::AddressShare : http::Busy::AnswerBudget);
            http::busy(res,
                       share ? "busy: this address has its share of the answers being sent; try again shortly\n"
                             : "busy: too many answers being sent; try again shortly\n",
                       2);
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
    // path from a request ever reaches the file system. Browsers keep them
    // and ask again with their ETag (the content's hash), answered by a 304
    // until the tool is upgraded.
    for (const web::Asset &asset : web::assets()) {
        const std::string path = asset.name == "index.html" ? "/" : "/" + std::string{asset.name};
        http.add(path, {[&asset, etag = asset_etag(asset.data)](const http::Request &, http::Response &res) {
                            res.content_type = asset.type;
                            res.set("Cache-Control", "no-cache");
                            res.set("ETag", etag);
                            res.body = std::string{asset.data};
                        },
                        Cost::Constant});
    }
}

}  // namespace bme680::serve
