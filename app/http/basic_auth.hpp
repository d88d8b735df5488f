// HTTP basic authentication against bcrypt hashes, as Prometheus exporters
// take them: a wrong password and an unknown user cost the same hash time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bme680/station/failure.hpp"

namespace bme680::http {

// What the dispatcher asks of a password check.
class Authenticator {
public:
    Authenticator() = default;
    Authenticator(const Authenticator &) = delete;
    Authenticator &operator=(const Authenticator &) = delete;
    virtual ~Authenticator() = default;
    // Whether this Authorization header was verified before: no hashing.
    [[nodiscard]] virtual bool known(const std::string &authorization) const = 0;
    // Verifies it (tens of milliseconds): for a worker thread.
    virtual bool verify(const std::string &authorization) = 0;
    // The logins verified, to hand over to the process after a reload, and
    // taken back there: one kept only if its user's hash is still the one
    // it was verified against.
    [[nodiscard]] virtual std::vector<std::string> remembered() const = 0;
    virtual void restore(const std::vector<std::string> &lines) = 0;
};

class BasicAuth final : public Authenticator {
public:
    // users: name to bcrypt hash ($2a$, $2b$ or $2y$), already checked.
    explicit BasicAuth(std::map<std::string, std::string> users);

    [[nodiscard]] bool known(const std::string &authorization) const override;
    bool verify(const std::string &authorization) override;
    [[nodiscard]] std::vector<std::string> remembered() const override;
    void restore(const std::vector<std::string> &lines) override;

private:
    void remember(const std::string &authorization, const std::string &hash);

    std::map<std::string, std::string> users_;
    std::string decoy_;  // hashed against when the user is unknown
    mutable std::mutex mutex_;
    std::map<std::string, std::string> verified_;  // header to the hash it matched; bounded: see remember()
};

// bcrypt costs taken: below 4 no library makes them, above 31 the count of
// rounds overflows; from kBcryptCostWarn, each login costs noticeable CPU.
inline constexpr int kBcryptCostMin = 4;
inline constexpr int kBcryptCostMax = 31;
inline constexpr int kBcryptCostWarn = 13;

// Whether TEXT has the shape of a bcrypt hash.
bool is_bcrypt_hash(std::string_view text);
// Basic authentication for these users, from the web module (libcrypt is
// mapped only then); a failure (kIoError) when the module cannot be had.
station::Result<std::unique_ptr<Authenticator>> make_basic_auth(const std::map<std::string, std::string> &users);

}  // namespace bme680::http
