#include "bme680/station/failure.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace bme680::station {

void log(Priority priority, const std::string &text) {
    // Under systemd (JOURNAL_STREAM set), the journal takes the priority
    // from a <N> prefix; on a terminal, a word says it.
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    const char *word = priority == Priority::Warning ? "warning: " : priority == Priority::Error ? "error: " : "";
    if (journal) {
        std::fprintf(stderr, "<%d>bme680: %s%s\n", static_cast<int>(priority), word, text.c_str());
    } else {
        std::fprintf(stderr, "bme680: %s%s\n", word, text.c_str());
    }
}

void warn(const std::string &text) {
    log(Priority::Warning, text);
}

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

}  // namespace bme680::station
