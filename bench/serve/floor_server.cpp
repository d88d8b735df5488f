// The floor a scrape is measured against: a single-threaded epoll server
// that answers every request head on a keep-alive connection with the same
// prepared answer (a fixed head and a body of the exposition's size). No
// parsing beyond finding the end of each head, no allocation per request,
// no deadlines, no limits: what serving bytes it already has costs at
// least, in user space, on this machine.
//
//   floor_server serve PORT [BYTES]   on 127.0.0.1:PORT (0: any free one, printed), until killed
//   floor_server count N [BYTES]      the server on a thread, N keep-alive GETs from the main thread
//
// scripts/budgets.sh runs `count` under callgrind as it does serve_count
// (every thread but the main one counted, two runs differenced); wrk drives
// `serve` beside the service (docs/serve-benchmark.md).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kExpositionBytes = 5538;  // the service's classic-text /metrics with one sensor

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "floor_server: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// A body of `bytes` that looks like an exposition: lines of text.
std::string answer_of(std::size_t bytes) {
    std::string body;
    body.reserve(bytes);
    while (body.size() < bytes) {
        body += "bme680_floor_line{sensor=\"default\"} 12345.678\n";
    }
    body.resize(bytes);
    body.back() = '\n';
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
           std::to_string(bytes) + "\r\n\r\n" + body;
}

int listen_on(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
        fail("listen");
    }
    return fd;
}

int port_of(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Serves until `stop` is set (checked between events).
void serve(int listener, const std::string &answer, const std::atomic<bool> &stop) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    // By descriptor: what is left of a request head that arrived in pieces.
    std::vector<std::string> partial;
    std::string out;
    char in[16384];
    epoll_event events[64];
    while (!stop.load(std::memory_order_relaxed)) {
        const int n = ::epoll_wait(ep, events, 64, 100);
        for (int e = 0; e < n; ++e) {
            const int fd = events[e].data.fd;
            if (fd == listener) {
                for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    const int one = 1;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    if (static_cast<std::size_t>(c) >= partial.size()) {
                        partial.resize(static_cast<std::size_t>(c) + 1);
                    }
                    partial[static_cast<std::size_t>(c)].clear();
                }
                continue;
            }
            const ssize_t got = ::recv(fd, in, sizeof in, 0);
            if (got <= 0) {
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                    continue;
                }
                partial[static_cast<std::size_t>(fd)].clear();
                ::close(fd);
                continue;
            }
            std::string &left = partial[static_cast<std::size_t>(fd)];
            std::string_view data{in, static_cast<std::size_t>(got)};
            if (!left.empty()) {
                left.append(data);
                data = left;
            }
            // One answer for every complete head (pipelined ones too).
            std::size_t heads = 0;
            std::size_t from = 0;
            for (std::size_t at; (at = data.find("\r\n\r\n", from)) != std::string_view::npos; from = at + 4) {
                ++heads;
            }
            if (data.data() == left.data()) {
                left.erase(0, from);
            } else {
                left.assign(data.substr(from));
            }
            std::string_view send_this = answer;
            if (heads > 1) {
                out.clear();
                for (std::size_t h = 0; h < heads; ++h) {
                    out += answer;
                }
                send_this = out;
            }
            // A client that keeps its answers unread is not waited for: a
            // floor, not a server (wrk and the count read every answer).
            while (heads > 0 && !send_this.empty()) {
                const ssize_t sent = ::send(fd, send_this.data(), send_this.size(), MSG_NOSIGNAL);
                if (sent < 0 && errno == EAGAIN) {
                    continue;
                }
                if (sent <= 0) {
                    break;
                }
                send_this.remove_prefix(static_cast<std::size_t>(sent));
            }
        }
    }
    ::close(ep);  // the connections end with the process
}

// N keep-alive GETs on one connection, each answer read whole.
void scrape(int port, long n, std::size_t answer_bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        fail("connect");
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string_view request =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
    char buffer[65536];
    for (long i = 0; i < n; ++i) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            fail("send");
        }
        for (std::size_t got = 0; got < answer_bytes;) {
            const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
            if (r <= 0) {
                fail("recv");
            }
            got += static_cast<std::size_t>(r);
        }
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3 || (std::strcmp(argv[1], "serve") != 0 && std::strcmp(argv[1], "count") != 0)) {
        std::fprintf(stderr, "usage: floor_server serve PORT [BYTES] | count N [BYTES]\n");
        return 2;
    }
    const long arg = std::strtol(argv[2], nullptr, 10);
    const std::size_t bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : kExpositionBytes;
    const std::string answer = answer_of(bytes);
    std::atomic<bool> stop{false};
    if (std::strcmp(argv[1], "serve") == 0) {
        const int listener = listen_on(static_cast<int>(arg));
        std::printf("%d\n", port_of(listener));
        std::fflush(stdout);
        serve(listener, answer, stop);
        return 0;
    }
    const int listener = listen_on(0);
    std::thread server([&] { serve(listener, answer, stop); });
    scrape(port_of(listener), arg, answer.size());
    stop = true;
    server.join();
    std::printf("%ld scrapes, %zu bytes each\n", arg, bytes);
    return 0;
}
