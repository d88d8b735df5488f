#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/stream.hpp"

namespace bme680::http {

// gzip of `data` at `level` (1 fast .. 9 small); false if zlib fails.
bool gzip(std::string_view data, int level, std::string &out);
// Whether an Accept-Encoding value takes gzip (and does not refuse it with q=0).
bool accepts_gzip(std::string_view accept_encoding);

// What a streamed answer compressed on the way holds beyond its own: the
// deflate state (a 16 KB window) and a piece of input.
inline constexpr std::size_t kGzipStreamBytes = 160 * 1024;
// The source's pieces compressed as they come (fast): a gzip stream.
std::shared_ptr<BodySource> gzip_stream(std::shared_ptr<BodySource> inner, Budget::Lease lease = {});

}  // namespace bme680::http
