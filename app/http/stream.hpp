// Answers made as the client reads them, and the memory they may hold: a
// budget for the bytes of answers pending across every connection, taken
// before an answer starts and given back when it ends, however it ends, of
// which one client address holds a share at most.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// Who a client is for the shares of what the service gives: its address,
// or for IPv6 its /64, which one user holds whole.
inline std::string address_group(const std::string &address) {
    in6_addr v6{};
    if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &v6) != 1 ||
        IN6_IS_ADDR_V4MAPPED(&v6)) {
        return address;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        out += kHex[v6.s6_addr[i] >> 4];
        out += kHex[v6.s6_addr[i] & 0xF];
        if (i % 2 == 1) {
            out += ':';
        }
    }
    return out + ":/64";
}

// Bytes shared out to answers; a lease holds a share until it is dropped.
// One client address (address_group) may hold at most a fraction of them
// once it holds any: clients of one address that never read cannot shut
// every other out.
class Budget {
    struct State {
        std::mutex mutex;
        std::size_t held = 0;
        std::map<std::string, std::size_t, std::less<>> by_address;
    };

public:
    // The most of the budget one address holds beyond its first answer.
    static constexpr std::size_t kAddressShareDivisor = 4;

    class Lease {
    public:
        Lease() = default;
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        Lease(Lease &&other) noexcept
            : state_(std::move(other.state_)), address_(std::move(other.address_)), bytes_(other.bytes_) {
            other.bytes_ = 0;
        }
        Lease &operator=(Lease &&other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
                address_ = std::move(other.address_);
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
        Lease(std::shared_ptr<State> state, std::string address, std::size_t bytes)
            : state_(std::move(state)), address_(std::move(address)), bytes_(bytes) {}
        void release() {
            if (state_) {
                const std::lock_guard lock(state_->mutex);
                state_->held -= bytes_;
                const auto it = state_->by_address.find(address_);
                if (it != state_->by_address.end() && (it->second -= bytes_) == 0) {
                    state_->by_address.erase(it);
                }
                state_.reset();
            }
        }
        std::shared_ptr<State> state_;
        std::string address_;
        std::size_t bytes_ = 0;
    };

    // Why a lease was not given.
    enum class Refusal : uint8_t { None, Budget, AddressShare };

    explicit Budget(std::size_t bytes) : total_(bytes) {}

    // A lease of `bytes` for a client at `address` (none: no share
    // applies), or an empty one when that would pass the budget or the
    // address's share (`why` says which).
    Lease take(std::size_t bytes, const std::string &address = {}, Refusal *why = nullptr) {
        const std::string group = address_group(address);
        const std::lock_guard lock(state_->mutex);
        const auto refuse = [why](Refusal r) {
            if (why != nullptr) {
                *why = r;
            }
            return Lease{};
        };
        if (bytes > total_ || state_->held > total_ - bytes) {
            return refuse(Refusal::Budget);
        }
        const auto it = group.empty() ? state_->by_address.end() : state_->by_address.find(group);
        if (it != state_->by_address.end() && it->second + bytes > total_ / kAddressShareDivisor) {
            return refuse(Refusal::AddressShare);
        }
        state_->held += bytes;
        if (!group.empty()) {
            state_->by_address[group] += bytes;
        }
        if (why != nullptr) {
            *why = Refusal::None;
        }
        return Lease{state_, group, bytes};
    }
    [[nodiscard]] std::size_t held() const {
        const std::lock_guard lock(state_->mutex);
        return state_->held;
    }
    [[nodiscard]] std::size_t total() const { return total_; }

private:
    std::size_t total_;
    // Shared with the leases: one may outlive the budget's owner.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace bme680::http
