#include "http/dispatcher.hpp"

#include "http/gzip.hpp"

#include <algorithm>

namespace bme680::http {
namespace {

// Smaller answers gain too little from compression to pay for it.
constexpr std::size_t kCompressFrom = 1024;

bool compressible(const std::string &type) {
    return type.rfind("text/", 0) == 0 || type.rfind("application/json", 0) == 0 ||
           type.rfind("application/openmetrics-text", 0) == 0;
}

// Whether the route encoded its answer itself (/metrics, compressed ahead).
bool encoded(const Response &response) {
    return std::any_of(response.headers.begin(), response.headers.end(),
                       [](const auto &h) { return h.first == "Content-Encoding"; });
}

// Adds to a Vary header the answer has, or starts one.
void vary(Response &response, const char *on) {
    for (auto &[name, value] : response.headers) {
        if (name == "Vary") {
            value += std::string{", "} + on;
            return;
        }
    }
    response.set("Vary", on);
}

// A constant answer the client already holds (If-None-Match names its
// ETag, or "*"): a 304 without the body.
void not_modified(const Request &request, Response &response) {
    const std::string held = request.header("if-none-match");
    if (held.empty()) {
        return;
    }
    for (const auto &[name, value] : response.headers) {
        if (name == "ETag" && (held == "*" || held.find(value) != std::string::npos)) {
            response.status = 304;
            response.body.clear();
            return;
        }
    }
}

// The compressed answer is another representation: another ETag.
void etag_of_gzip(Response &response) {
    for (auto &[name, value] : response.headers) {
        if (name == "ETag" && value.size() >= 2 && value.back() == '"') {
            value.insert(value.size() - 1, "-gzip");
        }
    }
}

void unauthorized(Response &response) {
    response = {};
    response.text(401, "Unauthorized\n");
    response.set("WWW-Authenticate", "Basic realm=\"bme680\", charset=\"UTF-8\"");
}

}  // namespace

WorkerPool::WorkerPool(std::size_t workers, std::size_t queued) : capacity_(queued) {
    for (std::size_t i = 0; i < workers; ++i) {
        threads_.emplace_back([this] { work(); });
    }
}

WorkerPool::~WorkerPool() {
    shutdown();
}

bool WorkerPool::try_post(std::function<void()> job) {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_ || jobs_.size() >= capacity_) {
            return false;
        }
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

void WorkerPool::shutdown() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    ready_.notify_all();
    for (std::thread &t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
}

void WorkerPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
            if (stopping_) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

void Dispatcher::add(const std::string &path, Route route) {
    auto entry = std::make_unique<Entry>();
    entry->route = std::move(route);
    routes_[path] = std::move(entry);
}

void Dispatcher::answer(Entry &entry, const Request &request, Response &response) {
    const bool gzip_ok = accepts_gzip(request.header("accept-encoding"));
    if (entry.route.cost == Route::Cost::Constant) {
        if (gzip_ok) {
            std::call_once(entry.compressed_once, [&] {
                Response r;
                entry.route.answer(request, r);
                std::string packed;
                if (r.body.size() >= kCompressFrom && gzip(r.body, 9, packed)) {
                    r.body = std::move(packed);
                    r.set("Content-Encoding", "gzip");
                    etag_of_gzip(r);
                }
                vary(r, "Accept-Encoding");
                entry.compressed = std::move(r);
            });
            response = *entry.compressed;
            not_modified(request, response);
            return;
        }
        entry.route.answer(request, response);
        vary(response, "Accept-Encoding");
        not_modified(request, response);
        return;
    }
    entry.route.answer(request, response);
    std::string packed;
    if (gzip_ok && response.body.size() >= kCompressFrom && compressible(response.content_type) && !encoded(response) &&
        gzip(response.body, 1, packed)) {
        response.body = std::move(packed);
        response.set("Content-Encoding", "gzip");
    }
    vary(response, "Accept-Encoding");
}

void Dispatcher::handle(Request request, Reply reply) {
    Response response;
    if (request.method != "GET" && request.method != "HEAD") {
        response.text(405, "only GET and HEAD\n");
        response.set("Allow", "GET, HEAD");
        reply(std::move(response));
        return;
    }
    const auto found = routes_.find(request.path);
    Entry *entry = found == routes_.end() ? nullptr : found->second.get();
    const std::string authorization = auth_ ? request.header("authorization") : std::string{};
    if (auth_ && authorization.empty()) {
        unauthorized(response);
        reply(std::move(response));
        return;
    }
    const bool hashing = auth_ && !auth_->known(authorization);
    if (!hashing && (entry == nullptr || entry->route.cost != Route::Cost::Costly)) {
        if (entry == nullptr) {
            response.text(404, "not found\n");
        } else {
            answer(*entry, request, response);
        }
        reply(std::move(response));
        return;
    }
    // On a worker; with none free, the client is told to come back.
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    const bool taken =
        pool_.try_post([this, entry, hashing, shared_reply, request = std::move(request), authorization]() {
            Response r;
            if (hashing && !auth_->verify(authorization)) {
                unauthorized(r);
            } else if (entry == nullptr) {
                r.text(404, "not found\n");
            } else {
                answer(*entry, request, r);
            }
            (*shared_reply)(std::move(r));
        });
    if (!taken) {
        Response busy;
        busy.text(503, "busy: try again shortly\n");
        busy.set("Retry-After", "1");
        (*shared_reply)(std::move(busy));
    }
}

}  // namespace bme680::http
