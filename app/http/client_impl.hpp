// The exchange behind send() and send_tls(), over a connected stream.
#pragma once

#include <cctype>
#include <optional>
#include <utility>
// Boost after the standard headers it uses without including them.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/client.hpp"

namespace bme680::http::detail {

// Runs the exchange on a context of its own: connect (then `open`, the TLS
// handshake), write, read, all within the request's timeout.
template <class Stream, class Open>
station::Result<ClientResponse> exchange(boost::asio::io_context &ioc, Stream &stream, const ClientRequest &request,
                                         Open open) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace bhttp = boost::beast::http;
    beast::error_code ec;
    asio::ip::tcp::resolver resolver(ioc);
    const auto found = resolver.resolve(request.host, std::to_string(request.port), ec);
    if (ec) {
        return station::Failure{station::kIoError, "cannot resolve " + request.host + ": " + ec.message()};
    }
    auto &tcp = beast::get_lowest_layer(stream);
    tcp.expires_after(request.timeout);
    std::optional<station::Failure> failed;
    bhttp::request<bhttp::string_body> req{request.method == "GET" ? bhttp::verb::get : bhttp::verb::post,
                                           request.target, 11};
    const bool v6 = request.host.find(':') != std::string::npos;
    req.set(bhttp::field::host, (v6 ? "[" + request.host + "]" : request.host) + ":" + std::to_string(request.port));
    req.set(bhttp::field::content_type, request.content_type);
    for (const auto &[name, value] : request.headers) {
        req.insert(name, value);
    }
    req.body() = request.body;
    req.prepare_payload();
    req.keep_alive(false);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kClientBodyLimit);
    const auto step = [&failed](const char *what, beast::error_code e) {
        if (e && !failed) {
            failed = station::Failure{
                station::kIoError,
                std::string{what} + ": " + (e == beast::error::timeout ? std::string{"timed out"} : e.message())};
        }
        return !e;
    };
    tcp.async_connect(found, [&](beast::error_code e, const auto &) {
        if (!step("cannot connect", e)) {
            return;
        }
        open(stream, [&](beast::error_code e2) {
            if (!step("TLS handshake", e2)) {
                return;
            }
            bhttp::async_write(stream, req, [&](beast::error_code e3, std::size_t) {
                if (!step("cannot send", e3)) {
                    return;
                }
                // The status says whether the request was taken: a body is
                // read only to say why not, and a body that fails (too long,
                // never ending) leaves the status as it is.
                bhttp::async_read_header(stream, buffer, parser, [&](beast::error_code e4, std::size_t) {
                    if (!step("no answer", e4) || parser.get().result_int() / 100 == 2 || parser.is_done()) {
                        return;
                    }
                    bhttp::async_read(stream, buffer, parser, [](beast::error_code, std::size_t) {});
                });
            });
        });
    });
    // Run in slices while it may be given up: closed then, its handlers
    // run to their end with the error.
    while (request.abandon && !ioc.stopped()) {
        ioc.run_for(std::chrono::milliseconds(100));
        if (!ioc.stopped() && request.abandon()) {
            if (!failed) {
                failed = station::Failure{station::kIoError, "given up at the stop"};
            }
            tcp.close();
            break;
        }
    }
    ioc.run();
    if (failed) {
        return *failed;
    }
    ClientResponse response;
    response.status = static_cast<int>(parser.get().result_int());
    response.body = parser.get().body();
    response.retry_after = std::string{parser.get()[bhttp::field::retry_after]};
    response.location = std::string{parser.get()[bhttp::field::location]};
    return response;
}

}  // namespace bme680::http::detail
