// Standard output that is never lost silently: every write is checked, and
// the standard descriptors are never left free for a device to take.
#pragma once

#include <optional>
#include <string_view>

#include "bme680/station/failure.hpp"

namespace bme680::tool {

using namespace station;  // the tool is built on the station library

// Occupies each closed standard descriptor (0, 1, 2) with /dev/null, so
// that no device opened later lands on it. A closed standard output gets a
// read-only /dev/null, so that writing to it fails and is reported.
void guard_standard_descriptors();

// Writes all of text to standard output at once. A reader that went away
// (EPIPE) ends the process quietly through SIGPIPE, as coreutils do; any
// other failure is returned with its cause.
std::optional<Failure> write_stdout(std::string_view text);

}  // namespace bme680::tool
