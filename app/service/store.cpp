/*
 * Keeps each sensor's state and past in memory and passes its samples on to a history file.
 * sample_ok updates the state and the ring under mutex_, lets it go, then queues the kept point
 * under file_mutex_; the thread in write_history takes the queued points and appends them with no
 * lock held. sensors_, history_ and files_ share one index per sensor and do not change in length
 * after the constructor, so indexes and references into them stay good. Readers get copies made
 * under the lock. close_history stops the queueing and lets the thread make a last round.
 */
#include "service/store.hpp"

#include "bme680/station/backoff.hpp"
#include "bme680/station/failure.hpp"
#include "bme680/station/time_format.hpp"
#include "service/history_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bme680::service {
namespace {

// The start of the minute a time falls in (times before 1970 too).
int64_t minute_of(int64_t ms) {
    // In C++ the remainder of a negative number is negative, so it is shifted into 0..59999 before
    // it is taken off. For -1 it becomes 59999 and the result is -60000; a plain ms - ms %
    // kMinuteMs would give 0, a minute too late.
    return ms - ((ms % History::kMinuteMs) + History::kMinuteMs) % History::kMinuteMs;
}

}  // namespace

using station::unix_ms;

// A point is a bucket of one.
void HistoryBucket::add(const HistoryPoint &p) {
    // The bucket's own `present` can stay 0, as the other add goes by `count`: a field the point
    // lacks gets count 0 and is skipped there, whatever its value.
    HistoryBucket one;
    one.min = one.max = one.mean = p.values;
    for (std::size_t i = 0; i < kHistoryFields; ++i) {
        one.count[i] = (p.present >> i) & 1u;
    }
    add(one);
}

HistoryPoint HistoryBucket::mean_point() const {
    HistoryPoint p;
    p.time_ms = time_ms;
    p.values = mean;
    p.present = present;
    return p;
}

void HistoryBucket::add(const HistoryBucket &b) {
    for (std::size_t i = 0; i < kHistoryFields; ++i) {
        if (b.count[i] == 0) {
            continue;
        }
        // The first values of a field are copied, not compared: min and max start at 0, and that 0
        // would otherwise stay as a lowest or highest that was never measured.
        if (count[i] == 0) {
            min[i] = b.min[i];
            max[i] = b.max[i];
            mean[i] = b.mean[i];
        } else {
            min[i] = std::min(min[i], b.min[i]);
            max[i] = std::max(max[i], b.max[i]);
            const double total = static_cast<double>(count[i]) + static_cast<double>(b.count[i]);
            // Weighted by the counts, in double: a mean of 20 over 3 samples joined with 24 over 1
            // gives (60 + 24) / 4 = 21. count[i] must be raised only after this, as the formula
            // needs the old one.
            mean[i] = static_cast<float>(
                (static_cast<double>(mean[i]) * count[i] + static_cast<double>(b.mean[i]) * b.count[i]) / total);
        }
        count[i] += b.count[i];
        present = static_cast<uint8_t>(present | (1u << i));
    }
}

std::optional<HistoryPoint> History::add(const Sample &s) {
    HistoryPoint p;
    p.time_ms = unix_ms(s.time);
    for (std::size_t i = 0; i < kHistoryFields; ++i) {
        // A NaN or infinite value is treated as missing: one of them would spoil the mean of its
        // whole bucket.
        if (const std::optional<double> &v = s.*kHistory[i]->value; v && std::isfinite(*v)) {
            p.values[i] = static_cast<float>(*v);
            p.present = static_cast<uint8_t>(p.present | (1u << i));
        }
    }
    if (!add(p)) {
        return std::nullopt;
    }
    return p;
}

bool History::add(const HistoryPoint &p) {
    // Strictly later, so that no two points share a time. copy_after depends on this for its
    // search, and a reader can go on from the last time it got.
    if (const HistoryPoint *last = points_.newest(); last != nullptr && p.time_ms <= last->time_ms) {
        return false;
    }
    points_.push(p);
    // A minute's bucket is closed by the first sample of a later minute.
    const int64_t minute = minute_of(p.time_ms);
    // Points at 59000 and 61000 ms: the second falls in minute 60000, so the bucket of minute 0
    // moves to the ring and a new one is begun. Minutes without a sample get no bucket.
    if (minute_ && minute_->time_ms != minute) {
        minutes_.push(*minute_);
        minute_.reset();
    }
    if (!minute_) {
        minute_ = HistoryBucket{};
        minute_->time_ms = minute;
    }
    minute_->add(p);
    return true;
}

