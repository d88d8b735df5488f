// What the service answers over HTTP: /metrics, the JSON API, the history
// as CSV and the live page, each with its cost.
#pragma once

#include <memory>
#include <vector>

#include "http/dispatcher.hpp"
#include "http/front.hpp"
#include "outlets/collectors.hpp"
#include "service/store.hpp"

namespace bme680::serve {

// The front, for the routes made before it: its counters, laid out before
// it runs.
struct FrontView {
    outlets::LiveFamilies metrics;
};

// The HTTP front's own families: its connections, those it closed itself,
// and the requests it told to come back.
outlets::LiveFamilies http_families(const http::Stats &stats, const http::Dispatcher &dispatcher);

void add_routes(http::Dispatcher &http, const service::Store &store, double interval_s,
                outlets::ExpositionCache &metrics, const FrontView &front);

}  // namespace bme680::serve
