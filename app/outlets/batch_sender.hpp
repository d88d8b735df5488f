// What the outlets that send batches over the network share: a bounded
// queue (the oldest dropped first, never what is on its way), one thread
// that sends a batch when one is full or once a second, capped back-off
// while the server is away, a stop that flushes for at most a deadline, and
// the queue kept across a stop. A writer says how a batch is built and sent
// and how an item is saved; the counting, the retrying and the telling are
// here.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bme680/station/backoff.hpp"
#include "bme680/station/drop_oldest_queue.hpp"
#include "bme680/station/failure.hpp"
#include "http/client.hpp"
#include "outlets/outlet.hpp"
#include "service/saved_queue.hpp"

namespace bme680::outlets {

// What became of a batch: taken, to be tried again, or refused for good.
enum class Outcome : uint8_t { Taken, Retry, Refused };
struct Sent {
    Outcome outcome = Outcome::Taken;
    std::string why;                           // for Retry and Refused: what the server or the network said
    std::chrono::milliseconds retry_after{0};  // the least wait the server asked for
};

// The longest wait a server's Retry-After is granted: beyond, the queue
// would only age out behind it.
inline constexpr std::chrono::milliseconds kLongestRetryAfter{3600 * 1000};

// What a server's answer to a batch means. 2xx: taken. A 4xx other than 408
// and 429: refused for good (the batch would only hold up every later one).
// Anything else is tried again: 5xx, 408 and 429, after the Retry-After they
// give when they give one; and a redirect, which is never followed (the
// batch and its login would go where nobody configured), its Location told.
inline Sent judge(const std::string &url, const http::ClientResponse &answer) {
    if (answer.status / 100 == 2) {
        return {Outcome::Taken, {}, {}};
    }
    Sent out{Outcome::Retry, url + " answers " + std::to_string(answer.status), {}};
    if (answer.status / 100 == 3) {
        out.why += ", a redirect to " + (answer.location.empty() ? std::string{"nowhere"} : answer.location) +
                   " that is not followed: give that address";
    }
    if (!answer.body.empty()) {
        out.why += ": " + answer.body.substr(0, 300);
    }
    if (answer.status / 100 == 4 && answer.status != 408 && answer.status != 429) {
        out.outcome = Outcome::Refused;
        return out;
    }
    if (!answer.retry_after.empty()) {
        const auto wait = http::retry_after(answer.retry_after, std::chrono::system_clock::now(), kLongestRetryAfter);
        if (wait) {
            out.retry_after = *wait;
            out.why += " (Retry-After: " + answer.retry_after + ", waiting " +
                       std::to_string((wait->count() + 999) / 1000) + " s)";
        } else {
            out.why += " (Retry-After: " + answer.retry_after + ", no wait to honour: backing off)";
        }
    }
    return out;
}

struct BatchSettings {
    std::size_t queue_max = 1;
    std::size_t batch_max = 1;
    double jitter = 0;  // the back-off's spread
    // The periodic hook's period; none: no hook.
    std::optional<std::chrono::milliseconds> every;
    std::string queue_file;  // empty: the queue is not kept
    std::string queue_what;  // the file, in errors: "the InfluxDB queue"
    const char *who = "";    // in what is told: "InfluxDB"
    const char *unit = "";   // an item, plural: "lines"
    // What is logged: "<refused>N<refused_unit>WHY" when a batch is refused,
    // "<failed>WHY; retrying" at the first failure in a row, `again` after.
    std::string refused, refused_unit, failed, again;
};

template <class Item>
class BatchSender : public Outlet {
public:
    using Queue = station::DropOldestQueue<Item>;

    explicit BatchSender(BatchSettings settings) : settings_(std::move(settings)) {}
    // The writer's destructor stops it: the thread calls the writer's hooks.
    ~BatchSender() override = default;

