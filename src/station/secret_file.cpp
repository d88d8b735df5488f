/*
 * Reads a secret from a file named by an option and returns its first line without trailing
 * blanks. Failures all leave through one lambda as a kUsage Failure that names the option, the
 * path and the cause, never the content. A file that others can read earns a warning, yet its
 * secret is still returned.
 */
#include "bme680/station/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bme680::station {

Result<std::string> read_secret_file(const std::string &option, const std::string &path) {
    const auto cannot = [&](const std::string &why) {
        return Failure{kUsage, option + ": cannot read " + path + ": " + why};
    };
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before fstat can
    // refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return cannot(std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        (void)::close(fd);
        return cannot("not a regular file");
    }
    std::string text;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // close may overwrite errno, so the cause is kept first.
            const int cause = errno;
            (void)::close(fd);
            return cannot(std::strerror(cause));
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each chunk of up to 512 bytes, so text never grows past 4608 bytes.
        if (text.size() > 4096) {
            (void)::close(fd);
            return cannot("longer than 4096 bytes, not a secret of one line");
        }
    }
    (void)::close(fd);
    std::string out = text.substr(0, text.find('\n'));
    // The line of a CRLF file still ends in '\r' here.
    while (!out.empty() && (out.back() == '\r' || out.back() == ' ' || out.back() == '\t')) {
        out.pop_back();
    }
    if (out.empty()) {
        return cannot("its first line is empty");
    }
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        warn(option + ": " + path + " is readable by others (mode " + mode + "); chmod 600 it");
    }
    return out;
}

}  // namespace bme680::station
