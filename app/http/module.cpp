/*
 * Loads a shared library with dlopen when one of its entries is first needed, and wraps those
 * entries in typed functions that report failures as values. Each wrapper asks web_module_entry
 * for a symbol by name, casts it to the function type it expects and passes its arguments by
 * address. The library handle and the reason for a failed load live in statics under one mutex, so
 * later calls reuse whichever outcome came first.
 */
#include "http/module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "http/basic_auth.hpp"
#include "http/front.hpp"
#include "http/web_config.hpp"

namespace bme680::http {
namespace {

// Beside the executable (a build tree), else where the package installs it.
std::vector<std::string> module_candidates() {
    std::vector<std::string> out;
    char self[PATH_MAX] = {};
    // readlink writes no terminating zero, so the string below is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir{self, static_cast<std::size_t>(n)};
        // Keeps the slash: /opt/x/tool becomes /opt/x/.
        dir.erase(dir.rfind('/') + 1);
        out.push_back(dir + "bme680-web.so");
    }
#ifdef BME680_MODULE_DIR
    out.emplace_back(BME680_MODULE_DIR "/bme680-web.so");
#endif
    return out;
}

}  // namespace

station::Result<void *> web_module_entry(const char *name) {
    static std::mutex mutex;
    static void *module = nullptr;
    static std::string why;
    const std::lock_guard lock(mutex);
    // A failed load is final: a non-empty reason stops any second attempt, and later calls get the
    // same message.
    if (module == nullptr && why.empty()) {
        std::string tried;
        for (const std::string &path : module_candidates()) {
            // Only an unreadable path moves on to the next candidate; a readable one ends the
            // search even if it fails to load.
            if (::access(path.c_str(), R_OK) != 0) {
                tried += (tried.empty() ? "" : ", ") + path;
                continue;
            }
            // RTLD_NOW makes unresolved functions fail here rather than at a later call;
            // RTLD_LOCAL keeps the module's symbols from resolving references in libraries loaded
            // afterwards.
            module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (module == nullptr) {
                why = std::string{"cannot load the web module: "} + ::dlerror();
            }
            break;
        }
        if (module == nullptr && why.empty()) {
            why = "TLS and passwords need the module bme680-web.so, not found (looked for " + tried + ")";
        }
    }
    if (module == nullptr) {
        return station::Failure{station::kIoError, why};
    }
    // A missing symbol is not remembered as a load failure: the module stays usable for other
    // names.
    void *entry = ::dlsym(module, name);
    if (entry == nullptr) {
        return station::Failure{station::kIoError, std::string{"the web module has no entry "} + name};
    }
    return entry;
}

// The module's entries take pointers and leave their reason in a string,
// made a failure here at once.

station::Result<std::unique_ptr<Front>> make_tls_front(const Endpoint &where, Handler &handler, const Limits &limits,
                                                       const TlsSettings &tls) {
    using MakeTlsFront = Front *(*)(const Endpoint *, Handler *, const Limits *, const TlsSettings *, std::string *);
    const auto entry = web_module_entry("bme680_make_tls_front");
    if (!entry) {
        return entry.failure();
    }
    std::string error;
    // The entry hands over a raw pointer, owned from here on; null means failure, with the reason
    // in error.
    std::unique_ptr<Front> front(
        reinterpret_cast<MakeTlsFront>(entry.value())(&where, &handler, &limits, &tls, &error));
    if (!front) {
        return station::Failure{station::kIoError, error};
    }
    return front;
}

std::optional<station::Failure> check_tls(const TlsSettings &tls) {
    using Check = bool (*)(const TlsSettings *, std::string *);
    const auto entry = web_module_entry("bme680_check_tls");
    if (!entry) {
        return entry.failure();
    }
    if (std::string error; !reinterpret_cast<Check>(entry.value())(&tls, &error)) {
        return station::Failure{station::kIoError, error};
    }
    return std::nullopt;
}

station::Result<WebConfig> read_web_config(const std::string &path) {
    // The module's entry takes pointers and leaves its reason in a string.
    using Read = bool (*)(const std::string *, WebConfig *, std::string *);
    const auto entry = web_module_entry("bme680_read_web_config");
    if (!entry) {
        // Reported as a usage error naming the option, in place of the loader's kIoError.
        return station::Failure{station::kUsage, "--web-config: " + entry.failure().message};
    }
    WebConfig config;
    std::string error;
    if (!reinterpret_cast<Read>(entry.value())(&path, &config, &error)) {
        return station::Failure{station::kUsage, error};
    }
    return config;
}

station::Result<std::unique_ptr<Authenticator>> make_basic_auth(const std::map<std::string, std::string> &users) {
    using Make = Authenticator *(*)(const std::map<std::string, std::string> *);
    const auto entry = web_module_entry("bme680_make_basic_auth");
    if (!entry) {
        return entry.failure();
    }
    return std::unique_ptr<Authenticator>(reinterpret_cast<Make>(entry.value())(&users));
}

}  // namespace bme680::http
