#include "module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "front.hpp"

namespace bme680::http {
namespace {

// Beside the executable (a build tree), else where the package installs it.
std::vector<std::string> module_candidates() {
    std::vector<std::string> out;
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir{self, static_cast<std::size_t>(n)};
        dir.erase(dir.rfind('/') + 1);
        out.push_back(dir + "bme680-tls.so");
    }
#ifdef BME680_MODULE_DIR
    out.emplace_back(BME680_MODULE_DIR "/bme680-tls.so");
#endif
    return out;
}

}  // namespace

void *tls_module_entry(const char *name, std::string &error) {
    static std::mutex mutex;
    static void *module = nullptr;
    static std::string why;
    const std::lock_guard lock(mutex);
    if (module == nullptr && why.empty()) {
        std::string tried;
        for (const std::string &path : module_candidates()) {
            if (::access(path.c_str(), R_OK) != 0) {
                tried += (tried.empty() ? "" : ", ") + path;
                continue;
            }
            module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (module == nullptr) {
                why = std::string{"cannot load the TLS module: "} + ::dlerror();
            }
            break;
        }
        if (module == nullptr && why.empty()) {
            why = "TLS needs the module bme680-tls.so, not found (looked for " + tried + ")";
        }
    }
    if (module == nullptr) {
        error = why;
        return nullptr;
    }
    void *entry = ::dlsym(module, name);
    if (entry == nullptr) {
        error = std::string{"the TLS module has no entry "} + name;
    }
    return entry;
}

std::unique_ptr<Front> make_tls_front(const Endpoint &where, Handler &handler, const Limits &limits,
                                      const TlsSettings &tls, std::string &error) {
    using MakeTlsFront = Front *(*)(const Endpoint *, Handler *, const Limits *, const TlsSettings *, std::string *);
    void *entry = tls_module_entry("bme680_make_tls_front", error);
    if (entry == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<Front>(reinterpret_cast<MakeTlsFront>(entry)(&where, &handler, &limits, &tls, &error));
}

}  // namespace bme680::http