std::vector<HistoryPoint> History::since(Clock::time_point since) const {
    std::vector<HistoryPoint> out;
    const int64_t from = unix_ms(since);
    points_.each([&out, from](const HistoryPoint &p) {
        if (p.time_ms >= from) {
            out.push_back(p);
        }
    });
    return out;
}

// With times 10, 20, 30 and 40, after_ms 20, until_ms 40 and max 1, the search ends at index 2 and
// 30 is copied; the next call with after_ms 30 gives 40. `out` must have room for `max` points.
std::size_t History::copy_after(int64_t after_ms, int64_t until_ms, HistoryPoint *out, std::size_t max) const {
    // Times rise along the ring: the first later than after_ms by halving.
    std::size_t lo = 0;
    std::size_t hi = points_.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (points_.at(mid).time_ms <= after_ms) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    std::size_t n = 0;
    for (std::size_t i = lo; i < points_.size() && n < max && points_.at(i).time_ms <= until_ms; ++i) {
        out[n++] = points_.at(i);
    }
    return n;
}

// An empty ring leaves both times at 0.
HistoryWindow History::window() const {
    HistoryWindow w;
    w.size = points_.size();
    w.capacity = points_.capacity();
    if (const HistoryPoint *p = points_.oldest()) {
        w.oldest_ms = p->time_ms;
        w.newest_ms = points_.newest()->time_ms;
    }
    return w;
}

// `count` must be above 0, as the width is divided by it. The result may be shorter than `count`,
// since buckets without values are taken out at the end.
std::vector<HistoryBucket> History::buckets(Clock::time_point since, Clock::time_point until, std::size_t count,
                                            BucketSpan *span_out) const {
    // Every sample when the ring reaches back to the start, or the ring has
    // every sample since the service started; else the minutes.
    int64_t from = unix_ms(since);
    const HistoryPoint *oldest = points_.oldest();
    const bool every_sample = !points_.full() || (oldest != nullptr && oldest->time_ms <= from);
    // The buckets span what there is: a service started a minute ago
    // answers an hour's question with the minute in full detail.
    if (every_sample && oldest != nullptr) {
        from = std::max(from, oldest->time_ms);
    } else if (!every_sample) {
        // A full ring with a capacity above 0 has taken points, so minute_ is set when no minute
        // has been closed yet.
        const HistoryBucket *first = minutes_.oldest() != nullptr ? minutes_.oldest() : &*minute_;
        // Rounded down to the minute: a minute's bucket carries the time of its start, and with
        // `from` in the middle of that minute slot() would turn it away.
        from = std::max(minute_of(from), first->time_ms);
    }
    const int64_t span = std::max<int64_t>(unix_ms(until) - from, 1);
    // Rounded up so that the buckets reach the end of the span: 100 ms in 3 buckets makes (100 +
    // 2) / 3 = 34 each, 102 in all, where 33 would leave the last ms out. Never below 1, as slot()
    // divides by it.
    const int64_t width = std::max<int64_t>((span + static_cast<int64_t>(count) - 1) / static_cast<int64_t>(count), 1);
    if (span_out != nullptr) {
        *span_out = {from, width};
    }
    std::vector<HistoryBucket> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i].time_ms = from + static_cast<int64_t>(i) * width;
    }
    // The bucket a time falls in, or null outside of them: they run from `from` up to, but not
    // including, from + count * width.
    const auto slot = [&](int64_t t) -> HistoryBucket * {
        if (t < from) {
            return nullptr;
        }
        const auto i = static_cast<std::size_t>((t - from) / width);
        return i < count ? &out[i] : nullptr;
    };
    if (every_sample) {
        points_.each([&](const HistoryPoint &p) {
            if (HistoryBucket *b = slot(p.time_ms)) {
                b->add(p);
            }
        });
    } else {
        // A minute goes whole into the bucket that holds its start, even when the buckets are
        // narrower than a minute.
        const auto take = [&](const HistoryBucket &m) {
            if (HistoryBucket *b = slot(m.time_ms)) {
                b->add(m);
            }
        };
        minutes_.each(take);
        if (minute_) {
            take(*minute_);
        }
    }
    std::erase_if(out, [](const HistoryBucket &b) { return b.present == 0; });
    return out;
}

