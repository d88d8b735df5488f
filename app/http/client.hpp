// One HTTP request to a server (an outlet's write), bounded in time: plain
// here, TLS through the module.
#pragma once

#include <chrono>
#include <optional>
#include <string>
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
};

struct ClientResponse {
    int status = 0;
    std::string body;
    std::string retry_after;  // the Retry-After header, as sent
};

// The answer, or why there is none (cannot resolve, connect, time out...;
// kIoError).
station::Result<ClientResponse> send(const ClientRequest &request);
// The same over TLS, the server's certificate checked against its name.
station::Result<ClientResponse> send_tls(const ClientRequest &request);

}  // namespace bme680::http
