// Time as every outlet writes it.
#pragma once

#include <chrono>
#include <string>

namespace bme680::station {

// RFC 3339 in UTC with milliseconds: 2026-12-31T07:02:10.123Z.
std::string rfc3339_ms(std::chrono::system_clock::time_point time);

}  // namespace bme680::station
