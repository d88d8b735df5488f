#include "serve/lifecycle.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bme680/station/failure.hpp"
#include "service/systemd_notify.hpp"

namespace bme680::serve {
namespace {

using std::chrono::milliseconds;

// The configuration as it is now, checked by the tool itself in a child
// (the same command line with --check-config): a reload that would fail at
// start keeps the running service instead of ending it.
bool configuration_accepted(char **argv) {
    std::vector<char *> args;
    for (char **a = argv; *a != nullptr; ++a) {
        args.push_back(*a);
    }
    std::string flag = "--check-config";
    args.push_back(flag.data());
    args.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, args.data(), environ) != 0) {
        return true;  // cannot check: reload, as without the check
    }
    for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    station::warn("SIGHUP: the configuration check took more than 10 s; reloading without it");
    return true;
}

}  // namespace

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

int wait_for_signal(const sigset_t &signals, char **argv, const std::function<bool(const Watchdog &)> &healthy) {
    std::optional<Watchdog> watchdog;
    if (const auto interval = service::systemd_watchdog()) {
        const std::chrono::microseconds half{interval->count() / 2};
        watchdog = Watchdog{half, std::min<std::chrono::microseconds>(half, std::chrono::seconds(1))};
    }
    // Asleep between signals: woken only by them, or for the watchdog.
    const std::chrono::microseconds tick = watchdog ? watchdog->tick : std::chrono::hours(1);
    for (;;) {
        timespec wait{static_cast<time_t>(tick.count() / 1000000), static_cast<long>(tick.count() % 1000000) * 1000};
        const int sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig == SIGHUP && !configuration_accepted(argv)) {
            station::warn(
                "SIGHUP: the configuration is refused (the reason is above); the service keeps running as it was");
        } else if (sig > 0) {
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
    return room < wanted ? static_cast<std::size_t>(room) : wanted;
}

}  // namespace bme680::serve
