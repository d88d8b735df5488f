// The TLS front, a module of its own: OpenSSL is mapped into the service
// only when its web configuration asks for TLS.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "http/basic_auth.hpp"
#include "http/client_impl.hpp"
#include "http/server.hpp"
#include "http/web_config.hpp"

namespace bme680::http {
namespace {

namespace ssl = boost::asio::ssl;

// What detail::Server is given to speak TLS: it makes a stream from an accepted socket, then opens
// it with the server's side of the handshake. A stream carries no request until that handshake is
// done.
struct TlsTransport {
    // Shared, so copies of the transport use one context, with its certificate, key and rules for
    // clients.
    std::shared_ptr<ssl::context> context;
    using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    Stream make(detail::tcp::socket socket) { return Stream(std::move(socket), *context); }
    template <class Done>
    void open(Stream &stream, Done &&done) {
        // Returns before the handshake ends; `done` gets the result, and the stream must stay
        // alive until then.
        stream.async_handshake(ssl::stream_base::server, std::forward<Done>(done));
    }
};

// Gives the oldest entry of this thread's OpenSSL error queue, the first thing that went wrong,
// and empties the rest so that a later failure is not blamed on it. Call it right after the call
// that failed.
std::string openssl_reason() {
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        return "no reason given";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Takes the numbers read_tls stores, 10 to 13; 13 falls to the default.
int protocol_version(int minor) {
    switch (minor) {
        case 10:
            return TLS1_VERSION;
        case 11:
            return TLS1_1_VERSION;
        case 12:
            return TLS1_2_VERSION;
        default:
            return TLS1_3_VERSION;
    }
}

// Any certificate at all, for the client_auth_type values that ask for one
// without verifying it.
int accept_any(int, X509_STORE_CTX *) {
    // The ignored first argument is OpenSSL's own verdict on the certificate; returning 1
    // overrides it and lets the handshake go on.
    return 1;
}

// Up to TLS 1.2, only AEAD suites with forward secrecy (ECDHE or DHE key
// exchange; GCM or ChaCha20-Poly1305), as the "intermediate" profile has
// them; TLS 1.3's suites are all of that kind and stay as they are.
constexpr const char *kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

// The server's context for these settings, or why it cannot be had (kIoError).
station::Result<std::shared_ptr<ssl::context>> context_for(const TlsSettings &tls) {
    const auto refused = [](std::string why) { return station::Failure{station::kIoError, std::move(why)}; };
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX *ctx = context->native_handle();
    // Compression and renegotiation are off, and the server's order of suites decides over the
    // client's.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_min_proto_version(ctx, protocol_version(tls.min_version));
    SSL_CTX_set_max_proto_version(ctx, protocol_version(tls.max_version));
    if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
        return refused("cannot set the TLS 1.2 suites: " + openssl_reason());
    }
    // The file holds the server's own certificate first, then any intermediates. It is loaded
    // before the key, so that the key can be compared with it.
    if (SSL_CTX_use_certificate_chain_file(ctx, tls.cert_file.c_str()) != 1) {
        return refused("cannot load the certificate " + tls.cert_file + ": " + openssl_reason());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        // OpenSSL 3 finds a key of another certificate here already.
        if (ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH) {
            // This message does not go through openssl_reason, so the queue has to be emptied
            // here.
            ERR_clear_error();
            return refused("the key " + tls.key_file + " does not match the certificate " + tls.cert_file);
        }
        return refused("cannot load the key " + tls.key_file + ": " + openssl_reason());
    }
    // Catches a mismatch that loading the key let pass.
    if (SSL_CTX_check_private_key(ctx) != 1) {
        return refused("the key " + tls.key_file + " does not match the certificate " + tls.cert_file);
    }
    if (!tls.client_ca_file.empty()) {
        // Sets the authorities client certificates are verified against.
        if (SSL_CTX_load_verify_locations(ctx, tls.client_ca_file.c_str(), nullptr) != 1) {
            return refused("cannot load the client CA " + tls.client_ca_file + ": " + openssl_reason());
        }
        // Loading the authorities does not announce them: this separate list of names is sent when
        // asking for a certificate, so that a client can pick a fitting one. The context takes
        // ownership of it.
        SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(tls.client_ca_file.c_str()));
    }
    // Two choices make up the modes. SSL_VERIFY_PEER asks for a certificate, and
    // FAIL_IF_NO_PEER_CERT also ends the handshake when none comes. The callback decides what is
    // done with one that does: accept_any takes it unverified, while null leaves OpenSSL's verdict
    // to stand.
    switch (tls.client_auth) {
        case ClientAuth::NoClientCert:
            SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
            break;
        case ClientAuth::RequestClientCert:
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_any);
            break;
        case ClientAuth::RequireAnyClientCert:
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
            break;
        case ClientAuth::VerifyClientCertIfGiven:
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
            break;
        case ClientAuth::RequireAndVerifyClientCert:
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
            break;
    }
    return context;
}

}  // namespace
}  // namespace bme680::http

