// From a parsed request to its answer: the route, the protection, the
// compression, and where the work runs. Cheap answers are made on the
// front's thread; costly ones (history, password hashing) on a few workers
// with a bounded queue, so that they never hold up /metrics.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/basic_auth.hpp"
#include "http/message.hpp"

namespace bme680::http {

struct Route {
    enum class Cost {
        Cheap,     // on the front's thread
        Costly,    // on a worker
        Constant,  // the same answer every time: compressed once
    };
    std::function<void(const Request &, Response &)> answer;
    Cost cost = Cost::Cheap;
};

// Jobs on a few threads, refused (not queued) beyond `queued` waiting.
class WorkerPool {
public:
    WorkerPool(std::size_t workers, std::size_t queued);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    bool try_post(std::function<void()> job);
    // Finishes the job in hand, drops the ones waiting, joins the threads.
    void shutdown();

private:
    void work();

    std::size_t capacity_;
    std::vector<std::thread> threads_;
    std::deque<std::function<void()>> jobs_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool stopping_ = false;
};

class Dispatcher final : public Handler {
public:
    Dispatcher(std::size_t workers, std::size_t queued) : pool_(workers, queued) {}

    void add(const std::string &path, Route route);
    // Every route behind basic authentication.
    void protect(std::unique_ptr<Authenticator> auth) { auth_ = std::move(auth); }
    void handle(Request request, Reply reply) override;
    // Before the front goes: no reply is made after this.
    void shutdown() { pool_.shutdown(); }

private:
    struct Entry {
        Route route;
        std::once_flag compressed_once;
        std::optional<Response> compressed;  // Constant routes
    };
    void answer(Entry &entry, const Request &request, Response &response);

    std::map<std::string, std::unique_ptr<Entry>> routes_;
    std::unique_ptr<Authenticator> auth_;
    WorkerPool pool_;
};

}  // namespace bme680::http
