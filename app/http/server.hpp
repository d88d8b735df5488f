// The connection machinery behind a Front, over a transport (plain TCP or
// TLS). Everything here runs on the front's one thread; only ping(), stop()
// and the replies that handlers post come from others.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>
// Boost after the standard headers it uses without including them.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "http/front.hpp"

namespace bme680::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A reload re-executes the tool: no socket of this one may pass into it.
inline void close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// What the server knows of a connection to choose one to close.
class Connection {
public:
    enum class Phase { Idle, Head, Busy };
    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    virtual ~Connection() = default;
    virtual void close() = 0;

    Phase phase = Phase::Head;
    Clock::time_point since = Clock::now();
};

// A request head read straight into the request a connection keeps:
// Beast's parser checks the syntax and reads the framing fields, and the
// fields go into the request's own strings, whose room the next request on
// the connection reuses. At most `kept` fields are kept (a head with more is
// refused); all are counted.
class HeadParser final : public bhttp::basic_parser<true> {
public:
    HeadParser(Request &request, std::string &target, std::size_t kept)
        : request_(request), target_(target), kept_(kept) {}

    [[nodiscard]] bhttp::verb method() const { return method_; }
    [[nodiscard]] unsigned version() const { return version_; }
    [[nodiscard]] std::size_t fields() const { return fields_; }
    // Every Connection field counts, as one list: a "close" in any of them
    // ends the connection; HTTP/1.0 stays only when asked to.
    [[nodiscard]] bool keeps_alive() const { return !close_ && (version_ >= 11 || keep_alive_); }

private:
    void on_request_impl(bhttp::verb method, beast::string_view method_string, beast::string_view target, int version,
                         beast::error_code & /*ec*/) override {
        method_ = method;
        keep(request_.method, {method_string.data(), method_string.size()});
        keep(target_, {target.data(), target.size()});
        version_ = static_cast<unsigned>(version);
    }
    void on_response_impl(int /*code*/, beast::string_view /*reason*/, int /*version*/,
                          beast::error_code & /*ec*/) override {}
    void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value,
                       beast::error_code & /*ec*/) override {
        if (fields_ < kept_) {
            auto &headers = request_.headers;
            if (fields_ == headers.size()) {
                headers.emplace_back();
            }
            auto &[kept_name, kept_value] = headers[fields_];
            keep_lower(kept_name, {name.data(), name.size()});
            keep(kept_value, {value.data(), value.size()});
        }
        if (field == bhttp::field::connection) {
            bhttp::token_list tokens{value};
            close_ = close_ || tokens.exists("close");
            keep_alive_ = keep_alive_ || tokens.exists("keep-alive");
        }
        ++fields_;
    }
    void on_header_impl(beast::error_code & /*ec*/) override { request_.headers.resize(std::min(fields_, kept_)); }
    // A body is never read: the head is all that is parsed.
    void on_body_init_impl(const boost::optional<std::uint64_t> & /*content_length*/,
                           beast::error_code & /*ec*/) override {}
    std::size_t on_body_impl(beast::string_view /*body*/, beast::error_code &ec) override {
        ec = bhttp::error::unexpected_body;
        return 0;
    }
    void on_chunk_header_impl(std::uint64_t /*size*/, beast::string_view /*extensions*/,
                              beast::error_code & /*ec*/) override {}
    std::size_t on_chunk_body_impl(std::uint64_t /*remain*/, beast::string_view /*body*/,
                                   beast::error_code &ec) override {
        ec = bhttp::error::unexpected_body;
        return 0;
    }
    void on_finish_impl(beast::error_code & /*ec*/) override {}

    // A client asks the same way every time: what is already there is left
    // as it is, rather than copied again.
    static void keep(std::string &kept, std::string_view now) {
        if (std::string_view{kept} != now) {
            kept.assign(now.data(), now.size());
        }
    }
    // The same for a field's name, kept in lower case.
    static void keep_lower(std::string &kept, std::string_view now) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (kept.size() == now.size() &&
            std::equal(now.begin(), now.end(), kept.begin(), [&](char a, char b) { return lower(a) == b; })) {
            return;
        }
        kept.resize(now.size());
        std::transform(now.begin(), now.end(), kept.begin(), lower);
    }

    Request &request_;
    std::string &target_;
    std::size_t kept_;
    std::size_t fields_ = 0;
    bool close_ = false;       // a Connection field said close
    bool keep_alive_ = false;  // one said keep-alive
    bhttp::verb method_ = bhttp::verb::unknown;
    unsigned version_ = 11;
};

