#include "service/history_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace bme680::service {
namespace {

using station::Failure;
using station::kIoError;

// Record layout, little-endian as both armhf and x86 are: the time (8
// bytes), the six values (4 each), the bits of those present, a version,
// two zero bytes, and the CRC-32 of the 36 bytes before it.
constexpr unsigned char kVersion = 1;
constexpr std::size_t kCrcAt = 36;
// Header layout: the magic, the format, the record size, the fields, zeros,
// and the CRC-32 of the 36 bytes before it; as long as a record, so that
// records stay at multiples of their size.
constexpr char kMagic[8] = {'B', 'M', 'E', '6', '8', '0', 'H', 'S'};
// A file larger than this is not read into memory whole (the most the
// service keeps is 1.25 Mi records, 50 MiB).
constexpr std::size_t kReadMax = std::size_t{64} << 20;

std::string errno_text(int err) {
    return std::strerror(err);
}

Failure io_failure(const std::string &what, int err) {
    return Failure{kIoError, what + ": " + errno_text(err), err};
}

// Writes it all; false with errno set when it cannot (a full disk: the
// part that fit, then ENOSPC).
bool write_all(int fd, const unsigned char *data, std::size_t n, off_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, data, n, at);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w < 0) {
            return false;
        }
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        data += w;
        at += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The file's first `most` bytes; more than kReadMax in all is refused.
std::optional<Failure> read_file(int fd, const std::string &where, std::size_t most, std::vector<unsigned char> &out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return Failure{kIoError, where + " is not a regular file: it is left as it is"};
    }
    const auto whole = static_cast<std::size_t>(st.st_size);
    const std::size_t size = std::min(whole, most);
    if (whole > kReadMax) {
        return Failure{kIoError, where + " holds " + std::to_string(whole) + " bytes, more than a history ever does (" +
                                     std::to_string(kReadMax) + "): it is left as it is"};
    }
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? io_failure(where + " cannot be read", errno)
                         : Failure{kIoError, where + " cannot be read: it ended early"};
        }
        got += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

enum class Kind : uint8_t { Ours, Empty, Legacy, NewerFormat, DamagedHeader, Foreign };

// What a file's bytes are.
Kind kind_of(const std::vector<unsigned char> &data) {
    unsigned char header[HistoryFile::kHeaderBytes];
    encode_header(header);
    if (data.empty()) {
        return Kind::Empty;
    }
    if (data.size() < sizeof kMagic) {
        // A header cut short as the file was made.
        return std::equal(data.begin(), data.end(), header) ? Kind::Empty : Kind::Foreign;
    }
    if (std::memcmp(data.data(), kMagic, sizeof kMagic) == 0) {
        if (data.size() < HistoryFile::kHeaderBytes) {
            return std::equal(data.begin(), data.end(), header) ? Kind::Empty : Kind::DamagedHeader;
        }
        uint32_t crc = 0;
        uint32_t format = 0;
        std::memcpy(&crc, data.data() + kCrcAt, 4);
        std::memcpy(&format, data.data() + 8, 4);
        if (crc != crc32(data.data(), kCrcAt)) {
            return Kind::DamagedHeader;
        }
        return std::equal(header, header + HistoryFile::kHeaderBytes, data.begin()) ? Kind::Ours
               : format != HistoryFile::kFormat                                     ? Kind::NewerFormat
                                                                                    : Kind::DamagedHeader;
    }
    // The headerless history of earlier versions: records from the first
    // byte, nearly all of them checking out (the chance that text or JSON
    // passes a CRC-32 is one in four billion a record).
    const std::size_t whole = data.size() / HistoryFile::kRecordBytes;
    std::size_t good = 0;
    for (std::size_t i = 0; i < whole; ++i) {
        good += decode_record(data.data() + i * HistoryFile::kRecordBytes) ? 1u : 0u;
    }
    const bool first = whole > 0 && decode_record(data.data());
    return first && good * 10 >= whole * 9 ? Kind::Legacy : Kind::Foreign;
}

// Enough of a file to tell whether it is ours: the header, or a hundred
// headerless records.
constexpr std::size_t kFirstLook = 100 * HistoryFile::kRecordBytes;

// The first `most` bytes of the file (none when there is none yet), and
// what they are. Opened for reading only, and without waiting on a FIFO.
std::optional<Failure> inspect(const std::string &path, const std::string &where, std::size_t most,
                               std::vector<unsigned char> &data, Kind &kind) {
    data.clear();
    kind = Kind::Empty;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return errno == ENOENT ? std::nullopt : std::optional<Failure>(io_failure(where + " cannot be opened", errno));
    }
    auto wrong = read_file(fd, where, most, data);
    (void)::close(fd);
    if (wrong) {
        return wrong;
    }
    kind = kind_of(data);
    return std::nullopt;
}

