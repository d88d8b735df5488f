// One sensor's history on disk, so that a restart, an upgrade or a reboot
// continues the live page and /api/v1/history where they were: fixed-size
// records appended as samples arrive, each with its own checksum, so that a
// record torn by a power cut is dropped, never the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/store.hpp"

namespace bme680::service {

class HistoryFile {
public:
    static constexpr std::size_t kRecordBytes = 40;

    // Opens (or makes) the file and reads back what it holds, oldest first:
    // records that fail their checksum are left out, a torn last one is cut
    // off. At most max_records are kept: when the file grows past a quarter
    // more, it is rewritten with the newest. A failure names the file and
    // the cause.
    static std::optional<std::string> open(const std::string &path, std::size_t max_records, HistoryFile &out,
                                           std::vector<HistoryPoint> &points);

    HistoryFile() = default;
    HistoryFile(HistoryFile &&other) noexcept;
    HistoryFile &operator=(HistoryFile &&other) noexcept;
    HistoryFile(const HistoryFile &) = delete;
    HistoryFile &operator=(const HistoryFile &) = delete;
    ~HistoryFile();

    // Appends one record; a failure names the file and the cause.
    std::optional<std::string> append(const HistoryPoint &p);

    [[nodiscard]] const std::string &path() const { return path_; }
    [[nodiscard]] std::size_t records() const { return records_; }

private:
    // Rewrites the file with these points (the newest max_records of them).
    std::optional<std::string> rewrite(std::vector<HistoryPoint> points);
    // The newest max_records valid points of the file.
    std::optional<std::string> read_newest(std::vector<HistoryPoint> &points) const;

    std::string path_;
    int fd_ = -1;
    std::size_t max_records_ = 0;
    std::size_t records_ = 0;
};

// The record of a point, and a point from a record (none when its checksum
// or its contents are wrong).
void encode_record(const HistoryPoint &p, unsigned char (&out)[HistoryFile::kRecordBytes]);
std::optional<HistoryPoint> decode_record(const unsigned char *record);

}  // namespace bme680::service
