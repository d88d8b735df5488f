/*
 * Turns a list of strings into one checksummed block of bytes and back, and keeps that block in a
 * locked file between two runs. SavedQueue::open refuses what is not such a file, takes the lock
 * and decodes the items; save later puts a new list at the same path, or removes the file when the
 * list is empty. The lock is a member of the SavedQueue, so it lasts as long as that object does.
 * save_queue turns a failed save into a warning, so its caller goes on either way.
 */
#include "service/saved_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "service/history_file.hpp"

namespace bme680::service {
namespace {

using station::Failure;

// Layout, little-endian: the magic, the count, each item as its length and
// its bytes, then the CRC-32 of everything before it.
constexpr char kMagic[8] = {'B', 'M', 'E', '6', '8', '0', 'Q', '1'};
constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

void put32(std::string &out, uint32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
}

// The caller makes sure that four bytes are there from `at` on; nothing is checked here. Copied
// with memcpy because a number that follows an item of odd length is not aligned.
uint32_t get32(const std::string &in, std::size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, in.data() + at, 4);
    return v;
}

uint32_t crc_of(const std::string &s, std::size_t n) {
    return crc32(reinterpret_cast<const unsigned char *>(s.data()), n);
}

}  // namespace

// The checksum is appended last, as it covers all that stands before it, the magic included. One
// item "ab" makes 22 bytes: 8 of magic, 4 of count, 4 of length, 2 of text and 4 of CRC.
std::string encode_saved_queue(const std::vector<std::string> &items) {
    std::string out(kMagic, sizeof kMagic);
    put32(out, static_cast<uint32_t>(items.size()));
    for (const std::string &item : items) {
        put32(out, static_cast<uint32_t>(item.size()));
        out += item;
    }
    put32(out, crc_of(out, out.size()));
    return out;
}

bool decode_saved_queue(const std::string &bytes, std::vector<std::string> &items) {
    items.clear();
    // The size is tested first: 16 bytes are the least a queue can have (magic, count and CRC, no
    // items), and on a shorter string size() - 4 could wrap round and the reads run past the end.
    if (bytes.size() < sizeof kMagic + 8 || bytes.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0 ||
        get32(bytes, bytes.size() - 4) != crc_of(bytes, bytes.size() - 4)) {
        return false;
    }
    const std::size_t end = bytes.size() - 4;
    const uint32_t count = get32(bytes, sizeof kMagic);
    std::size_t at = sizeof kMagic + 4;
    for (uint32_t i = 0; i < count; ++i) {
        // The length is compared with the room left, not added to `at`, so that a huge one cannot
        // overflow. For the single item "ab", end is 18 and at is 12: the length 2 is not above 18
        // - 12 - 4 = 2, so it fits, and at moves on to 18.
        if (at + 4 > end || get32(bytes, at) > end - at - 4) {
            items.clear();
            return false;
        }
        const uint32_t n = get32(bytes, at);
        items.emplace_back(bytes, at + 4, n);
        at += 4 + n;
    }
    // Bytes between the last item and the CRC mean that the count does not match the content: then
    // no item is given out, rather than some of them.
    if (at != end) {
        items.clear();
        return false;
    }
    return true;
}

