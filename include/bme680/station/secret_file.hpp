// Secrets kept in files (a broker's password, a database token): one reader
// for every option that takes one.
#pragma once

#include <string>

#include "bme680/station/failure.hpp"

namespace bme680::station {

// The first line of the file at path, without its line end or trailing
// blanks. A file that cannot be read, or is empty, is a usage failure that
// names the option, the file and why; one that others than its owner may
// read is taken with a warning, as the secret is not one there.
Result<std::string> read_secret_file(const std::string &option, const std::string &path);

}  // namespace bme680::station