template <class Transport>
class Server;

template <class Transport>
class Session final : public Connection, public std::enable_shared_from_this<Session<Transport>> {
public:
    using Stream = typename Transport::Stream;

    Session(Server<Transport> &server, tcp::socket socket)
        : server_(server),
          stream_(server.transport().make(std::move(socket))),
          buffer_(server.limits().max_head_bytes + kReadChunk) {}
    ~Session() override { server_.forget(this); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void start() {
        server_.remember(this);
        beast::error_code unknown;
        const auto remote = lowest().socket().remote_endpoint(unknown);
        if (!unknown) {
            peer_ = remote.address().to_string();
        }
        if constexpr (kSendsDirectly) {
            // An answer is first sent at once: a full socket says so rather than blocks.
            lowest().socket().non_blocking(true, unknown);
        }
        lowest().expires_after(server_.limits().head_deadline);
        server_.transport().open(stream_, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) {
                self->ended(ec, Closed::HeadTimeout);
                return;
            }
            self->wait_for_request();
        });
    }

    void close() override {
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }

private:
    static constexpr std::size_t kReadChunk = 4096;
    // Plain TCP can be written to straight away; TLS goes through its stream.
    static constexpr bool kSendsDirectly = std::is_same_v<Stream, beast::tcp_stream>;

    beast::tcp_stream &lowest() { return beast::get_lowest_layer(stream_); }

    // Between requests: nothing is read or allocated until the client sends
    // its next one, and the socket is only watched, never polled.
    void wait_for_request() {
        trim_request();
        if (buffer_.size() > 0) {
            read_head();
            return;
        }
        if (server_.stopping()) {
            close();
            return;
        }
        phase = Phase::Idle;
        since = Clock::now();
        // An idle connection holds one read's room: what a long head grew is
        // given back, the room itself kept for the next request.
        if (buffer_.capacity() > kReadChunk) {
            buffer_.shrink_to_fit();
        }
        lowest().expires_after(first_ ? server_.limits().head_deadline : server_.limits().idle_timeout);
        stream_.async_read_some(buffer_.prepare(kReadChunk),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) {
                                        self->ended(ec, self->first_ ? Closed::HeadTimeout : Closed::IdleTimeout);
                                        return;
                                    }
                                    self->buffer_.commit(n);
                                    self->read_head();
                                });
    }

    // What a long head left in the kept request beyond a read chunk's room
    // is given back: a connection holds no more for having sent one.
    void trim_request() {
        std::size_t room = target_.capacity() + request_.method.capacity() + request_.path.capacity() +
                           request_.peer.capacity() +
                           (request_.headers.capacity() + request_.query.capacity()) * sizeof(request_.headers[0]);
        for (const auto &[name, value] : request_.headers) {
            room += name.capacity() + value.capacity();
        }
        for (const auto &[name, value] : request_.query) {
            room += name.capacity() + value.capacity();
        }
        if (room > kReadChunk) {
            request_ = Request{};
            target_ = std::string{};
        }
    }

    // The head, from its first byte, has the head deadline in all.
    void read_head() {
        phase = Phase::Head;
        parser_.reset();
        parser_.emplace(request_, target_, server_.limits().max_headers);
        parser_->header_limit(static_cast<std::uint32_t>(server_.limits().max_head_bytes));
        // Most heads arrive whole in one read: parsed here, without another
        // turn of the loop. The rest is read under the head's deadline.
        if (buffer_.size() > 0) {
            beast::error_code ec;
            buffer_.consume(parser_->put(buffer_.data(), ec));
            if (ec != bhttp::error::need_more && (ec || parser_->is_header_done())) {
                on_head(ec);
                return;
            }
        }
        // Only a head that waits can be chosen to make room: its age from here.
        since = Clock::now();
        lowest().expires_after(server_.limits().head_deadline);
        bhttp::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        if (ec == bhttp::error::header_limit) {
            refuse(431, "request head too large\n", Closed::HeadTooLarge);
            return;
        }
        if (ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == bhttp::error::end_of_stream ||
            ec == asio::error::eof || ec == asio::error::connection_reset) {
            ended(ec, Closed::HeadTimeout);
            return;
        }
        if (ec) {
            refuse(400, "malformed request\n", Closed::BadRequest);
            return;
        }
        // A body is never read: the connection ends with the answer. A
        // method that takes none here is still told which ones there are.
        const bool body = (parser_->content_length() && *parser_->content_length() > 0) || parser_->chunked();
        const bool reads = parser_->method() == bhttp::verb::get || parser_->method() == bhttp::verb::head;
        if (body && reads) {
            refuse(413, "requests carry no body here\n", Closed::BodyRefused);
            return;
        }
        if (body) {
            server_.stats().count(Closed::BodyRefused);
        }
        if (parser_->fields() > server_.limits().max_headers) {
            refuse(431, "too many request headers\n", Closed::HeadTooLarge);
            return;
        }
        if (!parse_target(target_, request_)) {
            refuse(400, "malformed request target\n", Closed::BadRequest);
            return;
        }
        if (request_.peer != peer_) {
            request_.peer = peer_;
        }
        keep_alive_ = parser_->keeps_alive() && !body;
        head_only_ = parser_->method() == bhttp::verb::head;
        version_ = parser_->version();
        parser_.reset();
        phase = Phase::Busy;  // never chosen to make room: no age kept
        server_.stats().requests.fetch_add(1, std::memory_order_relaxed);
        // An answer made at once (most are) is written at once; one from
        // another thread comes back through the loop.
        handling_ = true;
        server_.handler().handle(std::move(request_), [self = this->shared_from_this()](Response r) {
            if (self->server_.on_front_thread() && self->handling_) {
                self->ready_.emplace(std::move(r));
                return;
            }
            asio::post(self->stream_.get_executor(),
                       [self, r = std::move(r)]() mutable { self->write(std::move(r), false); });
        });
        handling_ = false;
        if (ready_) {
            // Nothing that write() starts comes back here before it returns.
            write(std::move(*ready_), false);
            ready_.reset();
            return;
        }
        lowest().expires_never();
    }

    void refuse(int status, std::string message, Closed why) {
        server_.stats().count(why);
        Response r;
        r.text(status, std::move(message));
        keep_alive_ = false;
        head_only_ = false;
        version_ = 11;
        phase = Phase::Busy;
        write(std::move(r), true);
    }

    void write(Response &&r, bool closing) {
        if (!r.stream && r.fixed_size() > server_.limits().max_response_bytes) {
            r.text(500, "answer too large\n");
            r.headers.clear();
        }
        const bool streamed = r.stream != nullptr;
        chunked_ = streamed && version_ != 10;
        // HTTP/1.0 has no chunks: a streamed answer ends with the connection.
        const bool keep = keep_alive_ && !closing && !server_.stopping() && (!streamed || chunked_);
        // Pieces of known length, numbers by to_chars: the head is a few copies.
        using namespace std::string_view_literals;
        const auto put = [this](std::string_view piece) { head_.append(piece.data(), piece.size()); };
        const auto number = [this](std::size_t n) {
            char digits[24];
            head_.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
        };
        head_.clear();
        put(version_ == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
        number(static_cast<std::size_t>(r.status));
        put(" "sv);
        const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(r.status));
        put({reason.data(), reason.size()});
        put("\r\nContent-Type: "sv);
        put(r.content_type);
        put("\r\n"sv);
        for (const auto &[name, value] : r.headers) {
            put(name);
            put(": "sv);
            put(value);
            put("\r\n"sv);
        }
        if (chunked_) {
            put("Transfer-Encoding: chunked\r\n"sv);
        } else if (!streamed) {
            put("Content-Length: "sv);
            number(r.fixed_size());
            put("\r\n"sv);
        }
        if (version_ == 10 && keep) {
            put("Connection: keep-alive\r\n"sv);
        } else if (version_ != 10 && !keep) {
            put("Connection: close\r\n"sv);
        }
        put("\r\n"sv);
        if (streamed && !head_only_) {
            source_ = std::move(r.stream);
            beast::error_code ignored;
            lowest().socket().set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
            pump(keep);
            return;
        }
        body_ = std::move(r.body);
        shared_ = std::move(r.shared);
        std::string_view shared = shared_ ? std::string_view{*shared_} : std::string_view{};
        std::string_view own = body_;
        if (head_only_ || streamed) {
            shared = own = {};
        }
        // The shared part is sent from where it is, never copied.
        const std::array<asio::const_buffer, 3> buffers{asio::buffer(head_), asio::buffer(shared.data(), shared.size()),
                                                        asio::buffer(own.data(), own.size())};
        beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(buffers);
        if constexpr (kSendsDirectly) {
            // What the socket takes now is sent now; only the rest waits for
            // it to drain, under the write deadline.
            beast::error_code ec;
            const std::size_t sent = lowest().socket().write_some(buffers, ec);
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
                written(ec, keep);
                return;
            }
            rest.consume(ec ? 0 : sent);
            if (beast::buffer_bytes(rest) == 0) {
                if (buffer_.size() == 0) {
                    written({}, keep);
                } else {
                    // Pipelined requests go round the loop, one at a time, not deeper down the stack.
                    asio::post(stream_.get_executor(),
                               [self = this->shared_from_this(), keep] { self->written({}, keep); });
                }
                return;
            }
        }
        lowest().expires_after(server_.limits().write_timeout);
        asio::async_write(stream_, rest, [self = this->shared_from_this(), keep](beast::error_code ec, std::size_t) {
            self->written(ec, keep);
        });
    }

    // The next piece of a streamed answer, made only once the last one is
    // on its way: what a connection holds is one piece, whatever the client.
    void pump(bool keep) {
        chunk_.clear();
        bool more = true;
        for (int tries = 0; chunk_.empty() && more; ++tries) {
            if (tries == 64) {
                // A source that makes nothing: the answer cannot end well.
                written(asio::error::broken_pipe, false);
                return;
            }
            more = source_->next(chunk_, kStreamChunk);
        }
        frame_.clear();
        tail_.clear();
        if (chunked_ && !chunk_.empty()) {
            char size[20];
            const auto end = std::to_chars(size, size + sizeof size, chunk_.size(), 16).ptr;
            frame_.assign(size, end).append("\r\n");
            tail_ = "\r\n";
        }
        if (!more && chunked_) {
            tail_.append("0\r\n\r\n");
        }
        lowest().expires_after(server_.limits().write_timeout);
        const std::array<asio::const_buffer, 4> buffers{asio::buffer(head_), asio::buffer(frame_), asio::buffer(chunk_),
                                                        asio::buffer(tail_)};
        asio::async_write(stream_, buffers,
                          [self = this->shared_from_this(), keep, more](beast::error_code ec, std::size_t) {
                              self->head_.clear();
                              if (!ec && more) {
                                  self->pump(keep);
                                  return;
                              }
                              self->written(ec, keep);
                          });
    }

    void written(beast::error_code ec, bool keep) {
        body_ = {};
        shared_.reset();
        source_.reset();
        chunk_ = {};
        if (ec) {
            ended(ec, Closed::WriteTimeout);
            return;
        }
        if (!keep) {
            close();
            return;
        }
        first_ = false;
        wait_for_request();
    }

    // The end of the connection: counted when the front's own deadline closed it.
    void ended(beast::error_code ec, Closed why) {
        if (ec == beast::error::timeout) {
            server_.stats().count(why);
        }
    }

    Server<Transport> &server_;
    Stream stream_;
    beast::flat_buffer buffer_;
    // The request being read, kept from one to the next for its room.
    Request request_;
    std::string target_;
    std::optional<HeadParser> parser_;
    // The answer being written: its head, then its body or its pieces.
    std::string head_;
    std::string body_;
    std::shared_ptr<const std::string> shared_;
    std::shared_ptr<BodySource> source_;
    std::string frame_, chunk_, tail_;
    bool chunked_ = false;
    std::string peer_;
    bool handling_ = false;          // in the handler's call, on the front's thread
    std::optional<Response> ready_;  // the answer it gave there
    bool first_ = true;
    bool keep_alive_ = false;
    bool head_only_ = false;
    unsigned version_ = 11;
};