station::Result<SavedQueue> SavedQueue::open(const std::string &path, const std::string &what) {
    const std::string where = what + " " + path;
    std::string bytes;
    const auto read = [&]() -> std::optional<Failure> {
        // O_NONBLOCK keeps the opening of a FIFO from waiting for a writer, and O_NOFOLLOW makes a
        // symbolic link as the last part of the path an error. A file that does not exist is no
        // failure: `bytes` stays empty.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            bytes.clear();
            return errno == ENOENT ? std::nullopt
                                   : std::optional<Failure>(Failure{
                                         station::kIoError, where + " cannot be opened: " + std::strerror(errno)});
        }
        struct stat st {};
        // Checked on the open descriptor, so it holds for the very file that is read, and before
        // the buffer is sized from st_size.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxBytes) {
            (void)::close(fd);
            return Failure{station::kIoError, where + " is not a regular file of at most 64 MiB: it is left as it is"};
        }
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // The file ended early or could not be read further: what was read is kept, and the
            // decoding judges it.
            if (n <= 0) {
                bytes.resize(got);
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        (void)::close(fd);
        return std::nullopt;
    };
    // Compares only as many bytes as there are, up to 8: a file cut off after "BME" still counts
    // as a damaged queue, not as a foreign file. An empty one is not foreign either.
    const auto foreign = [&] {
        return !bytes.empty() && bytes.compare(0, std::min(bytes.size(), sizeof kMagic), kMagic,
                                               std::min(bytes.size(), sizeof kMagic)) != 0;
    };
    // Looked at before its lock file is made beside it.
    if (auto f = read()) {
        return *f;
    }
    if (foreign()) {
        return Failure{station::kIoError, where + " is not a saved queue: it is left as it is"};
    }
    auto lock = station::FileLock::take(path, what);
    if (!lock) {
        return lock.failure();
    }
    // Read again under the lock, because whoever held it before may have replaced or removed the
    // file since the first look.
    if (auto f = read()) {
        return *f;
    }
    if (foreign()) {
        return Failure{station::kIoError, where + " is not a saved queue: it is left as it is"};
    }
    SavedQueue out;
    out.lock_ = std::move(lock.value());
    out.path_ = path;
    out.what_ = what;
    if (!bytes.empty() && !decode_saved_queue(bytes, out.items_)) {
        station::warn(where + " is damaged: what it held is lost, and it is written over at the stop");
    }
    return out;
}

std::optional<Failure> SavedQueue::save(const std::vector<std::string> &items) const {
    const std::string where = "saving " + what_ + " " + path_;
    // Nothing to keep means no file, so that the next start does not send old items again. A file
    // that is already gone is fine.
    if (items.empty()) {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
            return Failure{station::kIoError, where + ": " + std::strerror(errno), errno};
        }
        return std::nullopt;
    }
    const std::string bytes = encode_saved_queue(items);
    const std::string temporary = path_ + ".new";
    // O_TRUNC clears what an interrupted save may have left under this name.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return Failure{station::kIoError, where + ": " + std::strerror(errno), errno};
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Kept at once, since the calls below may change errno. A write that stopped short with errno
    // at 0 is reported as ENOSPC.
    const int err = errno;
    if (done != bytes.size() || ::fsync(fd) != 0) {
        const int cause = done != bytes.size() ? (err != 0 ? err : ENOSPC) : errno;
        (void)::close(fd);
        (void)::unlink(temporary.c_str());
        return Failure{station::kIoError, where + ": " + std::strerror(cause), cause};
    }
    (void)::close(fd);
    // Done only after the fsync succeeded: until the rename the old file stays whole under its
    // name, so a failure before it loses nothing that was saved earlier.
    if (::rename(temporary.c_str(), path_.c_str()) != 0) {
        const int cause = errno;
        (void)::unlink(temporary.c_str());
        return Failure{station::kIoError, where + ": " + std::strerror(cause), cause};
    }
    return std::nullopt;
}

// A default-made SavedQueue holds no lock, which is how an outlet without a file is told apart. An
// empty list is still passed to save, as that removes the old file, but nothing is logged for it.
void save_queue(const SavedQueue &saved, const std::vector<std::string> &items, const char *who, const char *unit) {
    if (!saved.is_open()) {
        return;
    }
    if (auto f = saved.save(items)) {
        station::warn(f->message);
    } else if (!items.empty()) {
        station::log(station::Priority::Info, std::string{who} + ": " + std::to_string(items.size()) + " " + unit +
                                                  " not yet sent are saved in " + saved.path());
    }
}

}  // namespace bme680::service