// The module's one entry, looked up by name when it is loaded.
extern "C" __attribute__((visibility("default"))) bme680::http::Front *bme680_make_tls_front(
    const bme680::http::Endpoint *where, bme680::http::Handler *handler, const bme680::http::Limits *limits,
    const bme680::http::TlsSettings *tls, std::string *error) {
    using namespace bme680::http;
    // Certificate and key are loaded before a socket is touched, so a bad file is reported without
    // the address having been bound.
    auto context = context_for(*tls);
    if (!context) {
        *error = context.failure().message;
        return nullptr;
    }
    // The handler is passed by reference and stays the caller's. Until the release below the
    // server is owned here, so a refused bind frees it.
    auto server =
        std::make_unique<detail::Server<TlsTransport>>(*handler, *limits, TlsTransport{std::move(context.value())});
    if (auto refused = server->bind(*where)) {
        *error = refused->message;
        return nullptr;
    }
    // Ownership passes to the caller; make_tls_front puts the pointer into a unique_ptr.
    return server.release();
}

// Tries the settings by building the context the front would use and dropping it again, with no
// socket opened. `error` is written only on failure. As with the other entries, extern "C" fixes
// just the name: C++ objects still cross the boundary, so the module and its caller must agree on
// their layout.
extern "C" __attribute__((visibility("default"))) bool bme680_check_tls(const bme680::http::TlsSettings *tls,
                                                                        std::string *error) {
    const auto context = bme680::http::context_for(*tls);
    if (!context) {
        *error = context.failure().message;
    }
    return context.ok();
}

// One request over TLS, the server checked against the authority and its name.
extern "C" __attribute__((visibility("default"))) bool bme680_send_tls(const bme680::http::ClientRequest *request,
                                                                       bme680::http::ClientResponse *response,
                                                                       std::string *error) {
    namespace ssl = boost::asio::ssl;
    using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    // Made anew for each call, so one request's authority does not carry over to the next.
    ssl::context context(ssl::context::tls_client);
    boost::beast::error_code ec;
    context.set_verify_mode(ssl::verify_peer, ec);
    // A named CA file takes the place of the system's authorities rather than adding to them.
    if (request->ca_file.empty()) {
        context.set_default_verify_paths(ec);
    } else {
        context.load_verify_file(request->ca_file, ec);
        if (ec) {
            *error = "cannot load the CA " + request->ca_file + ": " + ec.message();
            return false;
        }
    }
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    // This request has an io_context to itself; the hint of 1 says that a single thread will run
    // it.
    boost::asio::io_context ioc{1};
    Stream stream(ioc, context);
    // The name for SNI, and the one the certificate must carry (or the address).
    X509_VERIFY_PARAM *param = SSL_get0_param(stream.native_handle());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, request->host.c_str()) != 1) {
        SSL_set_tlsext_host_name(stream.native_handle(), request->host.c_str());
        X509_VERIFY_PARAM_set1_host(param, request->host.c_str(), 0);
    }
    // The handshake is passed in as a step, which leaves exchange free of anything particular to
    // TLS.
    auto answer = bme680::http::detail::exchange(ioc, stream, *request, [](Stream &s, auto &&done) {
        s.async_handshake(ssl::stream_base::client, std::forward<decltype(done)>(done));
    });
    if (!answer) {
        *error = answer.failure().message;
        return false;
    }
    *response = std::move(answer.value());
    return true;
}

// Wraps parse_web_config for a lookup by name: the Result is split into a bool and two out
// parameters. `out` is assigned only on success, `error` only on failure.
extern "C" __attribute__((visibility("default"))) bool bme680_read_web_config(const std::string *path,
                                                                              bme680::http::WebConfig *out,
                                                                              std::string *error) {
    auto config = bme680::http::parse_web_config(*path);
    if (!config) {
        *error = config.failure().message;
        return false;
    }
    *out = std::move(config.value());
    return true;
}

// The object comes from new and belongs to the caller. The hashes are expected to have passed
// parse_web_config's checks; none are repeated here.
extern "C" __attribute__((visibility("default"))) bme680::http::Authenticator *bme680_make_basic_auth(
    const std::map<std::string, std::string> *users) {
    return new bme680::http::BasicAuth(*users);
}
