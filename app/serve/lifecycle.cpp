/*
 * Covers the service's running life between its start and its re-exec. block_signals hands its
 * signal set to wait_for_signal, which sleeps on it and, on a SIGHUP, spawns the same executable
 * with --check-config; the child's exit status decides whether the signal is returned to the
 * caller or dropped. restart and take_handover are the two ends of one pipe across execv: lines
 * written to a memfd, its number passed in an environment variable. The check in the child and the
 * exec in restart both run the path that executable() caches. Failures come back as values;
 * nothing here ends the process.
 */
#include "serve/lifecycle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bme680/station/failure.hpp"
#include "bme680/station/secret_file.hpp"
#include "http/basic_auth.hpp"
#include "http/front.hpp"
#include "service/history_file.hpp"
#include "service/runner.hpp"
#include "service/systemd_notify.hpp"

namespace bme680::serve {
namespace {

using std::chrono::milliseconds;

// The configuration as it is now, checked by the tool itself in a child
// (the same command line with --check-config): a reload that would fail at
// start keeps the running service instead of ending it.
bool configuration_accepted(char **argv, int port) {
    // The two flags go after the original arguments, and the array ends with the null that
    // posix_spawn needs. It holds bare pointers into argv, `flag` and `running`, so both strings
    // must stay alive and unchanged until the spawn returns.
    std::vector<char *> args;
    for (char **a = argv; *a != nullptr; ++a) {
        args.push_back(*a);
    }
    std::string flag = "--check-config";
    std::string running = "--check-running-port=" + std::to_string(port);
    args.push_back(flag.data());
    args.push_back(running.data());
    args.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, executable().c_str(), nullptr, nullptr, args.data(), environ) != 0) {
        return true;  // cannot check: reload, as without the check
    }
    // A thousand rounds of 10 ms make the 10 s limit. WNOHANG gives 0 while the child still runs,
    // so the loop can give up on one that hangs.
    for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            // Only a normal exit with status 0 accepts; a child ended by a signal counts as a
            // refusal. A check that could not be started or ran out of time accepts instead.
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    // The child inherits the blocked signal mask, which SIGKILL ignores. The blocking waitpid then
    // reaps it, so that no zombie is left.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    station::warn("SIGHUP: the configuration check took more than 10 s; reloading without it");
    return true;
}

constexpr const char *kHandoverVariable = "BME680_HANDOVER_FD";

// Every descriptor from 3 up closed by the exec, but `keep`.
void close_on_exec_from_3(int keep) {
#ifdef SYS_close_range
    // Descriptors are marked, not closed, so they still work if the exec fails. The block below
    // runs when the call fails, or unconditionally where the headers don't know the call.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
#endif
    {
        // An older kernel: each one the process holds.
        if (DIR *dir = ::opendir("/proc/self/fd")) {
            while (const dirent *e = ::readdir(dir)) {
                // "." and ".." parse as 0 and so fall to the fd > 2 test; the directory's own
                // descriptor is skipped because closedir ends it.
                const int fd = static_cast<int>(std::strtol(e->d_name, nullptr, 10));
                if (fd > 2 && fd != ::dirfd(dir)) {
                    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
                }
            }
            ::closedir(dir);
        }
    }
    // Has to come after the marking above, which covers `keep` as well; clearing its flag first
    // would be undone.
    if (keep >= 0) {
        (void)::fcntl(keep, F_SETFD, 0);
    }
}

}  // namespace

const std::string &executable() {
    // readlink writes no terminator, so the length it returns bounds the string. The first call
    // belongs before the file on disk is replaced: after that Linux adds " (deleted)" to the
    // link's target, and the cached path would name no file.
    static const std::string path = [] {
        char self[PATH_MAX] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        return n > 0 ? std::string{self, static_cast<std::size_t>(n)} : std::string{"/proc/self/exe"};
    }();
    return path;
}

