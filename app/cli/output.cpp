#include "cli/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace bme680::tool {

using namespace station;  // the tool is built on the station library

void guard_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // open() takes the lowest free descriptor, which is this one.
        const int opened = open("/dev/null", fd == 1 ? O_RDONLY : O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

std::optional<Failure> write_stdout(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EPIPE) {
            // SIGPIPE was ignored by whoever started us: end as if it was not.
            std::signal(SIGPIPE, SIG_DFL);
            std::raise(SIGPIPE);
            return Failure{kIoError, ""};
        }
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            return Failure{kIoError, std::string{"writing standard output: "} + std::strerror(err)};
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

}  // namespace bme680::tool