std::size_t history_points_for(double seconds, double interval, std::size_t minimum, std::size_t maximum) {
    // One more than the quotient, as a span has a point at both ends: 3600 s at one every 60 s
    // needs 61. An interval of 0 or less gives the maximum.
    const double wanted = interval > 0 ? std::ceil(seconds / interval) + 1 : static_cast<double>(maximum);
    // Clamped while still a double, since turning a value too big for size_t into one is
    // undefined.
    return static_cast<std::size_t>(std::clamp(wanted, static_cast<double>(minimum), static_cast<double>(maximum)));
}

// Every name gets its entry in all three vectors at once, which keeps their indexes in step. The
// file entry stays without a file until keep_history gives it one.
Store::Store(const std::vector<std::string> &names, std::size_t history_points) {
    for (const std::string &n : names) {
        SensorState s;
        s.name = n;
        for (const char *kind : kErrorKinds) {
            s.errors[kind] = 0;
        }
        sensors_.push_back(s);
        history_.emplace_back(history_points);
        files_.emplace_back();
    }
}

// To be called with mutex_ held, and the pointer used only as long as it is.
SensorState *Store::find(const std::string &name) {
    for (SensorState &s : sensors_) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

// Waits without a limit: destroying a std::thread that is still joinable would end the process.
Store::~Store() {
    close_history();
}

// Gives sensors_.size() for an unknown name. It needs no lock, because the names are set in the
// constructor and not changed after it.
std::size_t Store::index_of(const std::string &name) const {
    for (std::size_t i = 0; i < sensors_.size(); ++i) {
        if (sensors_[i].name == name) {
            return i;
        }
    }
    return sensors_.size();
}

void Store::keep_history(const std::string &name, std::unique_ptr<HistoryFile> file,
                         const std::vector<HistoryPoint> &points) {
    const std::size_t i = index_of(name);
    if (i == sensors_.size()) {
        return;
    }
    {
        // These points go into the ring only, not into `pending`: they came from the file and must
        // not be appended to it again.
        const std::lock_guard lock(mutex_);
        for (const HistoryPoint &p : points) {
            history_[i].add(p);
        }
    }
    const std::lock_guard lock(file_mutex_);
    files_[i].file = std::move(file);
    // One thread serves all files, started with the first of them. After close_history none is
    // started any more.
    if (!writer_.joinable() && !writer_stop_) {
        writer_ = std::thread([this] { write_history(); });
    }
}

bool Store::close_history(std::chrono::milliseconds within) {
    {
        std::unique_lock lock(file_mutex_);
        writer_stop_ = true;
        file_wake_.notify_all();
        // No file was ever given, or an earlier call has already joined the thread.
        if (!writer_.joinable()) {
            return true;
        }
        const auto done = [this] { return writer_done_; };
        // Kept apart from wait_for, which adds its time to the clock's present one: the largest
        // duration would overflow there.
        if (within == std::chrono::milliseconds::max()) {
            file_wake_.wait(lock, done);
        } else if (!file_wake_.wait_for(lock, within, done)) {
            // The thread is left running and joinable, so a later call can wait for it again.
            return false;
        }
    }
    writer_.join();
    return true;
}

uint64_t Store::history_write_failures(const std::string &name) const {
    const std::size_t i = index_of(name);
    const std::lock_guard lock(file_mutex_);
    return i < files_.size() ? files_[i].failures : 0;
}

uint64_t Store::history_dropped(const std::string &name) const {
    const std::size_t i = index_of(name);
    const std::lock_guard lock(file_mutex_);
    return i < files_.size() ? files_[i].dropped : 0;
}

std::size_t Store::history_pending(const std::string &name) const {
    const std::size_t i = index_of(name);
    const std::lock_guard lock(file_mutex_);
    return i < files_.size() ? files_[i].pending.size() : 0;
}

// Each file's waiting points, appended outside the lock; after a failure,
// everything waits for the back-off (a disk that is full for one file is
// full for all), then is tried again. At the stop, one more try.
void Store::write_history() {
    using steady = std::chrono::steady_clock;
    station::Backoff backoff{std::chrono::milliseconds(1000), std::chrono::milliseconds(60000)};
    steady::time_point retry_at{};
    std::unique_lock lock(file_mutex_);
    for (;;) {
        // A file needs a round when points wait for it or when it asks to be compacted, even with
        // nothing to append.
        const auto due = [this] {
            return writer_stop_ || std::any_of(files_.begin(), files_.end(), [](const FileState &f) {
                       return f.file && (!f.pending.empty() || f.file->compaction_due());
                   });
        };
        if (backoff.failing()) {
            // While backing off, only a stop ends the wait early: new samples wake the thread, but
            // the condition sends it back to sleep until retry_at.
            file_wake_.wait_until(lock, retry_at, [this] { return writer_stop_; });
        } else {
            file_wake_.wait(lock, due);
        }
        // Read once, before the files are gone through. A stop that comes while the lock is open
        // below is seen in the next round, so there is always a full round after it; sample_ok
        // queues nothing more by then.
        const bool last = writer_stop_;
        bool failed = false;
        for (FileState &f : files_) {
            if (!f.file || (f.pending.empty() && !f.file->compaction_due())) {
                continue;
            }
            // The pointer is used below without the lock, so the file of this entry must not be
            // replaced while the thread writes.
            HistoryFile *file = f.file.get();
            // A copy, because sample_ok may change `pending` while the append runs unlocked.
            const std::vector<HistoryPoint> batch(f.pending.begin(), f.pending.end());
            lock.unlock();
            const std::optional<station::Failure> appended = file->append(batch);
            std::optional<station::Failure> wrong = appended;
            // Compacted only after an append that worked. If the compaction fails, that counts as
            // a failure and starts the back-off too, though the batch is no longer waiting.
            if (!appended && file->compaction_due()) {
                wrong = file->compact();
            }
            lock.lock();
            // After a failed append the batch stays in `pending` and is tried again in a later
            // round.
            if (!appended) {
                f.pending.erase(f.pending.begin(), f.pending.begin() + static_cast<std::ptrdiff_t>(batch.size()));
            }
            if (!wrong) {
                if (f.failing) {
                    f.failing = false;
                    station::log(station::Priority::Notice, "the history " + file->path() + " is written again (" +
                                                                std::to_string(f.failures) + " failed writes so far, " +
                                                                std::to_string(f.dropped) + " samples dropped)");
                }
                continue;
            }
            failed = true;
            ++f.failures;
            if (!f.failing) {
                f.failing = true;
                station::warn(wrong->message + "; the samples wait in memory (up to " + std::to_string(kPendingMax) +
                              ") and are written when it can (told once)");
            }
        }
        if (last) {
            // Set and told under the lock, as the last thing the thread does, so the join in
            // close_history has next to nothing left to wait for.
            writer_done_ = true;
            file_wake_.notify_all();
            return;
        }
        if (failed) {
            retry_at = steady::now() + backoff.next();
        } else {
            backoff.reset();
        }
    }
}

void Store::set_location(const std::string &name, const std::string &bus, const std::string &address) {
    const std::lock_guard lock(mutex_);
    if (SensorState *s = find(name)) {
        s->bus = bus;
        s->address = address;
    }
}

void Store::sample_ok(const std::string &name, const Sample &sample, Clock::time_point gas_time) {
    std::optional<HistoryPoint> p;
    std::size_t kept = 0;
    std::string said;  // told once the store is let go
    {
        const std::lock_guard lock(mutex_);
        SensorState *s = find(name);
        if (s == nullptr) {
            return;
        }
        s->up = true;
        s->latest = sample;
        // Emptied when the sample has no gas value, so that an old time never stands beside a
        // reading without one.
        s->gas_time = sample.gas_ohm ? std::optional<Clock::time_point>(gas_time) : std::nullopt;
        s->last_good = sample.time;
        ++s->samples_total;
        const auto i = static_cast<std::size_t>(s - sensors_.data());
        // Taken before the add, which makes this sample the newest when it is kept; the text below
        // needs the one before it.
        const int64_t newest_ms = history_[i].window().newest_ms;
        p = history_[i].add(sample);
        kept = i;
        // A clock set back: told when it starts and when it ends, counted. A
        // second sample in the newest one's millisecond (a schedule catching
        // up) is left out too, but is no clock step: nothing to tell.
        if (!p) {
            // The sample still became `latest` above: only the history leaves it out. With the
            // newest at 5000 ms and a sample at 2500 ms, the warning says 2.5 s, once, until
            // history_behind is cleared.
            ++s->history_left_out;
            if (!s->history_behind && station::unix_ms(sample.time) != newest_ms) {
                s->history_behind = true;
                char behind[32];
                std::snprintf(behind, sizeof behind, "%.1f",
                              static_cast<double>(newest_ms - station::unix_ms(sample.time)) / 1000);
                said = "sensor " + name + ": the clock (" + station::rfc3339_ms(sample.time) +
                       ") is behind the history's newest sample (" +
                       station::rfc3339_ms(Clock::time_point{std::chrono::milliseconds{newest_ms}}) + ") by " + behind +
                       " s: samples are left out of the history until it passes it";
            }
        } else if (s->history_behind) {
            s->history_behind = false;
            said = "sensor " + name + ": the clock has passed the history's newest sample: samples are kept again (" +
                   std::to_string(s->history_left_out) + " left out so far)";
        }
    }
    if (!said.empty()) {
        // A kept point can only go with the message that the clock has caught up, hence the milder
        // priority.
        station::log(p ? station::Priority::Notice : station::Priority::Warning, said);
    }
    if (p) {
        // Handed to the writing thread: the disk is not waited for here.
        const std::lock_guard lock(file_mutex_);
        if (FileState &f = files_[kept]; f.file && !writer_stop_) {
            f.pending.push_back(*p);
            if (f.pending.size() > kPendingMax) {
                f.pending.pop_front();
                ++f.dropped;
            }
        }
    }
    file_wake_.notify_all();  // the writer, never only a stop waiting for it
    // Called with neither lock held, so the observer may read from the store without a deadlock.
    // observer_ itself has no lock: it has to be set before samples come in.
    if (observer_) {
        observer_(name, sample);
    }
}

// `latest` and `last_good` stay as they were: readers tell an old value by `up` and its time. A
// kind that is not in kErrorKinds gets its own counter at its first use.
void Store::sample_failed(const std::string &name, const std::string &kind, const std::string &message) {
    const std::lock_guard lock(mutex_);
    if (SensorState *s = find(name)) {
        s->up = false;
        ++s->errors[kind];
        s->last_error = message;
    }
}

std::vector<SensorState> Store::snapshot() const {
    const std::lock_guard lock(mutex_);
    return sensors_;
}

std::vector<std::pair<std::string, std::vector<HistoryPoint>>> Store::history(double seconds) const {
    const auto since =
        Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::vector<HistoryPoint>>> out;
    for (std::size_t i = 0; i < sensors_.size(); ++i) {
        out.emplace_back(sensors_[i].name, history_[i].since(since));
    }
    return out;
}

std::vector<std::pair<std::string, std::vector<HistoryBucket>>> Store::history(double seconds,
                                                                               std::size_t points) const {
    // One end time for all sensors, taken before the lock, so that waiting for it does not shift
    // the span.
    const auto until = Clock::now();
    const auto since = until - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::vector<HistoryBucket>>> out;
    for (std::size_t i = 0; i < sensors_.size(); ++i) {
        out.emplace_back(sensors_[i].name, history_[i].buckets(since, until, points));
    }
    return out;
}

// The index must be below sensor_count(); it is not checked here, nor in the two methods below.
HistoryWindow Store::window(std::size_t sensor) const {
    const std::lock_guard lock(mutex_);
    return history_[sensor].window();
}

std::size_t Store::copy_history(std::size_t sensor, int64_t after_ms, int64_t until_ms, HistoryPoint *out,
                                std::size_t max) const {
    // Locked for one piece only, so samples may come in between two calls. As a reader goes on by
    // time and not by position, points dropped from the ring meanwhile do not shift where it
    // resumes.
    const std::lock_guard lock(mutex_);
    return history_[sensor].copy_after(after_ms, until_ms, out, max);
}

std::vector<HistoryBucket> Store::buckets(std::size_t sensor, Clock::time_point since, Clock::time_point until,
                                          std::size_t points, BucketSpan *span) const {
    const std::lock_guard lock(mutex_);
    return history_[sensor].buckets(since, until, points, span);
}

}  // namespace bme680::service
