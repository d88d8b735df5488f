// What the service answers over HTTP: /metrics, the JSON API, the history
// as CSV and the live page, each with its cost.
#pragma once

#include <memory>
#include <vector>

#include "http/dispatcher.hpp"
#include "http/front.hpp"
#include "outlets/outlet.hpp"
#include "service/store.hpp"

namespace bme680::serve {

// The front, for the routes made before it: its metrics once it runs.
struct FrontView {
    const http::Front *front = nullptr;
};

void add_routes(http::Dispatcher &http, const service::Store &store, double interval_s,
                const std::vector<std::unique_ptr<outlets::Outlet>> &outlets, const FrontView &front);

}  // namespace bme680::serve
