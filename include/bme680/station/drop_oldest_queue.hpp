// A queue of what an outlet has yet to send, bounded: when it is full the
// oldest goes to make room, except what is on its way, and what went is
// counted. Not locked: its owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace bme680::station {

template <class T>
class DropOldestQueue {
public:
    explicit DropOldestQueue(std::size_t max) : max_(max < 1 ? 1 : max) {}

    void push(T item) {
        if (items_.size() >= max_) {
            ++dropped_;
            if (held_ >= items_.size()) {
                return;  // all of it on its way: the newest waits for the next
            }
            items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(held_));
        }
        items_.push_back(std::move(item));
    }
    // The first n are on their way: a full queue drops behind them.
    void hold(std::size_t n) { held_ = n < items_.size() ? n : items_.size(); }
    // The first n are done with, and nothing is held any more.
    void pop(std::size_t n) {
        items_.erase(items_.begin(),
                     items_.begin() + static_cast<std::ptrdiff_t>(n < items_.size() ? n : items_.size()));
        held_ = 0;
    }

    [[nodiscard]] std::size_t size() const { return items_.size(); }
    [[nodiscard]] bool empty() const { return items_.empty(); }
    [[nodiscard]] const T &front() const { return items_.front(); }
    [[nodiscard]] const T &operator[](std::size_t i) const { return items_[i]; }
    [[nodiscard]] uint64_t dropped() const { return dropped_; }

private:
    std::deque<T> items_;
    std::size_t max_;
    std::size_t held_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace bme680::station
