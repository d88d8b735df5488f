/*
 * Turns command-line addresses, either HOST:PORT or a URL, into a HostPort, or into a usage
 * failure that names the option. parse_url first takes off the scheme and the path, so that both
 * parsers hand split a bare host with an optional port. A port that is present then goes through
 * with_port, which checks it against the range the form allows.
 */
#include "bme680/station/address.hpp"

namespace bme680::station {
namespace {

// The callers pass the whole text as the user gave it, not the part left after cutting.
Failure wrong_shape(const AddressForm &form, const std::string &text) {
    return Failure{kUsage, std::string{form.option} + ": '" + text + "' is not " + std::string{form.expected}};
}

// The port is a view into the text given to split, so that text must outlive it. No port and an
// empty port differ: "host" has none, "host:" has an empty one.
struct Split {
    std::string host;
    std::optional<std::string_view> port;
};

// Splits "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT"; none when it is not
// one. A host is never empty and holds no / (a path where none belongs),
// nor a : outside [] (an IPv6 address without its brackets cannot be told
// from its port).
std::optional<Split> split(std::string_view text) {
    Split out;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // A bracket closing at index 1 is "[]", an empty host.
        if (close == std::string_view::npos || close == 1) {
            return std::nullopt;
        }
        // The brackets are dropped: "[::1]:80" gives the host "::1" and leaves ":80".
        out.host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        out.host = text.substr(0, colon);
        // The colon stays in rest, so both branches share the port check below.
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
        if (out.host.empty()) {
            return std::nullopt;
        }
    }
    if (out.host.find('/') != std::string::npos) {
        return std::nullopt;
    }
    if (rest.empty()) {
        return out;
    }
    // Refuses "[::1]80", which lacks the colon, and "fe80::1", where "::1" is left after the host.
    if (rest.front() != ':' || rest.find(':', 1) != std::string_view::npos) {
        return std::nullopt;
    }
    out.port = rest.substr(1);
    return out;
}

Result<HostPort> with_port(const AddressForm &form, std::string_view text, HostPort out) {
    const auto port = parse_integer(std::string{form.option} + " port", std::string{text}, form.ports);
    if (!port) {
        return port.failure();
    }
    out.port = static_cast<int>(port.value());
    return out;
}

}  // namespace

Result<HostPort> parse_host_port(const AddressForm &form, const std::string &text) {
    const auto parts = split(text);
    // A port is required here; parse_url falls back to the scheme's default instead.
    if (!parts || !parts->port) {
        return wrong_shape(form, text);
    }
    HostPort out;
    out.host = parts->host;
    return with_port(form, *parts->port, std::move(out));
}

Result<HostPort> parse_url(const AddressForm &form, const std::string &text, std::initializer_list<Scheme> schemes,
                           UrlPath path) {
    std::string_view rest{text};
    const Scheme *found = nullptr;
    for (const Scheme &s : schemes) {
        if (rest.size() > s.name.size() + 3 && rest.substr(0, s.name.size()) == s.name &&
            rest.substr(s.name.size(), 3) == "://") {
            found = &s;
            break;
        }
    }
    if (found == nullptr) {
        return wrong_shape(form, text);
    }
    HostPort out;
    // The scheme is reported as its position in the caller's list, so reordering that list changes
    // the meaning of the number.
    out.scheme = static_cast<std::size_t>(found - schemes.begin());
    rest.remove_prefix(found->name.size() + 3);
    const std::size_t slash = rest.find('/');
    if (path == UrlPath::Allowed && slash != std::string_view::npos) {
        // The path keeps its leading slash: "h:80/a/b" splits into "/a/b" and "h:80".
        out.path = rest.substr(slash);
        rest = rest.substr(0, slash);
        if (out.path.find_first_of(" \r\n#") != std::string::npos) {
            return Failure{kUsage,
                           std::string{form.option} + ": the path '" + out.path + "' holds a space, line end or #"};
        }
    } else if (path == UrlPath::Allowed) {
        out.path = "/";
    } else if (!rest.empty() && rest.back() == '/') {
        // One closing slash is forgiven where no path belongs; "host/x" keeps its slash and split
        // refuses it.
        rest.remove_suffix(1);
    }
    const auto parts = split(rest);
    if (!parts) {
        return wrong_shape(form, text);
    }
    out.host = parts->host;
    if (!parts->port) {
        out.port = found->default_port;
        return out;
    }
    return with_port(form, *parts->port, std::move(out));
}

}  // namespace bme680::station
