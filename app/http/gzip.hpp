#pragma once

#include <string>
#include <string_view>

namespace bme680::http {

// gzip of `data` at `level` (1 fast .. 9 small); false if zlib fails.
bool gzip(std::string_view data, int level, std::string &out);
// Whether an Accept-Encoding value takes gzip (and does not refuse it with q=0).
bool accepts_gzip(std::string_view accept_encoding);

}  // namespace bme680::http