template <class Transport>
class Server final : public Front {
public:
    Server(Handler &handler, const Limits &limits, Transport transport)
        : handler_(handler),
          limits_(limits),
          transport_(std::move(transport)),
          acceptor_(ioc_),
          retry_(ioc_),
          grace_(ioc_) {}

    ~Server() override { destroying_ = true; }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Listens on the endpoint, or fails (kCannotListen) saying why not.
    std::optional<station::Failure> bind(const Endpoint &where) {
        beast::error_code ec;
        tcp::resolver resolver(ioc_);
        const auto found = resolver.resolve(where.host, std::to_string(where.port),
                                            tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec || found.empty()) {
            return station::Failure{station::kCannotListen, "cannot resolve " + where.host + ": " + ec.message()};
        }
        const tcp::endpoint at = found.begin()->endpoint();
        acceptor_.open(at.protocol(), ec);
        if (!ec) {
            close_on_exec(acceptor_.native_handle());
            acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        }
        if (!ec) {
            acceptor_.bind(at, ec);
        }
        if (!ec) {
            acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            return station::Failure{station::kCannotListen, ec.message()};
        }
        port_ = acceptor_.local_endpoint().port();
        return std::nullopt;
    }

    [[nodiscard]] int port() const override { return port_; }

    void run() override {
        thread_ = std::this_thread::get_id();
        accept();
        ioc_.run();
    }

