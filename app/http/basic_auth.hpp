// HTTP basic authentication against bcrypt hashes, as Prometheus exporters
// take them: a wrong password and an unknown user cost the same hash time.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace bme680::http {

class BasicAuth {
public:
    // users: name to bcrypt hash ($2a$, $2b$ or $2y$), already checked.
    explicit BasicAuth(std::map<std::string, std::string> users);

    // Whether this Authorization header was verified before: no hashing.
    [[nodiscard]] bool known(const std::string &authorization) const;
    // Verifies it with bcrypt (tens of milliseconds): for a worker thread.
    bool verify(const std::string &authorization);

private:
    std::map<std::string, std::string> users_;
    std::string decoy_;  // hashed against when the user is unknown
    mutable std::mutex mutex_;
    std::set<std::string> verified_;  // bounded: see verify()
};

// Whether TEXT has the shape of a bcrypt hash.
bool is_bcrypt_hash(std::string_view text);

}  // namespace bme680::http