// Entries travel as newline-ended lines, so one that itself holds a newline would come back as
// two. With an empty state no memfd is made and the variable stays unset, which take_handover
// reads as nothing handed over.
station::Failure restart(char **argv, const std::vector<std::string> &state) {
    int handover = -1;
    ::unsetenv(kHandoverVariable);
    if (!state.empty()) {
        std::string text;
        for (const std::string &line : state) {
            text += line + "\n";
        }
        handover = ::memfd_create("bme680-handover", MFD_CLOEXEC);
        // The file offset survives the exec along with the descriptor, so it is set back to 0;
        // otherwise the new process would start reading at the end and find nothing. If any step
        // fails the restart goes on without the state.
        if (handover >= 0 && ::write(handover, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::lseek(handover, 0, SEEK_SET) == 0) {
            ::setenv(kHandoverVariable, std::to_string(handover).c_str(), 1);
        } else if (handover >= 0) {
            ::close(handover);
            handover = -1;
        }
    }
    close_on_exec_from_3(handover);
    ::execv(executable().c_str(), argv);
    return station::Failure{station::kIoError,
                            "restart after SIGHUP: cannot run " + executable() + ": " + std::strerror(errno)};
}

std::vector<std::string> take_handover() {
    const char *named = std::getenv(kHandoverVariable);
    if (named == nullptr) {
        return {};
    }
    char *after = nullptr;
    const long number = std::strtol(named, &after, 10);
    // The whole value must be a number from 3 to 65535: "7" gives 7, while "", "7x" and "2" give
    // -1, which the test below turns away.
    const int fd = after != named && *after == '\0' && number > 2 && number < 65536 ? static_cast<int>(number) : -1;
    ::unsetenv(kHandoverVariable);
    std::vector<std::string> lines;
    // Only the descriptor the process before made: a variable inherited
    // from elsewhere names none of ours.
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // The link of a memfd reads "/memfd:NAME (deleted)"; comparing just the first 22 characters,
    // the length of the expected prefix, leaves that suffix out. The name must match the one
    // restart gives to memfd_create.
    if (fd <= 2 || ::readlink(link.c_str(), target, sizeof target - 1) <= 0 ||
        std::strncmp(target, "/memfd:bme680-handover", 22) != 0) {
        return lines;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::size_t start = 0;
    while (start < text.size()) {
        // For "a\nb\n" this yields "a" and "b", with no empty entry after the last newline. A last
        // line without one is kept too: substr cuts the oversized count at the end of the text.
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

namespace {

// Whether the address can be listened on: bound and let go, as the front
// binds it (the first address it resolves to, SO_REUSEADDR).
std::optional<station::Failure> can_listen(const Config &config) {
    addrinfo hints{};
    // With a null host AI_PASSIVE yields the wildcard address, and AI_NUMERICSERV takes the port
    // as digits without a service lookup.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(config.listen.port);
    const std::string where = "cannot listen on " + config.listen_text + ": ";
    if (const int e = ::getaddrinfo(config.listen.host.empty() ? nullptr : config.listen.host.c_str(), port.c_str(),
                                    &hints, &found);
        e != 0) {
        return station::Failure{station::kCannotListen, where + ::gai_strerror(e)};
    }
    std::optional<station::Failure> out;
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    const int on = 1;
    // The chain stops at the first call that fails, so errno is still that call's when the message
    // is built, ahead of the close below.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
        out = station::Failure{station::kCannotListen, where + std::strerror(errno)};
    }
    if (fd >= 0) {
        (void)::close(fd);
    }
    ::freeaddrinfo(found);
    return out;
}

}  // namespace

// Checks run in a fixed order and the first failure is returned, so a configuration with several
// mistakes reports one at a time. Options that are not set are passed over.
std::optional<station::Failure> check_config(const Config &config, int running_port) {
    using station::Failure;
    // The port held now is let go just before the new process binds it.
    if (config.listen.port != 0 && config.listen.port != running_port) {
        if (auto f = can_listen(config)) {
            return f;
        }
    }
    if (config.web.tls) {
        if (auto wrong = http::check_tls(*config.web.tls)) {
            return Failure{wrong->code, "--web-config: " + wrong->message};
        }
    }
    if (!config.web.users.empty()) {
        if (const auto auth = http::make_basic_auth(config.web.users); !auth) {
            return Failure{auth.failure().code, "--web-config: " + auth.failure().message};
        }
    }
    // The secret itself is dropped here; just the failure, if there is one, is passed on.
    const auto secret_file = [](const char *option, const std::string &path) -> std::optional<Failure> {
        return path.empty() ? std::nullopt : station::read_secret_file(option, path).error();
    };
    const auto readable = [](const char *option, const std::string &path) -> std::optional<Failure> {
        if (path.empty() || ::access(path.c_str(), R_OK) == 0) {
            return std::nullopt;
        }
        return Failure{station::kUsage, std::string{option} + ": cannot read " + path + ": " + std::strerror(errno)};
    };
    if (config.mqtt) {
        if (auto f = secret_file("--mqtt-password-file", config.mqtt->password_file)) {
            return f;
        }
        if (auto f = readable("--mqtt-ca", config.mqtt->ca_file)) {
            return f;
        }
    }
    if (config.influx) {
        for (const auto &[option, path] : {std::pair{"--influx-password-file", config.influx->password_file},
                                           std::pair{"--influx-token-file", config.influx->token_file}}) {
            if (auto f = secret_file(option, path)) {
                return f;
            }
        }
        if (auto f = readable("--influx-ca", config.influx->ca_file)) {
            return f;
        }
    }
    if (config.remote_write) {
        for (const auto &[option, path] :
             {std::pair{"--remote-write-password-file", config.remote_write->password_file},
              std::pair{"--remote-write-token-file", config.remote_write->token_file}}) {
            if (auto f = secret_file(option, path)) {
                return f;
            }
        }
        if (auto f = readable("--remote-write-ca", config.remote_write->ca_file)) {
            return f;
        }
    }
    if (!config.history.empty()) {
        for (const service::SensorSpec &s : config.sensors) {
            // Each sensor has its own state path, derived from the common history option and its
            // name, so each is checked on its own.
            if (auto f = service::HistoryFile::check(service::state_path_for(config.history, s.name))) {
                return Failure{f->code, "--history: " + f->message};
            }
        }
    }
    return std::nullopt;
}

// New threads inherit the mask of the thread that starts them, so this must run before any other
// thread exists; one started earlier could still take a SIGTERM with its default action. The
// returned set is the one to pass to wait_for_signal.
sigset_t block_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&signals, sig);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return signals;
}

int wait_for_signal(const sigset_t &signals, char **argv, int port,
                    const std::function<bool(const Watchdog &)> &healthy) {
    std::optional<Watchdog> watchdog;
    if (const auto interval = service::systemd_watchdog()) {
        const std::chrono::microseconds half{interval->count() / 2};
        // An interval of 30 s gives a half of 15 s and a tick of 1 s; one of 1 s gives 500 ms for
        // both.
        watchdog = Watchdog{half, std::min<std::chrono::microseconds>(half, std::chrono::seconds(1))};
    }
    // Asleep between signals: woken only by them, or for the watchdog.
    const std::chrono::microseconds tick = watchdog ? watchdog->tick : std::chrono::hours(1);
    for (;;) {
        // Microseconds split into seconds and nanoseconds: a tick of 500000 becomes 0 s and
        // 500000000 ns, which keeps tv_nsec below one second.
        timespec wait{static_cast<time_t>(tick.count() / 1000000), static_cast<long>(tick.count() % 1000000) * 1000};
        const int sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig == SIGHUP && !configuration_accepted(argv, port)) {
            station::warn(
                "SIGHUP: the configuration is refused (the reason is above); the service keeps running as it was");
        } else if (sig > 0) {
            // Reached by SIGINT, SIGTERM and a SIGHUP whose check passed. A timeout gives -1 and
            // falls through to the watchdog, which is fed only if `healthy` agrees; without a
            // watchdog the loop just sleeps again.
            return sig;
        } else if (watchdog && healthy(*watchdog)) {
            service::notify_systemd("WATCHDOG=1");
        }
    }
}

std::size_t connections_room(std::size_t wanted) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
        return wanted;
    }
    // The limit is read again after the attempt to raise it, so the answer rests on what is in
    // force even if setrlimit was refused. A soft limit of 1024 under a hard one of 524288 becomes
    // 4096, leaving room for 4032 connections.
    const rlim_t want = std::min<rlim_t>(files.rlim_max, 4096);
    if (files.rlim_cur < want) {
        files.rlim_cur = want;
        (void)setrlimit(RLIMIT_NOFILE, &files);
        (void)getrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur == RLIM_INFINITY) {
        return wanted;
    }
    // Room for the history files, the buses, the outlets' sockets.
    const rlim_t room = files.rlim_cur > 128 ? files.rlim_cur - 64 : 64;
    // Limits of 128 or less count as room for 64, so the result drops below 64 only when `wanted`
    // does.
    return room < wanted ? static_cast<std::size_t>(room) : wanted;
}

}  // namespace bme680::serve
