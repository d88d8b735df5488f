/*
 * Loads libmosquitto at run time and fills one table of function pointers for callers to use.
 * load_mosquitto() opens the library, and a Binder looks up the entries by name until one is
 * missing. The table is ready for use through libmosquitto() only once that has succeeded.
 */
#include "outlets/mosquitto_library.hpp"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "outlets/library_symbol.hpp"

namespace bme680::outlets {
namespace {

Mosquitto &library() {
    static Mosquitto lib;
    return lib;
}

// Each entry the outlet calls; the first that is missing is named.
class Binder {
public:
    explicit Binder(void *module) : module_(module) {}
    template <class F>
    Binder &operator()(const char *name, F &out) {
        // Once a name is missing, later calls do nothing, so missing() keeps the first gap and one
        // check after the whole list is enough.
        if (missing_ != nullptr) {
            return *this;
        }
        if (std::string unused; !bind_symbol(module_, "libmosquitto", name, out, unused)) {
            missing_ = name;
        }
        return *this;
    }
    [[nodiscard]] const char *missing() const { return missing_; }

private:
    void *module_;
    const char *missing_ = nullptr;
};

}  // namespace

std::optional<station::Failure> load_mosquitto() {
    static std::mutex mutex;
    static bool loaded = false;
    const std::lock_guard lock(mutex);
    if (loaded) {
        return std::nullopt;
    }
    // RTLD_NOW makes unresolved functions fail here and not at a first call later; RTLD_LOCAL
    // keeps the library's symbols out of the lookups of libraries loaded afterwards.
    void *module = ::dlopen("libmosquitto.so.1", RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        return station::Failure{station::kIoError,
                                std::string{"cannot load libmosquitto (Debian's libmosquitto1): "} + ::dlerror()};
    }
    Mosquitto &m = library();
    Binder bind(module);
    bind("mosquitto_lib_init", m.lib_init);
    bind("mosquitto_lib_cleanup", m.lib_cleanup);
    bind("mosquitto_new", m.create);
    bind("mosquitto_destroy", m.destroy);
    bind("mosquitto_username_pw_set", m.username_pw_set);
    bind("mosquitto_tls_set", m.tls_set);
    bind("mosquitto_will_set", m.will_set);
    bind("mosquitto_reconnect_delay_set", m.reconnect_delay_set);
    bind("mosquitto_connect_callback_set", m.connect_callback_set);
    bind("mosquitto_disconnect_callback_set", m.disconnect_callback_set);
    bind("mosquitto_publish_callback_set", m.publish_callback_set);
    bind("mosquitto_message_callback_set", m.message_callback_set);
    bind("mosquitto_loop_start", m.loop_start);
    bind("mosquitto_loop_stop", m.loop_stop);
    bind("mosquitto_connect_async", m.connect_async);
    bind("mosquitto_reconnect_async", m.reconnect_async);
    bind("mosquitto_loop", m.loop);
    bind("mosquitto_threaded_set", m.threaded_set);
    bind("mosquitto_disconnect", m.disconnect);
    bind("mosquitto_publish", m.publish);
    bind("mosquitto_subscribe", m.subscribe);
    bind("mosquitto_strerror", m.strerror);
    bind("mosquitto_connack_string", m.connack_string);
    if (bind.missing() != nullptr) {
        return station::Failure{station::kIoError, std::string{"libmosquitto has no "} + bind.missing()};
    }
    // Set only after the whole list is bound, so the next call after a failure tries again. The
    // module stays open, since the pointers lead into it.
    loaded = true;
    return std::nullopt;
}

// Checks nothing and takes no lock: before a successful load the table can hold null pointers.
const Mosquitto &libmosquitto() {
    return library();
}

}  // namespace bme680::outlets
