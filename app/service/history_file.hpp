// One sensor's history on disk, so that a restart, an upgrade or a reboot
// continues the live page and /api/v1/history where they were: a header
// that says the file is ours, then fixed-size records appended as samples
// arrive, each with its own checksum. A record torn by a power cut or a
// full disk is dropped, never the file, and never the records after it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bme680/station/failure.hpp"
#include "bme680/station/file_lock.hpp"
#include "service/store.hpp"

namespace bme680::service {

struct HistoryRead;

class HistoryFile {
public:
    static constexpr std::size_t kRecordBytes = 40;
    static constexpr std::size_t kHeaderBytes = 40;
    static constexpr uint32_t kFormat = 1;

    // Locks the file (a second service on it is refused, naming the first),
    // opens it or makes it, and reads back what it holds, oldest first.
    // Records that fail their checksum are left out and those after them
    // found again wherever they start. A file without the header is taken
    // only if it reads as this service's older headerless history (then
    // rewritten with the header); anything else is refused and left as it
    // is. At most max_records are kept: when the file grows past a quarter
    // more, compaction_due() says so.
    static station::Result<HistoryRead> open(const std::string &path, std::size_t max_records);
    // What open() would refuse in the file as it is (not ours, not a
    // regular file, unreadable) or in its folder (missing, not writable
    // where a file is to be made), found without writing or locking
    // anything: a reload's check, while the running service holds the file.
    static std::optional<station::Failure> check(const std::string &path);

    HistoryFile() = default;
    HistoryFile(HistoryFile &&other) noexcept;
    HistoryFile &operator=(HistoryFile &&other) noexcept;
    HistoryFile(const HistoryFile &) = delete;
    HistoryFile &operator=(const HistoryFile &) = delete;
    ~HistoryFile();

    // Appends the points, all or none: a write cut short (a full disk) is cut
    // back to the last whole record, so the records after it line up.
    std::optional<station::Failure> append(const std::vector<HistoryPoint> &points);
    [[nodiscard]] bool compaction_due() const { return records_ > max_records_ + max_records_ / 4; }
    // Rewrites the file with its newest max_records (beside it, then renamed
    // over it: a failure leaves the file as it was).
    std::optional<station::Failure> compact();

    [[nodiscard]] const std::string &path() const { return path_; }
    [[nodiscard]] std::size_t records() const { return records_; }

private:
    std::optional<station::Failure> rewrite(std::vector<HistoryPoint> points);
    std::optional<station::Failure> read_all(std::vector<HistoryPoint> &points, bool &clean) const;

    station::FileLock lock_;
    std::string path_;
    int fd_ = -1;
    std::size_t max_records_ = 0;
    std::size_t records_ = 0;
    off_t end_ = 0;      // the end of the last whole record
    bool torn_ = false;  // a failed append could not be cut back yet
};

struct HistoryRead {
    HistoryFile file;
    std::vector<HistoryPoint> points;
};

// The record of a point, and a point from a record (none when its checksum
// or its contents are wrong).
void encode_record(const HistoryPoint &p, unsigned char (&out)[HistoryFile::kRecordBytes]);
std::optional<HistoryPoint> decode_record(const unsigned char *record);
// The header every history file starts with.
void encode_header(unsigned char (&out)[HistoryFile::kHeaderBytes]);
// The points of a history file's bytes after its header, in time order: a
// record that does not check out is skipped and the next found at whatever
// byte it starts. `clean` is false when anything was skipped; `end`, when
// given, is where the last whole record ends.
std::vector<HistoryPoint> parse_records(const unsigned char *data, std::size_t size, bool &clean,
                                        std::size_t *end = nullptr);
// The CRC-32 (IEEE) of the bytes.
uint32_t crc32(const unsigned char *data, std::size_t n);

}  // namespace bme680::service
