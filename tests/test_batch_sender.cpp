// The batch sending both network writers share, against a sender whose
// answers the test gives: what a full queue drops while a batch is on its
// way or waiting to be tried again, what is counted, the flush at a stop
// and the queue kept for the next start, and the periodic hook.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "outlets/batch_sender.hpp"

namespace bme680::outlets {
namespace {

using std::chrono::milliseconds;

class FakeSender final : public BatchSender<std::string> {
public:
    explicit FakeSender(BatchSettings settings) : BatchSender(std::move(settings)) {}
    ~FakeSender() override {
        answer_all(Outcome::Taken);
        stop(milliseconds(0));
    }

    std::optional<station::Failure> start() { return start_sending(); }
    void take(const std::string & /*sensor*/, const station::Sample & /*s*/) override {}
    void write_metrics(MetricsWriter & /*w*/) const override {}

    // The next batch's answer; answer_all: every one's from now on.
    void answer(Outcome o) {
        const std::lock_guard lock(m_);
        script_.push_back(o);
        cv_.notify_all();
    }
    void answer_all(Outcome o) {
        const std::lock_guard lock(m_);
        otherwise_ = o;
        cv_.notify_all();
    }
    // The bodies sent so far, once there are at least n (bounded).
    std::vector<std::string> bodies(std::size_t n) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return bodies_.size() >= n; });
        return bodies_;
    }
    bool add_when_periodic = false;

private:
    std::string batch(const Queue &queue, std::size_t n) override {
        std::string body;
        for (std::size_t i = 0; i < n; ++i) {
            body += queue[i];
        }
        return body;
    }
    Sent send(const std::string &body) override {
        std::unique_lock lock(m_);
        bodies_.push_back(body);
        cv_.notify_all();
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !script_.empty() || otherwise_; })) {
            return {Outcome::Retry, "no answer"};
        }
        Outcome o = *otherwise_;
        if (!script_.empty()) {
            o = script_.front();
            script_.pop_front();
        }
        return {o, o == Outcome::Taken ? "" : "told to"};
    }
    std::string saved_form(const std::string &item) const override { return item; }
    bool from_saved(std::string &saved, std::string &item) const override {
        item = std::move(saved);
        return true;
    }
    void periodic() override {
        if (add_when_periodic) {
            add_when_periodic = false;
            add(std::string("p"));  // takes the sender's lock: called with it released
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> bodies_;
    std::deque<Outcome> script_;
    std::optional<Outcome> otherwise_;
};

BatchSettings settings(std::size_t queue_max, std::size_t batch_max) {
    BatchSettings s;
    s.queue_max = queue_max;
    s.batch_max = batch_max;
    s.who = "fake";
    s.unit = "items";
    return s;
}

// While a batch is on its way a full queue drops the oldest behind it, so
// that the batch is whole when it is tried again; waiting to be tried again
// it ages out like the rest. A refused batch is dropped and counted.
TEST(BatchSender, AFullQueueDropsTheOldestThatIsNotOnItsWay) {
    FakeSender s(settings(4, 2));
    ASSERT_FALSE(s.start());
    s.add(std::vector<std::string>{"a", "b"});
    ASSERT_EQ(s.bodies(1).size(), 1u);
    s.add(std::vector<std::string>{"c", "d", "e", "f"});  // c and d make room for e and f
    EXPECT_EQ(s.dropped(), 2u);
    s.answer(Outcome::Retry);
    for (int i = 0; i < 1000 && s.failures() == 0; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(s.failures(), 1u);
    s.add(std::string("g"));  // a, no longer on its way, makes room
    s.answer(Outcome::Refused);
    s.answer(Outcome::Taken);
    EXPECT_EQ(s.bodies(3), (std::vector<std::string>{"ab", "be", "fg"}));
    s.stop(milliseconds(1000));
    EXPECT_EQ(s.dropped(), 3u);
    EXPECT_EQ(s.rejected(), 2u);
    EXPECT_EQ(s.taken(), 2u);
    EXPECT_EQ(s.failures(), 1u);
}

// A stop sends at once what is queued, short of a batch; while the server
// is away it gives up at its deadline and what is left is sent first at
// the next start.
TEST(BatchSender, AStopFlushesUntilItsDeadlineAndTheRestGoesFirstNextTime) {
    BatchSettings kept = settings(10, 10);
    kept.queue_file =
        (std::filesystem::temp_directory_path() / ("bme680-batch-sender-" + std::to_string(::getpid()) + ".queue"))
            .string();
    kept.queue_what = "the fake queue";
    std::filesystem::remove(kept.queue_file);
    {
        FakeSender s(kept);
        s.answer_all(Outcome::Retry);
        ASSERT_FALSE(s.start());
        s.add(std::vector<std::string>{"x", "y"});
        s.stop(milliseconds(100));
        EXPECT_EQ(s.queued(), 2u);
        EXPECT_GE(s.failures(), 1u);
    }
    ASSERT_TRUE(std::filesystem::exists(kept.queue_file));
    {
        FakeSender s(kept);
        s.answer_all(Outcome::Taken);
        ASSERT_FALSE(s.start());
        EXPECT_EQ(s.queued(), 2u);
        s.add(std::string("z"));
        s.stop(milliseconds(10000));
        const auto bodies = s.bodies(1);
        EXPECT_EQ(std::accumulate(bodies.begin(), bodies.end(), std::string()), "xyz");
        EXPECT_EQ(s.queued(), 0u);
        EXPECT_EQ(s.taken(), 3u);
    }
    EXPECT_FALSE(std::filesystem::exists(kept.queue_file)) << "nothing left: no file";
    std::filesystem::remove(kept.queue_file + ".lock");
}

TEST(BatchSender, ThePeriodicHookMayAdd) {
    BatchSettings every = settings(10, 1);
    every.every = milliseconds(20);
    FakeSender s(every);
    s.add_when_periodic = true;
    s.answer_all(Outcome::Taken);
    ASSERT_FALSE(s.start());
    EXPECT_EQ(s.bodies(1), (std::vector<std::string>{"p"}));
}

}  // namespace
}  // namespace bme680::outlets
