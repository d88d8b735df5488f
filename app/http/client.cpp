#include <dlfcn.h>

#include "http/client_impl.hpp"
#include "http/module.hpp"

namespace bme680::http {

station::Result<ClientResponse> send(const ClientRequest &request) {
    boost::asio::io_context ioc{1};
    boost::beast::tcp_stream stream(ioc);
    return detail::exchange(ioc, stream, request,
                            [](boost::beast::tcp_stream &, auto &&done) { done(boost::beast::error_code{}); });
}

station::Result<ClientResponse> send_tls(const ClientRequest &request) {
    // The module's entry takes pointers and leaves its reason in a string.
    using SendTls = bool (*)(const ClientRequest *, ClientResponse *, std::string *);
    const auto entry = web_module_entry("bme680_send_tls");
    if (!entry) {
        return entry.failure();
    }
    ClientResponse response;
    std::string why;
    if (!reinterpret_cast<SendTls>(entry.value())(&request, &response, &why)) {
        return station::Failure{station::kIoError, why};
    }
    return response;
}

}  // namespace bme680::http
