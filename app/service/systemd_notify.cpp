/*
 * Both functions read only the environment and share no state; a message gets its own socket, and
 * callers see no errors, only silence or an empty interval.
 */
#include "service/systemd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace bme680::service {

void notify_systemd(const std::string &state) {
    const char *path = std::getenv("NOTIFY_SOCKET");
    // The strict bound keeps a zero byte after the longest path, as the address starts zeroed.
    if (path == nullptr || (path[0] != '/' && path[0] != '@') || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@') {
        address.sun_path[0] = '\0';  // an abstract socket
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // Every counted byte belongs to an abstract name, so trailing zeros must stay out: "@abc"
    // counts 4 bytes past the offset.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    // Only an interrupted call is retried; any other error drops the message.
    while (::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&address), size) <
               0 &&
           errno == EINTR) {
    }
    (void)::close(fd);
}

std::optional<std::chrono::microseconds> systemd_watchdog() {
    const auto number = [](const char *name) -> std::optional<unsigned long long> {
        const char *text = std::getenv(name);
        unsigned long long v = 0;
        if (text == nullptr) {
            return std::nullopt;
        }
        const char *end = text + std::strlen(text);
        const auto [ptr, ec] = std::from_chars(text, end, v);
        // The whole text must be digits: "30s" stops at the s and yields none, as does an empty or
        // overflowing value.
        return ec == std::errc{} && ptr == end ? std::optional(v) : std::nullopt;
    };
    const auto usec = number("WATCHDOG_USEC");
    if (!usec || *usec == 0) {
        return std::nullopt;
    }
    // An absent or malformed pid does not restrict the watchdog.
    if (const auto pid = number("WATCHDOG_PID"); pid && *pid != static_cast<unsigned long long>(::getpid())) {
        return std::nullopt;  // meant for another process
    }
    return std::chrono::microseconds(*usec);
}

}  // namespace bme680::service