std::optional<Failure> refusal(Kind kind, const std::string &where) {
    switch (kind) {
        case Kind::Foreign:
            return Failure{kIoError, where +
                                         " is not a history file (it does not start with one's header and does "
                                         "not read as one): it is left as it is; name another file with --history"};
        case Kind::NewerFormat:
            return Failure{kIoError, where +
                                         " is of another format than this version writes (a newer version's?): "
                                         "it is left as it is; name another file with --history"};
        case Kind::DamagedHeader:
            return Failure{kIoError, where +
                                         " has a damaged header: it is left as it is; name another file with "
                                         "--history"};
        case Kind::Empty:
        case Kind::Legacy:
        case Kind::Ours:
            break;
    }
    return std::nullopt;
}

}  // namespace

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

void encode_header(unsigned char (&out)[HistoryFile::kHeaderBytes]) {
    std::memset(out, 0, sizeof out);
    std::memcpy(out, kMagic, sizeof kMagic);
    const uint32_t format = HistoryFile::kFormat;
    const auto record = static_cast<uint32_t>(HistoryFile::kRecordBytes);
    const auto fields = static_cast<uint32_t>(kHistoryFields);
    std::memcpy(out + 8, &format, 4);
    std::memcpy(out + 12, &record, 4);
    std::memcpy(out + 16, &fields, 4);
    const uint32_t crc = crc32(out, kCrcAt);
    std::memcpy(out + kCrcAt, &crc, 4);
}

std::vector<HistoryPoint> parse_records(const unsigned char *data, std::size_t size, bool &clean, std::size_t *end) {
    std::vector<HistoryPoint> points;
    clean = size % HistoryFile::kRecordBytes == 0;
    int64_t last_ms = INT64_MIN;
    std::size_t at = 0;
    std::size_t whole_end = 0;
    while (at + HistoryFile::kRecordBytes <= size) {
        const std::optional<HistoryPoint> p = decode_record(data + at);
        if (!p) {
            clean = false;
            ++at;  // found again at whatever byte the next whole record starts
            continue;
        }
        // In time order only: a record from a clock set back is left out.
        if (p->time_ms > last_ms) {
            last_ms = p->time_ms;
            points.push_back(*p);
        } else {
            clean = false;
        }
        at += HistoryFile::kRecordBytes;
        whole_end = at;
    }
    if (end != nullptr) {
        *end = whole_end;
    }
    return points;
}

HistoryFile::HistoryFile(HistoryFile &&other) noexcept {
    *this = std::move(other);
}

HistoryFile &HistoryFile::operator=(HistoryFile &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
        lock_ = std::move(other.lock_);
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        max_records_ = other.max_records_;
        records_ = other.records_;
        end_ = other.end_;
        torn_ = other.torn_;
        other.fd_ = -1;
    }
    return *this;
}

HistoryFile::~HistoryFile() {
    if (fd_ >= 0) {
        (void)::close(fd_);
    }
}

std::optional<Failure> HistoryFile::read_all(std::vector<HistoryPoint> &points, bool &clean) const {
    std::vector<unsigned char> data;
    if (auto f = read_file(fd_, "the history " + path_, kReadMax, data)) {
        return f;
    }
    const std::size_t body = data.size() > kHeaderBytes ? data.size() - kHeaderBytes : 0;
    points = parse_records(data.data() + kHeaderBytes, body, clean);
    return std::nullopt;
}

station::Result<HistoryRead> HistoryFile::open(const std::string &path, std::size_t max_records) {
    const std::string where = "the history " + path;
    // Looked at before anything is written, its lock file included: a file
    // that is not ours is left exactly as it is, its bytes and its mode.
    std::vector<unsigned char> data;
    Kind kind = Kind::Empty;
    if (auto f = inspect(path, where, kFirstLook, data, kind)) {
        return *f;
    }
    if (auto f = refusal(kind, where)) {
        return *f;
    }
    auto lock = station::FileLock::take(path, "the history");
    if (!lock) {
        return lock.failure();
    }
    // Read whole now that it is ours alone.
    if (auto f = inspect(path, where, kReadMax, data, kind)) {
        return *f;
    }
    if (auto f = refusal(kind, where)) {
        return *f;
    }
    HistoryRead out;
    HistoryFile &file = out.file;
    file.lock_ = std::move(lock.value());
    file.path_ = path;
    file.max_records_ = std::max<std::size_t>(max_records, 1);
    if (kind == Kind::Ours) {
        file.fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (file.fd_ < 0) {
            return io_failure(where + " cannot be opened", errno);
        }
    }
    bool clean = true;
    if (kind == Kind::Ours) {
        std::size_t end = 0;
        out.points = parse_records(data.data() + kHeaderBytes, data.size() - kHeaderBytes, clean, &end);
        file.records_ = (data.size() - kHeaderBytes) / kRecordBytes;
        file.end_ = static_cast<off_t>(kHeaderBytes + end);  // after the last whole record
    } else if (kind == Kind::Legacy) {
        // Written by an earlier version, whose records are these: kept,
        // rewritten behind a header.
        out.points = parse_records(data.data(), data.size(), clean);
        clean = false;
        station::log(station::Priority::Notice, where + " is of an earlier version: rewritten with a header (" +
                                                    std::to_string(out.points.size()) + " records kept)");
    } else {
        clean = false;
    }
    // Anything skipped, a torn end, a missing header or more than the file
    // keeps: rewritten (beside it, then renamed over it).
    if (!clean || out.points.size() > file.max_records_) {
        if (auto f = file.rewrite(out.points)) {
            if (kind != Kind::Ours) {
                return *f;
            }
            // A full disk at start: the file is kept as it is, a torn end
            // cut off before the first append, and rewritten at the next
            // compaction.
            station::warn(f->message + "; the history is appended to as it is");
            file.torn_ = true;
        }
    }
    if (out.points.size() > file.max_records_) {
        out.points.erase(out.points.begin(), out.points.end() - static_cast<std::ptrdiff_t>(file.max_records_));
    }
    return out;
}

