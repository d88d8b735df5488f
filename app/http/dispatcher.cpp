/*
 * Takes a request through the method check, the route lookup, the password check and the answer,
 * changing threads on the way. Refusals that need no password check, and answers of routes that
 * are not costly, are made on the thread that calls handle(). A password not yet known goes to the
 * checks' pool, whose job then passes the request on; a costly route goes to the workers, and a
 * full queue becomes a 503. Jobs dropped at shutdown never call their reply. The route table is
 * read without a lock, so routes must be added before requests are handled.
 */
#include "http/dispatcher.hpp"

#include <algorithm>

#include "http/gzip.hpp"

namespace bme680::http {
namespace {

// Smaller answers gain too little from compression to pay for it.
constexpr std::size_t kCompressFrom = 1024;

// Matches by prefix because a type may carry parameters: "text/plain; charset=utf-8" passes on its
// "text/".
bool compressible(std::string_view type) {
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
            // The search keeps a name from being listed twice. A value of "Origin" becomes
            // "Origin, Accept-Encoding".
            if (value.find(on) == std::string::npos) {
                value.append(", ").append(on);
            }
            return;
        }
    }
    response.set("Vary", on);
}

// A constant answer the client already holds (If-None-Match names its
// ETag, or "*"): a 304 without the body.
void not_modified(const Request &request, Response &response) {
    const std::string &held = request.header("if-none-match");
    if (held.empty()) {
        return;
    }
    // Searching inside the header covers a list of tags and a W/ prefix. The value holds its own
    // quotes, so "abc" is not found within "abc-gzip" and the plain and compressed copies do not
    // pass for each other. The headers stay on the 304.
    for (const auto &[name, value] : response.headers) {
        if (name == "ETag" && (held == "*" || held.find(value) != std::string::npos)) {
            response.status = 304;
            response.body.clear();
            response.shared.reset();
            return;
        }
    }
}

// The compressed answer is another representation: another ETag.
void etag_of_gzip(Response &response) {
    // The suffix goes inside the closing quote: "abc" becomes "abc-gzip". A value that does not
    // end in a quote is left alone.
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

// The threads start in the body, not in the initializer list: the queue, the mutex and the flag
// they use are declared after threads_ and must exist first.
WorkerPool::WorkerPool(std::size_t workers, std::size_t queued) : capacity_(queued) {
    for (std::size_t i = 0; i < workers; ++i) {
        threads_.emplace_back([this] { work(); });
    }
}

WorkerPool::~WorkerPool() {
    shutdown();
}

// The capacity counts waiting jobs, not running ones: 2 workers and a queue of 8 hold up to 10
// jobs. On false the job has not been kept, so the caller must still reply.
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

// May be called again, as the destructor does after an explicit shutdown: threads already joined
// are skipped. It must not run on one of the pool's own threads, which cannot join itself.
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
            // The flag is tested again before the queue is touched, since the wait also ends on an
            // empty queue when stopping.
            ready_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
            if (stopping_) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs without the lock, so that other workers can take jobs and try_post() is not held up
        // by a slow one.
        job();
    }
}

// An Entry holds once_flags, which can be neither copied nor moved, so it lives behind a pointer.
// Jobs keep that raw pointer: adding a path again frees the entry they may still use.
void Dispatcher::add(const std::string &path, Route route) {
    auto entry = std::make_unique<Entry>();
    entry->route = std::move(route);
    routes_[path] = std::move(entry);
}

std::chrono::seconds Backoff::wait(const std::string &address, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(address);
    if (it == entries_.end() || it->second.until <= now) {
        return std::chrono::seconds{0};
    }
    // Rounded up, so that 200 ms left gives 1 and not the 0 that means the address may try.
    return std::chrono::ceil<std::chrono::seconds>(it->second.until - now);
}

// An address already listed needs no room, so only a new one can trigger the clearing. The count
// outlives the wait: a failure after it has passed doubles the next one.
void Backoff::failed(const std::string &address, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    if (entries_.size() >= kAddresses && entries_.count(address) == 0) {
        // Full: those no longer shut out go first, then everyone.
        std::erase_if(entries_, [now](const auto &e) { return e.second.until <= now; });
        if (entries_.size() >= kAddresses) {
            entries_.clear();
        }
    }
    Entry &e = entries_[address];
    ++e.failures;
    if (e.failures > kFreeFailures) {
        // The 6th failure gives 0 doublings and 1 s, the 7th 2 s, the 11th 32 s; the 12th gives 64
        // s, cut to 60. The test above keeps the unsigned subtraction from wrapping, and the limit
        // of 6 bounds the shift.
        const unsigned doublings = std::min(e.failures - kFreeFailures - 1, 6u);
        e.until = now + std::min(std::chrono::seconds{1L << doublings}, std::chrono::seconds{kLongestBackoff});
    }
}

// Erasing the entry resets the count as well, so the next five failures are free again.
void Backoff::succeeded(const std::string &address) {
    const std::lock_guard lock(mutex_);
    entries_.erase(address);
}

void busy(Response &response, const char *why, long seconds) {
    response = {};
    response.text(503, why);
    response.set("Retry-After", std::to_string(seconds));
}

