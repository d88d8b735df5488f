// Telling systemd how the service is (READY=1, WATCHDOG=1, STOPPING=1, ...)
// by the notify protocol systemd documents: one datagram to the unix socket
// named in $NOTIFY_SOCKET. No library: the service maps nothing for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace bme680::service {

// Sends the state; nothing when the service does not run under systemd (no
// $NOTIFY_SOCKET). A failure to send is not the service's failure.
void notify_systemd(const std::string &state);

// The watchdog interval systemd asks to be fed within ($WATCHDOG_USEC, for
// this process when $WATCHDOG_PID names one); none without a watchdog.
std::optional<std::chrono::microseconds> systemd_watchdog();

}  // namespace bme680::service
