// The service's parts put together as `bme680 serve` puts them (the store,
// the routes, the HTTP front on loopback, a sampling thread for a simulated
// sensor), driven by a fixed amount of work, so that callgrind counts what
// the service's threads spend on it: scripts/budgets.sh runs each mode twice
// with different amounts and takes the difference, which leaves out the
// start-up. The client is the main thread, whose instructions are not counted.
//
//   serve_count scrape N [prometheus]   N keep-alive GET /metrics on one connection
//   serve_count write-history DIR       a week of three sensors' history files
//   serve_count history DIR N           N history answers of 1,000 points over a week
//   serve_count sample DIR N            at least N samples of one simulated sensor,
//                                       its history and air-quality state kept in DIR
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/dispatcher.hpp"
#include "http/front.hpp"
#include "outlets/collectors.hpp"
#include "outlets/outlet.hpp"
#include "serve/routes.hpp"
#include "service/history_file.hpp"
#include "service/runner.hpp"
#include "service/store.hpp"

namespace {

using namespace bme680;
using std::chrono::milliseconds;

constexpr double kInterval = 10;  // the service's default period, in seconds
constexpr double kWeek = 7 * 24 * 3600;
const std::vector<std::string> kHistorySensors = {"kitchen", "bedroom", "cellar"};

[[noreturn]] void fail(const std::string &why) {
    std::fprintf(stderr, "serve_count: %s\n", why.c_str());
    std::exit(1);
}

// The service's HTTP side on 127.0.0.1, any free port, its front on a
// thread of its own (as the service runs it).
class Http {
public:
    // /metrics as the service serves it: rendered by the cache from the
    // sensors' and the service's collectors, no outlets.
    explicit Http(const service::Store &store)
        : sensors_(store, "bench"), itself_("bench", kInterval), metrics_({&sensors_, &itself_}) {
        metrics_.start();
        serve::add_routes(dispatcher_, store, kInterval, metrics_, view_);
        auto front = http::make_plain_front({"127.0.0.1", 0}, dispatcher_, http::Limits{});
        if (!front) {
            fail("cannot listen: " + front.failure().message);
        }
        front_ = std::move(front.value());
        view_.metrics = serve::http_families(front_->stats(), dispatcher_);
        thread_ = std::thread([this] { front_->run(); });
    }
    Http(const Http &) = delete;
    Http &operator=(const Http &) = delete;
    ~Http() {
        front_->stop(milliseconds(500));
        thread_.join();
        dispatcher_.shutdown();
        metrics_.stop();
    }
    [[nodiscard]] int port() const { return front_->port(); }

private:
    outlets::SensorCollector sensors_;
    outlets::ServiceCollector itself_;
    outlets::ExpositionCache metrics_;
    http::Dispatcher dispatcher_;
    serve::FrontView view_;
    std::unique_ptr<http::Front> front_;
    std::thread thread_;
};

// One keep-alive connection, reading whole answers (a length or chunks).
class Client {
public:
    explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            fail(std::string{"connect: "} + std::strerror(errno));
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    ~Client() { ::close(fd_); }

    // The answer's body; fails unless it is a 200.
    std::string get(std::string_view request) {
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                fail(std::string{"send: "} + std::strerror(errno));
            }
            sent += static_cast<std::size_t>(n);
        }
        const std::size_t head_end = until("\r\n\r\n");
        const std::string head = buffer_.substr(0, head_end);
        buffer_.erase(0, head_end + 4);
        if (head.compare(0, 12, "HTTP/1.1 200") != 0) {
            fail("answer: " + head.substr(0, head.find('\r')));
        }
        std::string body;
        if (const auto length = header(head, "content-length")) {
            fill(std::stoul(*length));
            body = buffer_.substr(0, std::stoul(*length));
            buffer_.erase(0, body.size());
        } else {  // chunked
            for (;;) {
                const std::size_t line = until("\r\n");
                const std::size_t size = std::stoul(buffer_.substr(0, line), nullptr, 16);
                buffer_.erase(0, line + 2);
                fill(size + 2);  // the chunk and its line end; after the last, the end of no trailers
                body.append(buffer_, 0, size);
                buffer_.erase(0, size + 2);
                if (size == 0) {
                    break;
                }
            }
        }
        return body;
    }

