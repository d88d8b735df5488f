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

template <class F>
bool bind(void *module, const char *name, F &out, std::string &error) {
    return bind_symbol(module, "libmosquitto", name, out, error);
}

}  // namespace

bool load_mosquitto(std::string &error) {
    static std::mutex mutex;
    static bool loaded = false;
    const std::lock_guard lock(mutex);
    if (loaded) {
        return true;
    }
    void *module = ::dlopen("libmosquitto.so.1", RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        error = std::string{"cannot load libmosquitto (Debian's libmosquitto1): "} + ::dlerror();
        return false;
    }
    Mosquitto &m = library();
    loaded = bind(module, "mosquitto_lib_init", m.lib_init, error) &&
             bind(module, "mosquitto_lib_cleanup", m.lib_cleanup, error) &&
             bind(module, "mosquitto_new", m.create, error) && bind(module, "mosquitto_destroy", m.destroy, error) &&
             bind(module, "mosquitto_username_pw_set", m.username_pw_set, error) &&
             bind(module, "mosquitto_tls_set", m.tls_set, error) &&
             bind(module, "mosquitto_will_set", m.will_set, error) &&
             bind(module, "mosquitto_reconnect_delay_set", m.reconnect_delay_set, error) &&
             bind(module, "mosquitto_connect_callback_set", m.connect_callback_set, error) &&
             bind(module, "mosquitto_disconnect_callback_set", m.disconnect_callback_set, error) &&
             bind(module, "mosquitto_publish_callback_set", m.publish_callback_set, error) &&
             bind(module, "mosquitto_message_callback_set", m.message_callback_set, error) &&
             bind(module, "mosquitto_loop_start", m.loop_start, error) &&
             bind(module, "mosquitto_loop_stop", m.loop_stop, error) &&
             bind(module, "mosquitto_connect_async", m.connect_async, error) &&
             bind(module, "mosquitto_reconnect_async", m.reconnect_async, error) &&
             bind(module, "mosquitto_loop", m.loop, error) &&
             bind(module, "mosquitto_threaded_set", m.threaded_set, error) &&
             bind(module, "mosquitto_disconnect", m.disconnect, error) &&
             bind(module, "mosquitto_publish", m.publish, error) &&
             bind(module, "mosquitto_subscribe", m.subscribe, error) &&
             bind(module, "mosquitto_strerror", m.strerror, error) &&
             bind(module, "mosquitto_connack_string", m.connack_string, error);
    return loaded;
}

const Mosquitto &libmosquitto() {
    return library();
}

}  // namespace bme680::outlets
