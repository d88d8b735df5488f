#include "http/server.hpp"

namespace bme680::http {
namespace {

struct PlainTransport {
    using Stream = boost::beast::tcp_stream;
    Stream make(detail::tcp::socket socket) { return Stream(std::move(socket)); }
    template <class Done>
    void open(Stream &, Done &&done) {
        done(boost::beast::error_code{});
    }
};

}  // namespace

std::unique_ptr<Front> make_plain_front(const Endpoint &where, Handler &handler, const Limits &limits,
                                        std::string &error) {
    auto server = std::make_unique<detail::Server<PlainTransport>>(handler, limits, PlainTransport{});
    if (!server->bind(where, error)) {
        return nullptr;
    }
    return server;
}

}  // namespace bme680::http
