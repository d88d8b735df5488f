// The service's HTTP front: one thread that holds every connection, with a
// deadline for each request head, an idle limit for kept-alive connections
// and a cap on connections that closes the longest idle first. Plain TCP
// here; TLS comes from a module loaded only when it is configured.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bme680/station/failure.hpp"
#include "http/message.hpp"

namespace bme680::http {

struct Limits {
    std::chrono::milliseconds head_deadline{10000};  // from a request's first byte (or the connection) to its end
    std::chrono::milliseconds idle_timeout{60000};   // a kept-alive connection between requests
    std::chrono::milliseconds write_timeout{10000};  // a response to a client that does not read
    std::size_t max_connections = 1024;
    std::size_t max_head_bytes = 16 * 1024;
    std::size_t max_headers = 64;
    std::size_t max_response_bytes = std::size_t{64} << 20;
};

// Why connections were closed by the front rather than by their clients.
enum class Closed : std::size_t {
    HeadTimeout,
    IdleTimeout,
    WriteTimeout,
    Evicted,
    HeadTooLarge,
    BodyRefused,
    BadRequest
};
inline constexpr std::size_t kClosedReasons = 7;
inline constexpr const char *kClosedNames[kClosedReasons] = {
    "head_timeout", "idle_timeout", "write_timeout", "evicted", "head_too_large", "body_refused", "bad_request"};

struct Stats {
    std::atomic<std::uint64_t> connections{0};  // open now
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> closed[kClosedReasons] = {};

    void count(Closed why) { closed[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed); }
};

struct Endpoint {
    std::string host;  // a numeric address or a name
    int port = 0;      // 0: any free port
};

// The server's side of TLS, as the web configuration file states it.
// Whether clients show certificates and whether they are verified, in the
// order of kClientAuthNames (Go's crypto/tls names, as the file gives them).
enum class ClientAuth : uint8_t {
    NoClientCert,
    RequestClientCert,
    RequireAnyClientCert,
    VerifyClientCertIfGiven,
    RequireAndVerifyClientCert,
};
inline constexpr std::array<std::string_view, 5> kClientAuthNames{"NoClientCert", "RequestClientCert",
                                                                  "RequireAnyClientCert", "VerifyClientCertIfGiven",
                                                                  "RequireAndVerifyClientCert"};

// As the web configuration gives them, checked there.
struct TlsSettings {
    std::string cert_file;
    std::string key_file;
    std::string client_ca_file;  // empty: no client certificates checked
    ClientAuth client_auth = ClientAuth::NoClientCert;
    int min_version = 12;  // TLS 1.2, as 10 to 13 stand for TLS 1.0 to 1.3
    int max_version = 13;
};

class Front {
public:
    Front() = default;
    Front(const Front &) = delete;
    Front &operator=(const Front &) = delete;
    virtual ~Front() = default;

    [[nodiscard]] virtual int port() const = 0;
    // Serves until stop() has taken effect; on the caller's thread.
    virtual void run() = 0;
    // Stops accepting and closes waiting connections at once; answers being
    // written get up to `grace`, then run() returns. From any thread.
    virtual void stop(std::chrono::milliseconds grace) = 0;
    // Asks the front's thread to note the time; turned() is when it last did.
    // The watchdog's proof that the loop turns, without a timer of its own.
    virtual void ping() = 0;
    [[nodiscard]] virtual std::chrono::steady_clock::time_point turned() const = 0;
    [[nodiscard]] virtual const Stats &stats() const = 0;
};

// Binds the endpoint, or fails (kCannotListen) saying why it cannot.
station::Result<std::unique_ptr<Front>> make_plain_front(const Endpoint &where, Handler &handler, const Limits &limits);
// Loads what a TLS front would (the certificate chain, the key and whether
// they match, the client CA, the client-auth mode, the protocol versions
// and suites) without listening: a reload's check. A failure is kIoError.
std::optional<station::Failure> check_tls(const TlsSettings &tls);
// The same with TLS, from the module; a failure (kIoError) when the module
// or the certificates cannot be loaded, or the endpoint bound.
station::Result<std::unique_ptr<Front>> make_tls_front(const Endpoint &where, Handler &handler, const Limits &limits,
                                                       const TlsSettings &tls);

}  // namespace bme680::http
