// One HTTP request to a server (an outlet's write), bounded in time: plain
// here, TLS through the module.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bme680/station/failure.hpp"

namespace bme680::http {

struct ClientRequest {
    std::string host;  // a name or an address (IPv6 without brackets)
    int port = 80;
    std::string method = "POST";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type = "text/plain; charset=utf-8";
    std::chrono::milliseconds timeout{8000};  // for the whole exchange
    // TLS only: the authority to check the server against (empty: the system's).
    std::string ca_file;
    // Asked every 100 ms while the exchange runs: true gives it up at once
    // (a stop that cannot wait for a slow server). None: never.
    std::function<bool()> abandon;
};

struct ClientResponse {
    int status = 0;
    // Read for an answer other than 2xx only (what a server says went
    // wrong), up to kClientBodyLimit and within the timeout: what came by then.
    std::string body;
    std::string retry_after;  // the Retry-After header, as sent
    std::string location;     // the Location header of a redirect, as sent
};

// The most of an answer's body that is kept.
inline constexpr std::size_t kClientBodyLimit = 64 * 1024;

// The wait a Retry-After value asks for from `now`: delay-seconds, or an
// HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime); at
// most `longest`. None when the value is empty, is neither (a negative or a
// fraction), or names a time gone by.
std::optional<std::chrono::milliseconds> retry_after(std::string_view value, std::chrono::system_clock::time_point now,
                                                     std::chrono::milliseconds longest);

// The answer, or why there is none (cannot resolve, connect, time out...;
// kIoError).
station::Result<ClientResponse> send(const ClientRequest &request);
// The same over TLS, the server's certificate checked against its name.
station::Result<ClientResponse> send_tls(const ClientRequest &request);

}  // namespace bme680::http
