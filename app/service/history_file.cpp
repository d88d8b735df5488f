#include "service/history_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace bme680::service {
namespace {

// Record layout, little-endian as both armhf and x86 are: the time (8
// bytes), the six values (4 each), the bits of those present, a version,
// two zero bytes, and the CRC-32 of the 36 bytes before it.
constexpr unsigned char kVersion = 1;
constexpr std::size_t kCrcAt = 36;

uint32_t crc32(const unsigned char *data, std::size_t n) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

std::string errno_text() {
    return std::strerror(errno);
}

bool write_all(int fd, const unsigned char *data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

void encode_record(const HistoryPoint &p, unsigned char (&out)[HistoryFile::kRecordBytes]) {
    std::memset(out, 0, sizeof out);
    std::memcpy(out, &p.time_ms, 8);
    std::memcpy(out + 8, p.values.data(), 4 * kHistoryFields);
    out[32] = p.present;
    out[33] = kVersion;
    const uint32_t crc = crc32(out, kCrcAt);
    std::memcpy(out + kCrcAt, &crc, 4);
}

std::optional<HistoryPoint> decode_record(const unsigned char *record) {
    uint32_t crc = 0;
    std::memcpy(&crc, record + kCrcAt, 4);
    if (crc != crc32(record, kCrcAt) || record[33] != kVersion || record[34] != 0 || record[35] != 0 ||
        record[32] >= (1u << kHistoryFields)) {
        return std::nullopt;
    }
    HistoryPoint p;
    std::memcpy(&p.time_ms, record, 8);
    std::memcpy(p.values.data(), record + 8, 4 * kHistoryFields);
    p.present = record[32];
    for (const float v : p.values) {
        if (!std::isfinite(v)) {
            return std::nullopt;
        }
    }
    return p;
}

HistoryFile::HistoryFile(HistoryFile &&other) noexcept {
    *this = std::move(other);
}

HistoryFile &HistoryFile::operator=(HistoryFile &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        max_records_ = other.max_records_;
        records_ = other.records_;
        other.fd_ = -1;
    }
    return *this;
}

HistoryFile::~HistoryFile() {
    if (fd_ >= 0) {
        (void)::close(fd_);
    }
}

std::optional<std::string> HistoryFile::read_newest(std::vector<HistoryPoint> &points) const {
    const std::string where = "the history " + path_;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        return where + " is not a regular file";
    }
    const std::size_t whole = static_cast<std::size_t>(st.st_size) / kRecordBytes;
    const std::size_t first = whole > max_records_ ? whole - max_records_ : 0;
    std::vector<unsigned char> data((whole - first) * kRecordBytes);
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n =
            ::pread(fd_, data.data() + got, data.size() - got, static_cast<off_t>(first * kRecordBytes + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return where + " cannot be read: " + (n < 0 ? errno_text() : std::string{"it ended early"});
        }
        got += static_cast<std::size_t>(n);
    }
    // In time order only: a record from a clock set back is left out.
    points.clear();
    int64_t last_ms = INT64_MIN;
    for (std::size_t i = 0; i < whole - first; ++i) {
        if (auto p = decode_record(data.data() + i * kRecordBytes); p && p->time_ms > last_ms) {
            last_ms = p->time_ms;
            points.push_back(*p);
        }
    }
    return std::nullopt;
}

std::optional<std::string> HistoryFile::open(const std::string &path, std::size_t max_records, HistoryFile &out,
                                             std::vector<HistoryPoint> &points) {
    const std::string where = "the history " + path;
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return where + " cannot be opened: " + errno_text();
    }
    HistoryFile file;
    file.path_ = path;
    file.fd_ = fd;
    file.max_records_ = std::max<std::size_t>(max_records, 1);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return where + " is not a regular file";
    }
    // What follows the last whole record (a write cut short) is cut off.
    const std::size_t whole = static_cast<std::size_t>(st.st_size) / kRecordBytes;
    if (static_cast<std::size_t>(st.st_size) % kRecordBytes != 0 &&
        ::ftruncate(fd, static_cast<off_t>(whole * kRecordBytes)) != 0) {
        return where + ": cutting off a torn record: " + errno_text();
    }
    file.records_ = whole;
    if (auto wrong = file.read_newest(points)) {
        return wrong;
    }
    // Records that did not read back, or more than the file keeps: rewritten.
    if (whole > file.max_records_ || points.size() < whole) {
        if (auto wrong = file.rewrite(points)) {
            return wrong;
        }
    }
    out = std::move(file);
    return std::nullopt;
}

std::optional<std::string> HistoryFile::append(const HistoryPoint &p) {
    unsigned char record[kRecordBytes];
    encode_record(p, record);
    if (!write_all(fd_, record, sizeof record)) {
        return "appending to the history " + path_ + ": " + errno_text();
    }
    // Past a quarter more than it keeps, the file keeps only its newest.
    if (++records_ > max_records_ + max_records_ / 4) {
        std::vector<HistoryPoint> points;
        if (auto wrong = read_newest(points)) {
            return wrong;
        }
        return rewrite(std::move(points));
    }
    return std::nullopt;
}

// A temporary file beside it, renamed over it: a crash leaves one or the
// other whole.
std::optional<std::string> HistoryFile::rewrite(std::vector<HistoryPoint> points) {
    if (points.size() > max_records_) {
        points.erase(points.begin(), points.end() - static_cast<std::ptrdiff_t>(max_records_));
    }
    const std::string temporary = path_ + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return "compacting the history " + path_ + ": " + errno_text();
    }
    std::vector<unsigned char> data(points.size() * kRecordBytes);
    for (std::size_t i = 0; i < points.size(); ++i) {
        unsigned char record[kRecordBytes];
        encode_record(points[i], record);
        std::memcpy(data.data() + i * kRecordBytes, record, kRecordBytes);
    }
    if (!write_all(fd, data.data(), data.size()) || ::fsync(fd) != 0) {
        const std::string cause = errno_text();
        (void)::close(fd);
        (void)::unlink(temporary.c_str());
        return "compacting the history " + path_ + ": " + cause;
    }
    (void)::close(fd);
    if (::rename(temporary.c_str(), path_.c_str()) != 0) {
        const std::string cause = errno_text();
        (void)::unlink(temporary.c_str());
        return "compacting the history " + path_ + ": " + cause;
    }
    const int reopened = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (reopened < 0) {
        return "reopening the history " + path_ + ": " + errno_text();
    }
    (void)::close(fd_);
    fd_ = reopened;
    records_ = points.size();
    return std::nullopt;
}

}  // namespace bme680::service
