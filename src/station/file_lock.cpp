/*
 * Keeps two processes off one file with an flock on a separate lock file, whose descriptor the
 * object owns. take() tries the lock without waiting and returns either the owner or a Failure
 * that names the holder's PID. The lock lasts as long as the owner, since the destructor and move
 * assignment close the descriptor.
 */
#include "bme680/station/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bme680::station {

// The source is set to -1, or its destructor would close the descriptor now owned here.
FileLock::FileLock(FileLock &&other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

FileLock &FileLock::operator=(FileLock &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        (void)::close(fd_);
    }
}

Result<FileLock> FileLock::take(const std::string &path, const std::string &what) {
    const std::string lock = lock_path(path);
    // No O_TRUNC: it would wipe the holder's PID before the lock is tried.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int err = errno;
        return Failure{kIoError, what + " " + path + ": cannot open its lock " + lock + ": " + std::strerror(err), err};
    }
    // From here out owns the descriptor, so the failure returns below close it too.
    FileLock out;
    out.fd_ = fd;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK) {
            return Failure{kIoError, what + " " + path + ": cannot lock " + lock + ": " + std::strerror(err), err};
        }
        // The holder writes its PID right after it took the lock.
        char text[32] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        std::string pid = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string{};
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) {
            pid.pop_back();
        }
        return Failure{kIoError,
                       what + " " + path + " is in use by another process (PID " + (pid.empty() ? "unknown" : pid) +
                           ", holding " + lock +
                           "): two on one file would interleave it; stop that one or name "
                           "another file",
                       err};
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, as a shorter PID written over a longer one would leave old digits behind it.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds all the same; only the name in a refusal is missing.
        return out;
    }
    return out;
}

}  // namespace bme680::station
