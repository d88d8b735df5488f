#include "bme680/station/failure.hpp"

#include <cerrno>
#include <cstdarg>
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

void log_format(Priority priority, const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0U, '\0');
    if (n > 0) {
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    log(priority, text);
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