    void stop(std::chrono::milliseconds grace) override {
        asio::post(ioc_, [this, grace] {
            stopping_ = true;
            beast::error_code ignored;
            acceptor_.close(ignored);
            retry_.cancel();
            // Copied: closing ends sessions, which leave the set.
            const std::vector<Connection *> open(connections_.begin(), connections_.end());
            for (Connection *c : open) {
                if (c->phase != Connection::Phase::Busy) {
                    c->close();
                }
            }
            grace_.expires_after(grace);
            grace_.async_wait([this](beast::error_code ec) {
                if (!ec) {
                    ioc_.stop();
                }
            });
            if (connections_.empty()) {
                grace_.cancel();
            }
        });
    }

    void ping() override {
        asio::post(ioc_, [this] { turned_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); });
    }
    [[nodiscard]] Clock::time_point turned() const override {
        return Clock::time_point{Clock::duration{turned_.load(std::memory_order_relaxed)}};
    }
    [[nodiscard]] const Stats &stats() const override { return stats_; }

    // For the sessions.
    Stats &stats() { return stats_; }
    Handler &handler() { return handler_; }
    const Limits &limits() const { return limits_; }
    Transport &transport() { return transport_; }
    [[nodiscard]] bool stopping() const { return stopping_; }
    // Whether the caller is the front's thread (set before any session runs).
    [[nodiscard]] bool on_front_thread() const { return std::this_thread::get_id() == thread_; }
    void remember(Connection *c) {
        connections_.insert(c);
        stats_.connections.store(connections_.size(), std::memory_order_relaxed);
    }
    void forget(Connection *c) {
        connections_.erase(c);
        stats_.connections.store(connections_.size(), std::memory_order_relaxed);
        if (!destroying_ && stopping_ && connections_.empty()) {
            grace_.cancel();
        }
    }

