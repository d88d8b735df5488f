/*
 * Locates the TLS module, loads it with dlopen and calls its entry to get a front, so the program
 * itself needs no link to that code. The candidates are tried in order, and the first readable one
 * settles the outcome. A null result comes with its reason in `error`.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "front.hpp"

namespace bme680::http {
namespace {

using MakeTlsFront = Front *(*)(const Endpoint *, Handler *, const Limits *, const TlsSettings *, std::string *);

// Beside the executable (a build tree), else where the package installs it.
std::vector<std::string> module_candidates() {
    std::vector<std::string> out;
    char self[PATH_MAX] = {};
    // readlink adds no terminator, so the path's length is taken from n.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir{self, static_cast<std::size_t>(n)};
        // Keeps the slash: /opt/app/bin/svc becomes /opt/app/bin/.
        dir.erase(dir.rfind('/') + 1);
        out.push_back(dir + "bme680-tls.so");
    }
#ifdef BME680_MODULE_DIR
    out.emplace_back(BME680_MODULE_DIR "/bme680-tls.so");
#endif
    return out;
}

}  // namespace

std::unique_ptr<Front> make_tls_front(const Endpoint &where, Handler &handler, const Limits &limits,
                                      const TlsSettings &tls, std::string &error) {
    std::string tried;
    for (const std::string &path : module_candidates()) {
        // A candidate that cannot be read is noted for the final message and passed over; one that
        // can be read but fails below ends the search.
        if (::access(path.c_str(), R_OK) != 0) {
            tried += (tried.empty() ? "" : ", ") + path;
            continue;
        }
        // Kept loaded for the life of the process: the front's code is in it.
        void *module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            error = std::string{"cannot load the TLS module: "} + ::dlerror();
            return nullptr;
        }
        auto make = reinterpret_cast<MakeTlsFront>(::dlsym(module, "bme680_make_tls_front"));
        if (make == nullptr) {
            error = "the TLS module " + path + " has no entry bme680_make_tls_front";
            return nullptr;
        }
        // The entry hands over a raw pointer that this unique_ptr now owns; on failure it is null
        // and the entry has filled `error`.
        return std::unique_ptr<Front>(make(&where, &handler, &limits, &tls, &error));
    }
    error = "TLS needs the module bme680-tls.so, not found (looked for " + tried + ")";
    return nullptr;
}

}  // namespace bme680::http
