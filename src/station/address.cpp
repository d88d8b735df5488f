#include "bme680/station/address.hpp"

namespace bme680::station {
namespace {

Failure wrong_shape(const AddressForm &form, const std::string &text) {
    return Failure{kUsage, std::string{form.option} + ": '" + text + "' is not " + std::string{form.expected}};
}

// Splits "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT". A host is never empty
// and holds no / (a path where none belongs), nor a : outside [] (an IPv6
// address without its brackets cannot be told from its port).
bool split(std::string_view text, std::string &host, std::optional<std::string_view> &port) {
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close == 1) {
            return false;
        }
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
        if (host.empty()) {
            return false;
        }
    }
    if (host.find('/') != std::string::npos) {
        return false;
    }
    if (rest.empty()) {
        port.reset();
        return true;
    }
    if (rest.front() != ':' || rest.find(':', 1) != std::string_view::npos) {
        return false;
    }
    port = rest.substr(1);
    return true;
}

std::optional<Failure> read_port(const AddressForm &form, std::string_view text, HostPort &out) {
    long long port = 0;
    if (auto wrong = parse_integer(std::string{form.option} + " port", std::string{text}, form.ports, port)) {
        return Failure{kUsage, *wrong};
    }
    out.port = static_cast<int>(port);
    return std::nullopt;
}

}  // namespace

std::optional<Failure> parse_host_port(const AddressForm &form, const std::string &text, HostPort &out) {
    std::optional<std::string_view> port;
    if (!split(text, out.host, port) || !port) {
        return wrong_shape(form, text);
    }
    return read_port(form, *port, out);
}

std::optional<Failure> parse_url(const AddressForm &form, const std::string &text,
                                 std::initializer_list<Scheme> schemes, HostPort &out) {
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
    out.scheme = static_cast<std::size_t>(found - schemes.begin());
    rest.remove_prefix(found->name.size() + 3);
    if (rest.back() == '/') {
        rest.remove_suffix(1);
    }
    std::optional<std::string_view> port;
    if (!split(rest, out.host, port)) {
        return wrong_shape(form, text);
    }
    if (!port) {
        out.port = found->default_port;
        return std::nullopt;
    }
    return read_port(form, *port, out);
}

}  // namespace bme680::station