std::optional<Failure> HistoryFile::check(const std::string &path) {
    const std::string where = "the history " + path;
    std::vector<unsigned char> data;
    Kind kind = Kind::Empty;
    if (auto f = inspect(path, where, kFirstLook, data, kind)) {
        return f;
    }
    if (auto f = refusal(kind, where)) {
        return f;
    }
    // Its lock file beside it, and any file that is made or rewritten, are
    // made in its folder.
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return io_failure(where + ": its folder " + folder + " cannot be written", errno);
    }
    return std::nullopt;
}

std::optional<Failure> HistoryFile::append(const std::vector<HistoryPoint> &points) {
    if (points.empty()) {
        return std::nullopt;
    }
    const std::string where = "appending to the history " + path_;
    if (torn_) {
        if (::ftruncate(fd_, end_) != 0) {
            return io_failure(where + " (cutting off a torn record)", errno);
        }
        torn_ = false;
    }
    std::vector<unsigned char> data(points.size() * kRecordBytes);
    for (std::size_t i = 0; i < points.size(); ++i) {
        unsigned char record[kRecordBytes];
        encode_record(points[i], record);
        std::memcpy(data.data() + i * kRecordBytes, record, kRecordBytes);
    }
    if (!write_all(fd_, data.data(), data.size(), end_)) {
        const int err = errno;
        // What did fit is cut off: the next record goes where this one
        // should have, and the file's records stay in line.
        torn_ = ::ftruncate(fd_, end_) != 0;
        return io_failure(where, err);
    }
    end_ += static_cast<off_t>(data.size());
    records_ += points.size();
    return std::nullopt;
}

std::optional<Failure> HistoryFile::compact() {
    std::vector<HistoryPoint> points;
    bool clean = true;
    if (auto f = read_all(points, clean)) {
        return f;
    }
    return rewrite(std::move(points));
}

std::optional<Failure> HistoryFile::rewrite(std::vector<HistoryPoint> points) {
    if (points.size() > max_records_) {
        points.erase(points.begin(), points.end() - static_cast<std::ptrdiff_t>(max_records_));
    }
    const std::string where = "rewriting the history " + path_;
    const std::string temporary = path_ + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return io_failure(where, errno);
    }
    std::vector<unsigned char> data(kHeaderBytes + points.size() * kRecordBytes);
    unsigned char header[kHeaderBytes];
    encode_header(header);
    std::memcpy(data.data(), header, kHeaderBytes);
    for (std::size_t i = 0; i < points.size(); ++i) {
        unsigned char record[kRecordBytes];
        encode_record(points[i], record);
        std::memcpy(data.data() + kHeaderBytes + i * kRecordBytes, record, kRecordBytes);
    }
    if (!write_all(fd, data.data(), data.size(), 0) || ::fsync(fd) != 0) {
        const int err = errno;
        (void)::close(fd);
        (void)::unlink(temporary.c_str());
        return io_failure(where, err);
    }
    (void)::close(fd);
    if (::rename(temporary.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        (void)::unlink(temporary.c_str());
        return io_failure(where, err);
    }
    const int reopened = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (reopened < 0) {
        return io_failure("reopening the history " + path_, errno);
    }
    if (fd_ >= 0) {
        (void)::close(fd_);
    }
    fd_ = reopened;
    records_ = points.size();
    end_ = static_cast<off_t>(data.size());
    torn_ = false;
    return std::nullopt;
}

}  // namespace bme680::service