// Can run on several threads at once for the same entry: the front's, a worker's or the password
// checker's. A route's answer function must therefore bear concurrent calls, except on a Constant
// route, where call_once admits one caller for each form.
void Dispatcher::answer(Entry &entry, const Request &request, Response &response) {
    const bool gzip_ok = accepts_gzip(request.header("accept-encoding"));
    if (entry.route.cost == Route::Cost::Constant) {
        // Made once and shared: a thousand clients of the page hold one copy.
        const auto keep = [](Response &r) {
            r.shared = std::make_shared<const std::string>(std::move(r.body));
            r.body = {};
        };
        if (gzip_ok) {
            // The first request to come is the one handed to the route, so a Constant answer must
            // not depend on it. Later callers wait until the copy is complete; if making it
            // throws, the next caller tries again.
            std::call_once(entry.compressed_once, [&] {
                Response r;
                entry.route.answer(request, r);
                std::string packed;
                // When the body is small or zlib fails, this slot holds the plain text under its
                // unchanged ETag.
                if (r.body.size() >= kCompressFrom && gzip(r.body, 9, packed)) {
                    r.body = std::move(packed);
                    r.set("Content-Encoding", "gzip");
                    etag_of_gzip(r);
                }
                vary(r, "Accept-Encoding");
                keep(r);
                entry.compressed = std::move(r);
            });
            // Copies the headers but only the pointer to the body, so not_modified() can empty
            // this response without touching the kept one.
            response = *entry.compressed;
            not_modified(request, response);
            return;
        }
        std::call_once(entry.plain_once, [&] {
            Response r;
            entry.route.answer(request, r);
            vary(r, "Accept-Encoding");
            keep(r);
            entry.plain = std::move(r);
        });
        response = *entry.plain;
        not_modified(request, response);
        return;
    }
    entry.route.answer(request, response);
    if (response.stream) {
        // The type is tested first, so that no memory is leased for a stream that would not be
        // compressed. Without a lease the stream still goes out, uncompressed.
        if (gzip_ok && compressible(response.content_type)) {
            if (Budget::Lease lease = budget_.take(kGzipStreamBytes, request.peer)) {
                response.stream = gzip_stream(std::move(response.stream), std::move(lease));
                response.set("Content-Encoding", "gzip");
            }
        }
        vary(response, "Accept-Encoding");
        return;
    }
    std::string packed;
    // The size test comes before the costly call, and packing into a separate string leaves the
    // body intact if zlib fails.
    if (gzip_ok && !response.shared && response.body.size() >= kCompressFrom && compressible(response.content_type) &&
        !encoded(response) && gzip(response.body, 1, packed)) {
        response.body = std::move(packed);
        response.set("Content-Encoding", "gzip");
    }
    // Set on uncompressed answers too: a cache must know that another Accept-Encoding may get
    // other bytes.
    vary(response, "Accept-Encoding");
}

void Dispatcher::route(Entry *entry, Request &&request, Reply &&reply) {
    if (entry == nullptr || entry->route.cost != Route::Cost::Costly) {
        Response response;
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
    // The reply is shared because std::function needs a copyable callable, and because it is still
    // needed here when the job is refused. The request has been moved away by then.
    const bool taken = pool_.try_post([this, entry, shared_reply, request = std::move(request)]() {
        Response r;
        answer(*entry, request, r);
        (*shared_reply)(std::move(r));
    });
    if (!taken) {
        count(Busy::HistoryWorkers);
        Response r;
        busy(r, "busy: try again shortly\n", 1);
        (*shared_reply)(std::move(r));
    }
}

void Dispatcher::handle(Request &&request, Reply reply) {
    if (request.method != "GET" && request.method != "HEAD") {
        Response response;
        response.text(405, "only GET and HEAD\n");
        response.set("Allow", "GET, HEAD");
        reply(std::move(response));
        return;
    }
    const auto found = routes_.find(request.path);
    // A null entry is carried through the password check, so a client without credentials gets 401
    // for an unknown path, not 404.
    Entry *entry = found == routes_.end() ? nullptr : found->second.get();
    if (!auth_) {
        route(entry, std::move(request), std::move(reply));
        return;
    }
    Response response;
    // A copy, since header() returns a reference into the request, which is moved into the job
    // below.
    const std::string authorization = request.header("authorization");
    if (authorization.empty()) {
        unauthorized(response);
        reply(std::move(response));
        return;
    }
    // A header already known skips both the backoff and the checks' queue, so other clients'
    // failures from the same address do not shut it out.
    if (auth_->known(authorization)) {
        route(entry, std::move(request), std::move(reply));
        return;
    }
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    // A new password costs a bcrypt: on the checks' own pool, and not at
    // all for an address that keeps failing.
    const auto now = Backoff::Clock::now();
    if (const auto wait = backoff_.wait(request.peer, now); wait.count() > 0) {
        count(Busy::LoginBackoff);
        response.text(429, "too many failed logins: try again later\n");
        response.set("Retry-After", std::to_string(wait.count()));
        (*shared_reply)(std::move(response));
        return;
    }
    const bool taken =
        auth_pool_.try_post([this, entry, shared_reply, request = std::move(request), authorization]() mutable {
            if (!auth_->verify(authorization)) {
                backoff_.failed(request.peer, Backoff::Clock::now());
                Response r;
                unauthorized(r);
                (*shared_reply)(std::move(r));
                return;
            }
            backoff_.succeeded(request.peer);
            // Still on the checking thread: a cheap route is answered right here, while a costly
            // one is queued a second time, on the workers' pool.
            route(entry, std::move(request), std::move(*shared_reply));
        });
    if (!taken) {
        count(Busy::PasswordChecks);
        busy(response, "busy checking passwords: try again shortly\n", 1);
        (*shared_reply)(std::move(response));
    }
}

}  // namespace bme680::http
