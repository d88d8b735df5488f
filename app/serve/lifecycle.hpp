// The service's life after start: signals taken on the main thread, the
// systemd watchdog fed only while every part turns, and the check of a new
// configuration before a reload.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <optional>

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
int wait_for_signal(const sigset_t &signals, char **argv, const std::function<bool(const Watchdog &)> &healthy);

// Raises the open-file limit towards its hard limit (at most 4096) and says
// how many connections that leaves room for, at most `wanted`.
std::size_t connections_room(std::size_t wanted);

}  // namespace bme680::serve
