// The service's life after start: signals taken on the main thread, the
// systemd watchdog fed only while every part turns, and the check of a new
// configuration before a reload.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bme680/station/failure.hpp"
#include "serve/service.hpp"

namespace bme680::serve {

// Blocks SIGINT, SIGTERM and SIGHUP for this thread and every thread started
// after it, so that only wait_for_signal takes them; a client that goes away
// (SIGPIPE) is a failed write, not the end.
sigset_t block_signals();

// systemd's watchdog as the service sees it: the half of its interval in
// which the service must show life, and how often it looks.
struct Watchdog {
    std::chrono::microseconds half;
    std::chrono::microseconds tick;
};

// Waits for SIGINT or SIGTERM, or a SIGHUP whose configuration checks out
// (else it warns and waits on); meanwhile, under a systemd watchdog, feeds
// it on each tick that `healthy` says every part turns. Returns the signal.
// `port` is the one the running service listens on, for the check.
int wait_for_signal(const sigset_t &signals, char **argv, int port,
                    const std::function<bool(const Watchdog &)> &healthy);

// The executable as it was started (resolved once, at the first call):
// what the reload's check and the re-exec run, so that the process keeps
// its name (comm, and pgrep) instead of taking /proc/self/exe's "exe".
const std::string &executable();

// Starts the tool again in place (the same argv), handing `state` over in
// a descriptor left open on purpose; every other one is closed by the exec.
// Returns only when the exec fails.
station::Failure restart(char **argv, const std::vector<std::string> &state);
// What the process before a restart handed over: empty when none.
std::vector<std::string> take_handover();

// A reload's check (--check-config): loads what the configuration would
// load at start (the certificate and key and whether they match, the CA
// files, the password module, the secret files, the history files) and
// binds where it would listen when that is not the port the running
// service holds (`running_port`), without starting anything.
std::optional<station::Failure> check_config(const Config &config, int running_port);

// Raises the open-file limit towards its hard limit (at most 4096) and says
// how many connections that leaves room for, at most `wanted`.
std::size_t connections_room(std::size_t wanted);

}  // namespace bme680::serve
