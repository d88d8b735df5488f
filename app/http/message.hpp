// A request as the service's routes see it, and their answer: plain values,
// apart from the connection code that parses and writes them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/stream.hpp"

namespace bme680::http {

struct Request {
    std::string method;
    std::string path;                                          // decoded, without the query
    std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string peer;                                          // the client's address

    // The first value of a query parameter, or null.
    [[nodiscard]] const std::string *param(std::string_view name) const {
        for (const auto &[k, v] : query) {
            if (k == name) {
                return &v;
            }
        }
        return nullptr;
    }
    // A header's value (NAME in lower case), or "": not copied, valid as
    // long as the request.
    [[nodiscard]] const std::string &header(std::string_view name) const {
        static const std::string none;
        for (const auto &[k, v] : headers) {
            if (k == name) {
                return v;
            }
        }
        return none;
    }
};

struct Response {
    int status = 200;
    // A constant's text (a literal, a table's entry): every answer names one
    // of a few types, and none is copied.
    std::string_view content_type = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    // The body: a part shared by every answer that sends it (none: null),
    // then this answer's own bytes; or else one made piece by piece as the
    // client reads (chunked).
    std::string body;
    std::shared_ptr<const std::string> shared;
    std::shared_ptr<BodySource> stream;

    void set(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
    void text(int code, std::string message) {
        status = code;
        content_type = "text/plain; charset=utf-8";
        body = std::move(message);
        shared.reset();
        stream.reset();
    }
    [[nodiscard]] std::size_t fixed_size() const { return (shared ? shared->size() : 0) + body.size(); }
};

// Answers a request, from any thread, exactly once.
using Reply = std::function<void(Response)>;

// What serves requests. handle() runs on the connection thread and must not
// block it: slow work goes elsewhere and answers through reply. It takes
// the request over only when it keeps it (for work elsewhere): else the
// connection reuses the request's room for its next one.
class Handler {
public:
    Handler() = default;
    Handler(const Handler &) = delete;
    Handler &operator=(const Handler &) = delete;
    virtual ~Handler() = default;
    virtual void handle(Request &&request, Reply reply) = 0;
};

// Decodes %XX (and + as a space in a query); false for a malformed escape.
inline bool percent_decode(std::string_view in, bool plus_is_space, std::string &out) {
    // Most paths hold nothing to decode: taken as they are.
    if (in.find_first_of(plus_is_space ? "%+" : "%") == std::string_view::npos) {
        out.assign(in.data(), in.size());
        return true;
    }
    out.clear();
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            if (i + 2 >= in.size()) {
                return false;
            }
            const int hi = digit(in[i + 1]);
            const int lo = digit(in[i + 2]);
            if (hi < 0 || lo < 0) {
                return false;
            }
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (in[i] == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += in[i];
        }
    }
    return true;
}

// Splits a request target into its decoded path and query; false when it is
// not an origin-form target or holds a malformed escape.
inline bool parse_target(std::string_view target, Request &out) {
    if (target.empty() || target.front() != '/') {
        return false;
    }
    const auto question = target.find('?');
    if (!percent_decode(target.substr(0, question), false, out.path)) {
        return false;
    }
    out.query.clear();
    if (question == std::string_view::npos) {
        return true;
    }
    std::string_view rest = target.substr(question + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        const auto eq = pair.find('=');
        std::string key;
        std::string value;
        if (!percent_decode(pair.substr(0, eq), true, key) ||
            (eq != std::string_view::npos && !percent_decode(pair.substr(eq + 1), true, value))) {
            return false;
        }
        out.query.emplace_back(std::move(key), std::move(value));
    }
    return true;
}

}  // namespace bme680::http
