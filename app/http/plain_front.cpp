/*
 * Plugs plain TCP into the shared server template and returns the result as a Front.
 */
#include "http/server.hpp"

namespace bme680::http {
namespace {

struct PlainTransport {
    using Stream = boost::beast::tcp_stream;
    Stream make(detail::tcp::socket socket) { return Stream(std::move(socket)); }
    template <class Done>
    void open(Stream &, Done &&done) {
        // With no handshake to wait for, done runs before open returns.
        done(boost::beast::error_code{});
    }
};

}  // namespace

station::Result<std::unique_ptr<Front>> make_plain_front(const Endpoint &where, Handler &handler,
                                                         const Limits &limits) {
    auto server = std::make_unique<detail::Server<PlainTransport>>(handler, limits, PlainTransport{});
    // Binding comes first, so a returned Front is already listening.
    if (auto refused = server->bind(where)) {
        return *refused;
    }
    return std::unique_ptr<Front>(std::move(server));
}

}  // namespace bme680::http
