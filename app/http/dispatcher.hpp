// From a parsed request to its answer: the route, the protection, the
// compression, and where the work runs. Cheap answers are made on the
// front's thread; costly ones (history) on a few workers with a bounded
// queue, so that they never hold up /metrics; password checks on a pool of
// their own, so that a flood of wrong ones never holds up either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
#include "http/stream.hpp"

namespace bme680::http {

// Costly answers made at once, and waiting; beyond, 503.
inline constexpr std::size_t kHistoryWorkers = 2;
inline constexpr std::size_t kHistoryQueue = 8;
// Password checks (a bcrypt each) made at once, and waiting; beyond, 503.
inline constexpr std::size_t kAuthWorkers = 1;
inline constexpr std::size_t kAuthQueue = 4;
// Bytes that streamed answers may hold in all; beyond, a new one gets 503.
inline constexpr std::size_t kAnswerBudget = std::size_t{32} << 20;

// Addresses whose password checks keep failing: after kFreeFailures in a
// row, each further failure shuts the address out twice as long, from 1 s
// up to kLongestBackoff; a success forgets it.
class Backoff {
public:
    static constexpr unsigned kFreeFailures = 5;
    static constexpr std::chrono::seconds kLongestBackoff{60};
    static constexpr std::size_t kAddresses = 4096;
    using Clock = std::chrono::steady_clock;

    // Zero when the address may try; else how long it must wait.
    std::chrono::seconds wait(const std::string &address, Clock::time_point now);
    void failed(const std::string &address, Clock::time_point now);
    void succeeded(const std::string &address);

private:
    struct Entry {
        unsigned failures = 0;
        Clock::time_point until{};
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// Why a request was told to come back (503, or 429 for a login shut out).
enum class Busy : std::size_t { AnswerBudget, AddressShare, HistoryWorkers, PasswordChecks, LoginBackoff };
inline constexpr std::size_t kBusyReasons = 5;
inline constexpr const char *kBusyNames[kBusyReasons] = {"answer_budget", "address_share", "history_workers",
                                                         "password_checks", "login_backoff"};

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
    explicit Dispatcher(std::size_t workers = kHistoryWorkers, std::size_t queued = kHistoryQueue,
                        std::size_t budget = kAnswerBudget)
        : budget_(budget), pool_(workers, queued), auth_pool_(kAuthWorkers, kAuthQueue) {}

    void add(const std::string &path, Route route);
    // Every route behind basic authentication.
    void protect(std::unique_ptr<Authenticator> auth) { auth_ = std::move(auth); }
    [[nodiscard]] Authenticator *authenticator() const { return auth_.get(); }
    void handle(Request &&request, Reply reply) override;
    // What streamed answers take their memory from.
    Budget &budget() { return budget_; }
    // Requests told to come back, by why.
    void count(Busy why) { busy_[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed); }
    [[nodiscard]] const std::atomic<std::uint64_t> &refused(Busy why) const {
        return busy_[static_cast<std::size_t>(why)];
    }
    // Before the front goes: no reply is made after this.
    void shutdown() {
        auth_pool_.shutdown();
        pool_.shutdown();
    }

private:
    struct Entry {
        Route route;
        std::once_flag plain_once, compressed_once;
        std::optional<Response> plain, compressed;  // Constant routes, shared by every answer
    };
    void answer(Entry &entry, const Request &request, Response &response);
    // Past the password: answered here, or on a worker for a costly route.
    void route(Entry *entry, Request &&request, Reply &&reply);

    std::map<std::string, std::unique_ptr<Entry>> routes_;
    std::unique_ptr<Authenticator> auth_;
    Backoff backoff_;
    Budget budget_;
    std::atomic<std::uint64_t> busy_[kBusyReasons] = {};
    WorkerPool pool_;
    WorkerPool auth_pool_;
};

// 503 with Retry-After: come back in `seconds`.
void busy(Response &response, const char *why, long seconds);

}  // namespace bme680::http