private:
    void accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (stopping_) {
                return;
            }
            if (ec) {
                // Out of descriptors: make room and try again shortly
                // rather than spin on a listen queue that stays readable.
                make_room();
                retry_.expires_after(std::chrono::milliseconds(100));
                retry_.async_wait([this](beast::error_code e) {
                    if (!e && !stopping_) {
                        accept();
                    }
                });
                return;
            }
            stats_.accepted.fetch_add(1, std::memory_order_relaxed);
            if (connections_.size() >= limits_.max_connections) {
                make_room();
            }
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            close_on_exec(socket.native_handle());
            std::make_shared<Session<Transport>>(*this, std::move(socket))->start();
            accept();
        });
    }

    // Closes the connection idle for longest; failing that, the one whose
    // request head has taken longest. Answers being written are left alone.
    void make_room() {
        Connection *victim = nullptr;
        for (Connection *c : connections_) {
            if (c->phase == Connection::Phase::Busy) {
                continue;
            }
            if (victim == nullptr || rank(*c) < rank(*victim)) {
                victim = c;
            }
        }
        if (victim != nullptr) {
            stats_.count(Closed::Evicted);
            victim->close();
        }
    }
    static std::pair<int, Clock::time_point> rank(const Connection &c) {
        return {c.phase == Connection::Phase::Idle ? 0 : 1, c.since};
    }

    // What sessions touch comes before the io_context: sessions still queued
    // in it are destroyed with it, and find these in place.
    Handler &handler_;
    Limits limits_;
    Transport transport_;
    std::unordered_set<Connection *> connections_;
    Stats stats_;
    std::atomic<Clock::rep> turned_{Clock::now().time_since_epoch().count()};
    int port_ = 0;
    bool stopping_ = false;
    bool destroying_ = false;
    std::thread::id thread_;
    asio::io_context ioc_{1};
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    asio::steady_timer grace_;
};

}  // namespace bme680::http::detail
