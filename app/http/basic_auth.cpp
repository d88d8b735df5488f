/*
 * Checks Basic authorization headers against a fixed map of bcrypt hashes and remembers those that
 * passed. known() is a plain map lookup, while verify() hashes and, on success, records the header
 * through remember() so that known() finds it. remembered() and restore() carry these records as
 * text from one instance to another. The mutex guards only the remembered headers: the users and
 * the decoy are set in the constructor and not changed later, so hashing runs without the lock.
 */
#include "http/basic_auth.hpp"

#include "http/base64.hpp"

#include <crypt.h>

#include <array>
#include <cstring>
#include <memory>

namespace bme680::http {
namespace {

constexpr std::size_t kRememberedMax = 256;

bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Differences are gathered over the whole length, so the time taken does not depend on where
    // the first one lies.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

std::string bcrypt(const std::string &password, const std::string &setting) {
    auto data = std::make_unique<crypt_data>();
    const char *out = crypt_r(password.c_str(), setting.c_str(), data.get());
    // crypt_r reports failure as null or as text starting with '*'. Both become an empty string,
    // which verify() refuses.
    return out != nullptr && out[0] != '*' ? std::string{out} : std::string{};
}

}  // namespace

bool is_bcrypt_hash(std::string_view text) {
    // $2b$CC$ then 53 characters of bcrypt's base64.
    if (text.size() != 60 || text.substr(0, 2) != "$2" || text[3] != '$' || text[6] != '$') {
        return false;
    }
    if (text[2] != 'a' && text[2] != 'b' && text[2] != 'y') {
        return false;
    }
    if (text[4] < '0' || text[4] > '3' || text[5] < '0' || text[5] > '9') {
        return false;
    }
    for (const char c : text.substr(7)) {
        if (std::strchr("./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", c) == nullptr ||
            c == '\0') {
            return false;
        }
    }
    return true;
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {
    // The decoy costs what the dearest real hash costs.
    std::string cost;
    for (const auto &[name, hash] : users_) {
        // Costs are two digits, so text order is number order: "12" beats "10". Hashes must be
        // checked beforehand, since substr throws on text shorter than four characters.
        cost = std::max(cost, hash.substr(4, 2));
    }
    if (cost.empty()) {
        cost = "10";
    }
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
    if (crypt_gensalt_rn("$2b$", std::stoul(cost), nullptr, 0, salt.data(), static_cast<int>(salt.size())) != nullptr) {
        decoy_ = bcrypt("decoy", salt.data());
    }
}

bool BasicAuth::known(const std::string &authorization) const {
    const std::lock_guard lock(mutex_);
    return verified_.count(authorization) != 0;
}

bool BasicAuth::verify(const std::string &authorization) {
    constexpr std::string_view kScheme = "Basic ";
    std::string pair;
    if (authorization.size() <= kScheme.size() || authorization.compare(0, kScheme.size(), kScheme) != 0 ||
        !base64_decode(std::string_view{authorization}.substr(kScheme.size()), pair)) {
        (void)bcrypt("", decoy_);
        return false;
    }
    // The first colon splits, so ann:a:b is user ann with password a:b. Without a colon the whole
    // text is the user, and the login is refused after the hash is computed.
    const auto colon = pair.find(':');
    const std::string user = pair.substr(0, colon);
    const std::string password = colon == std::string::npos ? std::string{} : pair.substr(colon + 1);
    const auto it = users_.find(user);
    const std::string &hash = it == users_.end() ? decoy_ : it->second;
    // A bcrypt hash starts with its own cost and salt, so using it as the setting reproduces it
    // when the password matches.
    const std::string computed = bcrypt(password, hash);
    const bool ok = it != users_.end() && colon != std::string::npos && !computed.empty() && same(computed, hash);
    if (ok) {
        remember(authorization, hash);
    }
    return ok;
}

void BasicAuth::remember(const std::string &authorization, const std::string &hash) {
    const std::lock_guard lock(mutex_);
    // A full map is emptied at once; the headers dropped go through verify() again.
    if (verified_.size() >= kRememberedMax) {
        verified_.clear();
    }
    verified_[authorization] = hash;
}

std::vector<std::string> BasicAuth::remembered() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto &[authorization, hash] : verified_) {
        std::string line = hash;
        line.append("\t").append(authorization);
        out.push_back(std::move(line));
    }
    return out;
}

void BasicAuth::restore(const std::vector<std::string> &lines) {
    constexpr std::string_view kScheme = "Basic ";
    for (const std::string &line : lines) {
        // Neither the cost, salt nor digest of a bcrypt hash contains a tab, so the first one ends
        // the hash.
        const auto tab = line.find('\t');
        if (tab == std::string::npos) {
            continue;
        }
        const std::string hash = line.substr(0, tab);
        const std::string authorization = line.substr(tab + 1);
        std::string pair;
        if (authorization.compare(0, kScheme.size(), kScheme) != 0 ||
            !base64_decode(std::string_view{authorization}.substr(kScheme.size()), pair)) {
            continue;
        }
        const auto it = users_.find(pair.substr(0, pair.find(':')));
        if (it != users_.end() && same(it->second, hash)) {
            // remember() takes the mutex itself, and it is not recursive, so it must not be held
            // here.
            remember(authorization, hash);
        }
    }
}

}  // namespace bme680::http
