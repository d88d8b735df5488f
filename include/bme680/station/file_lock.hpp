// One process at a time on a file: an exclusive flock on a lock file beside
// it (PATH.lock), which holds the holder's PID, so that a second service on
// the same history or state refuses at start and names the first. The lock
// is on a file of its own because the files it guards are replaced by
// rename when they are rewritten, and a lock on the old inode would not
// guard the new one.
#pragma once

#include <string>

#include "bme680/station/failure.hpp"

namespace bme680::station {

class FileLock {
public:
    // Takes the lock on `path` (`what` names it in messages: "the history").
    // Held by another process: a failure naming its PID. The descriptor is
    // close-on-exec: a re-executed service takes the lock again.
    static Result<FileLock> take(const std::string &path, const std::string &what);

    FileLock() = default;
    FileLock(FileLock &&other) noexcept;
    FileLock &operator=(FileLock &&other) noexcept;
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    ~FileLock();

    [[nodiscard]] bool held() const { return fd_ >= 0; }
    // The lock file of a path.
    static std::string lock_path(const std::string &path) { return path + ".lock"; }

private:
    int fd_ = -1;
};

}  // namespace bme680::station
