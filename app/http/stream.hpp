// Answers made as the client reads them, and the memory they may hold: a
// budget for the bytes of answers pending across every connection, taken
// before an answer starts and given back when it ends, however it ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace bme680::http {

// What the front pumps as the socket drains: one piece at a time, never the
// whole answer.
class BodySource {
public:
    BodySource() = default;
    BodySource(const BodySource &) = delete;
    BodySource &operator=(const BodySource &) = delete;
    virtual ~BodySource() = default;
    // Appends the next piece (about `want` bytes, a little more when a row
    // ends past it) to `out`; false once nothing follows it.
    virtual bool next(std::string &out, std::size_t want) = 0;
};

// The front's pieces: a chunk of the answer on the wire at a time.
inline constexpr std::size_t kStreamChunk = 16 * 1024;
// The kernel's send buffer for a streamed answer, so that a client that
// does not read pins little of the kernel's memory either.
inline constexpr int kStreamSendBuffer = 64 * 1024;

// Bytes shared out to answers; a lease holds a share until it is dropped.
class Budget {
public:
    class Lease {
    public:
        Lease() = default;
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        Lease(Lease &&other) noexcept : state_(std::move(other.state_)), bytes_(other.bytes_) { other.bytes_ = 0; }
        Lease &operator=(Lease &&other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
                bytes_ = other.bytes_;
                other.bytes_ = 0;
            }
            return *this;
        }
        ~Lease() { release(); }
        [[nodiscard]] explicit operator bool() const { return state_ != nullptr; }
        [[nodiscard]] std::size_t bytes() const { return bytes_; }

    private:
        friend class Budget;
        Lease(std::shared_ptr<std::atomic<std::size_t>> state, std::size_t bytes)
            : state_(std::move(state)), bytes_(bytes) {}
        void release() {
            if (state_) {
                state_->fetch_sub(bytes_, std::memory_order_acq_rel);
                state_.reset();
            }
        }
        std::shared_ptr<std::atomic<std::size_t>> state_;
        std::size_t bytes_ = 0;
    };

    explicit Budget(std::size_t bytes) : total_(bytes) {}

    // A lease of `bytes`, or an empty one when that would pass the budget.
    Lease take(std::size_t bytes) {
        std::size_t held = held_->load(std::memory_order_relaxed);
        do {
            if (bytes > total_ || held > total_ - bytes) {
                return {};
            }
        } while (!held_->compare_exchange_weak(held, held + bytes, std::memory_order_acq_rel));
        return Lease{held_, bytes};
    }
    [[nodiscard]] std::size_t held() const { return held_->load(std::memory_order_relaxed); }
    [[nodiscard]] std::size_t total() const { return total_; }

private:
    std::size_t total_;
    // Shared with the leases: one may outlive the budget's owner.
    std::shared_ptr<std::atomic<std::size_t>> held_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace bme680::http
