#include "output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace bme680::tool {

int code_for_errno(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
            return kPermission;
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
        case ENOTTY:
        case EREMOTEIO:
        case ETIMEDOUT:
        case EOPNOTSUPP:
            return kNoDevice;
        default:
            return kIoError;
    }
}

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