    // Sends what is queued, for at most the given time, then ends and saves
    // what is left.
    void stop(std::chrono::milliseconds flush_for) override {
        {
            const std::lock_guard lock(mutex_);
            if (stop_) {
                return;
            }
            stop_ = true;
            stop_deadline_ = std::chrono::steady_clock::now() + flush_for;
            abandon_at_ = stop_deadline_.time_since_epoch().count();
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        if (saved_.is_open()) {
            std::vector<std::string> items;
            {
                const std::lock_guard lock(mutex_);
                for (std::size_t i = 0; i < queue_.size(); ++i) {
                    items.push_back(saved_form(queue_[i]));
                }
            }
            service::save_queue(saved_, items, settings_.who, settings_.unit);
        }
    }

    void add(Item item) {
        {
            const std::lock_guard lock(mutex_);
            queue_.push(std::move(item));
        }
        wake_.notify_one();
    }
    void add(std::vector<Item> items) {
        {
            const std::lock_guard lock(mutex_);
            for (Item &item : items) {
                queue_.push(std::move(item));
            }
        }
        wake_.notify_one();
    }

    [[nodiscard]] std::size_t queued() const {
        const std::lock_guard lock(mutex_);
        return queue_.size();
    }
    [[nodiscard]] uint64_t dropped() const {
        const std::lock_guard lock(mutex_);
        return queue_.dropped();
    }
    [[nodiscard]] uint64_t taken() const { return taken_; }
    [[nodiscard]] uint64_t failures() const { return failures_; }
    [[nodiscard]] uint64_t rejected() const { return rejected_; }

protected:
    // Whether a send in flight is to be given up now: the stop's deadline
    // has passed. For the request's abandon hook; from the sending thread.
    [[nodiscard]] bool abandoned() const {
        return std::chrono::steady_clock::now().time_since_epoch().count() >= abandon_at_.load();
    }

    // Takes in the saved queue and starts the sending thread: the last step
    // of the writer's start, once its options are checked.
    std::optional<station::Failure> start_sending() {
        if (!settings_.queue_file.empty()) {
            const std::lock_guard lock(mutex_);
            if (auto f = service::restore_queue(settings_.queue_file, settings_.queue_what, settings_.who,
                                                settings_.unit, saved_, [this](std::string &saved) {
                                                    Item item;
                                                    if (!from_saved(saved, item)) {
                                                        return false;
                                                    }
                                                    queue_.push(std::move(item));
                                                    return true;
                                                })) {
                return f;
            }
        }
        thread_ = std::thread([this] { run(); });
        return std::nullopt;
    }

private:
    // The request body of the first n queued, built under the lock.
    virtual std::string batch(const Queue &queue, std::size_t n) = 0;
    // The batch sent, with the lock released; given up once abandoned()
    // says so (a stop's deadline passed).
    virtual Sent send(const std::string &body) = 0;
    // An item as one item of the saved queue, and back (false: not one).
    virtual std::string saved_form(const Item &item) const = 0;
    virtual bool from_saved(std::string &saved, Item &item) const = 0;
    // Every `every`, with the lock released: it may add.
    virtual void periodic() {}

    void run() {
        using std::chrono::milliseconds;
        using std::chrono::steady_clock;
        station::Backoff backoff{milliseconds(1000), milliseconds(60000), settings_.jitter};
        // The first after a period: the first samples have come by then.
        auto next_periodic = settings_.every ? steady_clock::now() + *settings_.every : steady_clock::time_point::max();
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto now = steady_clock::now();
            if (now >= next_periodic && !stop_) {
                next_periodic = now + *settings_.every;
                lock.unlock();
                periodic();  // what it reads may take locks of its own, this outlet's among them
                lock.lock();
            }
            // A batch when enough has come, else what there is once a second.
            wake_.wait_until(lock, std::min(next_periodic, steady_clock::now() + milliseconds(1000)),
                             [this] { return stop_ || queue_.size() >= settings_.batch_max; });
            if (stop_ && (queue_.empty() || steady_clock::now() >= stop_deadline_)) {
                return;
            }
            if (queue_.empty()) {
                continue;
            }
            const std::size_t n = std::min(queue_.size(), settings_.batch_max);
            const std::string body = batch(queue_, n);
            queue_.hold(n);
            lock.unlock();
            const auto [outcome, why, retry_after] = send(body);
            lock.lock();
            if (outcome != Outcome::Retry) {
                queue_.pop(n);  // held while sent: a full queue dropped behind it
                if (outcome == Outcome::Taken) {
                    taken_ += n;
                } else {
                    rejected_ += n;
                    station::log(station::Priority::Error,
                                 settings_.refused + std::to_string(n) + settings_.refused_unit + why);
                }
                if (backoff.failing()) {
                    station::log(station::Priority::Notice, settings_.again);
                }
                backoff.reset();
                continue;
            }
            queue_.hold(0);  // waiting to try again, the batch may age out like the rest
            ++failures_;
            if (stop_) {
                // The stop's flush found the server failing: what is left is
                // saved, not tried again without a pause until the deadline.
                return;
            }
            if (!backoff.failing()) {
                station::log(station::Priority::Warning, settings_.failed + why + "; retrying");
            }
            wake_.wait_for(lock, std::max(backoff.next(), retry_after), [this] { return stop_; });
        }
    }

    BatchSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Queue queue_{settings_.queue_max};  // its front batch held while sent
    service::SavedQueue saved_;
    bool stop_ = false;
    std::chrono::steady_clock::time_point stop_deadline_{};
    // stop_deadline_ for abandoned(), read without the lock; none before a stop.
    std::atomic<std::chrono::steady_clock::rep> abandon_at_{
        std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
    std::thread thread_;
    std::atomic<uint64_t> taken_{0};
    std::atomic<uint64_t> failures_{0};
    std::atomic<uint64_t> rejected_{0};
};

}  // namespace bme680::outlets
