#pragma once

#include <string>
#include <string_view>

namespace bme680::http {

// Standard base64 (RFC 4648), as HTTP basic authentication carries it.
std::string base64_encode(std::string_view in);
// False on a character outside the alphabet; padding ends the input.
bool base64_decode(std::string_view in, std::string &out);

}  // namespace bme680::http
