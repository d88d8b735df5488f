// What an outlet had yet to send when the service stopped or reloaded,
// kept in a file of its own in the state folder and sent first at the next
// start. The file starts with its own magic (any other file is refused and
// left as it is), is checked by a CRC-32 as a whole, is locked for as long
// as its outlet runs, and holds at most the queue's bound.
#pragma once

#include <string>
#include <vector>

#include "bme680/station/failure.hpp"
#include "bme680/station/file_lock.hpp"

namespace bme680::service {

class SavedQueue {
public:
    // Locks the file and reads what it holds (nothing when there is none,
    // or when it is damaged: told, then written over at the next save). A
    // file that is not one is refused.
    static station::Result<SavedQueue> open(const std::string &path, const std::string &what);

    SavedQueue() = default;

    // What the file held, oldest first; taken once.
    std::vector<std::string> take_items() { return std::move(items_); }
    // Writes these in place of what it held (beside it, then renamed over
    // it); none: the file is removed.
    std::optional<station::Failure> save(const std::vector<std::string> &items) const;

    [[nodiscard]] const std::string &path() const { return path_; }
    [[nodiscard]] bool is_open() const { return lock_.held(); }

private:
    station::FileLock lock_;
    std::string path_;
    std::string what_;
    std::vector<std::string> items_;
};

// What an outlet kept at its last stop, for its start: the file opened into
// `saved` and each item it held given to `take` (which says whether it was
// one), oldest first; how many go first is told, `who` and `unit` naming
// them ("MQTT", "state messages"). A file that is not one is refused.
template <class Take>
std::optional<station::Failure> restore_queue(const std::string &path, const std::string &what, const char *who,
                                              const char *unit, SavedQueue &saved, Take take) {
    auto opened = SavedQueue::open(path, what);
    if (!opened) {
        return opened.failure();
    }
    saved = std::move(opened.value());
    std::size_t n = 0;
    for (std::string &item : saved.take_items()) {
        if (take(item)) {
            ++n;
        }
    }
    if (n > 0) {
        station::log(station::Priority::Info,
                     std::string{who} + ": " + std::to_string(n) + " " + unit + " saved at the last stop go first");
    }
    return std::nullopt;
}

// What an outlet still holds at its stop, saved (when it keeps a file), and
// told.
void save_queue(const SavedQueue &saved, const std::vector<std::string> &items, const char *who, const char *unit);

// The file's bytes for these items, and the items of a file's bytes (false
// when they are not a saved queue's, or damaged).
std::string encode_saved_queue(const std::vector<std::string> &items);
bool decode_saved_queue(const std::string &bytes, std::vector<std::string> &items);

}  // namespace bme680::service