private:
    static std::optional<std::string> header(const std::string &head, std::string_view name) {
        std::string lower = head;
        for (char &c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const std::string key = "\r\n" + std::string{name} + ":";
        const auto at = lower.find(key);
        if (at == std::string::npos) {
            return std::nullopt;
        }
        const auto from = head.find_first_not_of(' ', at + key.size());
        return head.substr(from, head.find('\r', from) - from);
    }
    void more() {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            fail(n == 0 ? "the server closed the connection" : std::string{"recv: "} + std::strerror(errno));
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t until(std::string_view mark) {
        for (;;) {
            if (const auto at = buffer_.find(mark); at != std::string::npos) {
                return at;
            }
            more();
        }
    }
    void fill(std::size_t bytes) {
        while (buffer_.size() < bytes) {
            more();
        }
    }

    int fd_;
    std::string buffer_;
};

service::SamplingPlan plan_every(milliseconds period) {
    service::SamplingPlan plan;
    plan.period = period;
    return plan;
}

service::SensorSpec simulated(const std::string &name) {
    service::SensorSpec spec;
    spec.name = name;
    spec.target.kind = station::SensorTarget::Kind::Simulated;
    return spec;
}

uint64_t samples_of(const service::Store &store) {
    uint64_t n = 0;
    for (const service::SensorState &s : store.snapshot()) {
        n += s.samples_total;
    }
    return n;
}

// Samples one simulated sensor until at least `n` are taken; how many were.
uint64_t take_samples(service::Store &store, uint64_t n, milliseconds period, const std::string &state_path = {}) {
    service::SamplingPlan plan = plan_every(period);
    plan.state_path = state_path;
    service::BusRunner runner({simulated("default")}, plan, store);
    runner.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (samples_of(store) < n) {
        if (std::chrono::steady_clock::now() > deadline) {
            fail("the simulated sensor took " + std::to_string(samples_of(store)) + " samples of " + std::to_string(n) +
                 " in 5 minutes");
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    runner.stop();
    return samples_of(store);
}

std::size_t week_of_points() {
    return service::history_points_for(kWeek, kInterval, 8640, std::size_t{1} << 20);
}

std::string history_path(const std::string &dir, const std::string &sensor) {
    return dir + "/" + sensor + ".history";
}

// A week at the default period for each sensor, ending now, written by the
// service's own history file code.
void write_history(const std::string &dir) {
    std::filesystem::create_directories(dir);
    const auto now_ms = std::chrono::duration_cast<milliseconds>(service::Clock::now().time_since_epoch()).count();
    const std::size_t points = week_of_points();
    for (std::size_t k = 0; k < kHistorySensors.size(); ++k) {
        const std::string path = history_path(dir, kHistorySensors[k]);
        std::filesystem::remove(path);
        auto opened = service::HistoryFile::open(path, points);
        if (!opened) {
            fail(opened.failure().message);
        }
        service::HistoryFile &file = opened.value().file;
        for (std::size_t i = 0; i < points; ++i) {
            service::HistoryPoint p;
            p.time_ms = now_ms - static_cast<int64_t>(points - i) * 10000;
            for (std::size_t f = 0; f < p.values.size(); ++f) {
                // Values that move, as a room's do, each field its own.
                p.values[f] =
                    static_cast<float>(static_cast<double>(20 + 10 * f + k) + static_cast<double>(i % 360) / 36.0);
            }
            p.present = static_cast<uint8_t>((1U << p.values.size()) - 1);
            if (auto wrong = file.append({p})) {
                fail(wrong->message);
            }
        }
    }
    std::printf("%zu points a sensor for %zu sensors in %s\n", points, kHistorySensors.size(), dir.c_str());
}

int scrape(long n, bool prometheus) {
    service::Store store({"default"}, 8640);
    take_samples(store, 1, milliseconds(10000));
    const Http http(store);
    Client client(http.port());
    // As curl and wrk ask; or as Prometheus does, which takes OpenMetrics, gzipped.
    const std::string request =
        prometheus ? "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Prometheus/2.42.0\r\n"
                     "Accept: application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
                     "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1\r\nAccept-Encoding: gzip\r\n"
                     "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n"
                   : "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
    std::size_t bytes = 0;
    for (long i = 0; i < n; ++i) {
        bytes = client.get(request).size();
    }
    std::printf("%ld scrapes, %zu bytes each\n", n, bytes);
    return 0;
}

int history(const std::string &dir, long n) {
    service::Store store(kHistorySensors, 8640);
    for (const std::string &name : kHistorySensors) {
        auto opened = service::HistoryFile::open(history_path(dir, name), week_of_points());
        if (!opened) {
            fail(opened.failure().message);
        }
        auto file = std::make_unique<service::HistoryFile>(std::move(opened.value().file));
        const std::vector<service::HistoryPoint> &points = opened.value().points;
        if (points.size() < week_of_points() / 2) {
            fail(history_path(dir, name) + " holds " + std::to_string(points.size()) + " points: write it anew");
        }
        store.keep_history(name, std::move(file), points);
    }
    const Http http(store);
    Client client(http.port());
    const std::string request =
        "GET /api/v1/history?seconds=604800&points=1000 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
    std::size_t bytes = 0;
    for (long i = 0; i < n; ++i) {
        bytes = client.get(request).size();
    }
    std::printf("%ld history answers, %zu bytes each\n", n, bytes);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto count = [&](std::size_t i) { return args.size() > i ? std::strtol(args[i].c_str(), nullptr, 10) : 0; };
    if (args.size() >= 2 && args[0] == "scrape") {
        return scrape(count(1), args.size() > 2 && args[2] == "prometheus");
    }
    if (args.size() == 2 && args[0] == "write-history") {
        write_history(args[1]);
        return 0;
    }
    if (args.size() == 3 && args[0] == "history") {
        return history(args[1], count(2));
    }
    if (args.size() == 3 && args[0] == "sample") {
        // As the service keeps them by default: a history file and the
        // air-quality state.
        std::filesystem::create_directories(args[1]);
        service::Store store({"default"}, 8640);
        const std::string path = history_path(args[1], "default");
        std::filesystem::remove(path);
        auto opened = service::HistoryFile::open(path, week_of_points());
        if (!opened) {
            fail(opened.failure().message);
        }
        store.keep_history("default", std::make_unique<service::HistoryFile>(std::move(opened.value().file)),
                           opened.value().points);
        // A period short enough for a quick run, long enough that the thread
        // waits for each sample as the service's does.
        const uint64_t taken =
            take_samples(store, static_cast<uint64_t>(count(2)), milliseconds(2), args[1] + "/{sensor}.state");
        std::printf("%llu samples\n", static_cast<unsigned long long>(taken));
        return 0;
    }
    std::fprintf(stderr,
                 "usage: serve_count scrape N [prometheus] | write-history DIR | history DIR N | sample DIR N\n");
    return 2;
}
