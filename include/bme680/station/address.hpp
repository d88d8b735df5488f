// Network addresses as options give them: "HOST:PORT" and
// "SCHEME://HOST[:PORT]", an IPv6 literal in [] as URLs write it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "bme680/station/failure.hpp"
#include "bme680/station/numbers.hpp"

namespace bme680::station {

struct HostPort {
    std::string host;  // a name or an address; IPv6 without its []
    int port = 0;
    std::size_t scheme = 0;  // parse_url: which of the schemes it was
    std::string path;        // parse_url with a path: "/" when the URL has none
};

// What an option takes, for its messages: "--mqtt: 'x' is not EXPECTED".
struct AddressForm {
    std::string_view option;    // "--mqtt"
    std::string_view expected;  // "mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"
    Limits ports{1, 65535};
};

struct Scheme {
    std::string_view name;  // "mqtts"
    int default_port;
};

// "HOST:PORT" or "[IPv6]:PORT", the port required.
Result<HostPort> parse_host_port(const AddressForm &form, const std::string &text);

enum class UrlPath : uint8_t { None, Allowed };
// "SCHEME://HOST[:PORT]" with one of the schemes, a / at the end allowed;
// without a port, the scheme's. With a path allowed, "SCHEME://HOST[:PORT]/PATH"
// too: the path, with its /, is kept (one without a space, line end or #).
Result<HostPort> parse_url(const AddressForm &form, const std::string &text, std::initializer_list<Scheme> schemes,
                           UrlPath path = UrlPath::None);

}  // namespace bme680::station
