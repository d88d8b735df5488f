#include <dlfcn.h>

#include "http/client_impl.hpp"
#include "http/module.hpp"

namespace bme680::http {

std::optional<std::string> send(const ClientRequest &request, ClientResponse &response) {
    boost::asio::io_context ioc{1};
    boost::beast::tcp_stream stream(ioc);
    return detail::exchange(ioc, stream, request, response,
                            [](boost::beast::tcp_stream &, auto &&done) { done(boost::beast::error_code{}); });
}

std::optional<std::string> send_tls(const ClientRequest &request, ClientResponse &response) {
    using SendTls = bool (*)(const ClientRequest *, ClientResponse *, std::string *);
    std::string error;
    void *entry = web_module_entry("bme680_send_tls", error);
    if (entry == nullptr) {
        return error;
    }
    std::string why;
    if (!reinterpret_cast<SendTls>(entry)(&request, &response, &why)) {
        return why;
    }
    return std::nullopt;
}

}  // namespace bme680::http
