// libmosquitto, loaded when MQTT is configured: the service maps it, and the
// OpenSSL it brings, only then.
#pragma once

#include <mosquitto.h>

#include <optional>
#include <string>

#include "bme680/station/failure.hpp"

namespace bme680::outlets {

struct Mosquitto {
    decltype(&::mosquitto_lib_init) lib_init = nullptr;
    decltype(&::mosquitto_lib_cleanup) lib_cleanup = nullptr;
    decltype(&::mosquitto_new) create = nullptr;
    decltype(&::mosquitto_destroy) destroy = nullptr;
    decltype(&::mosquitto_username_pw_set) username_pw_set = nullptr;
    decltype(&::mosquitto_tls_set) tls_set = nullptr;
    decltype(&::mosquitto_will_set) will_set = nullptr;
    decltype(&::mosquitto_reconnect_delay_set) reconnect_delay_set = nullptr;
    decltype(&::mosquitto_connect_callback_set) connect_callback_set = nullptr;
    decltype(&::mosquitto_disconnect_callback_set) disconnect_callback_set = nullptr;
    decltype(&::mosquitto_publish_callback_set) publish_callback_set = nullptr;
    decltype(&::mosquitto_message_callback_set) message_callback_set = nullptr;
    decltype(&::mosquitto_loop_start) loop_start = nullptr;
    decltype(&::mosquitto_loop_stop) loop_stop = nullptr;
    decltype(&::mosquitto_connect_async) connect_async = nullptr;
    decltype(&::mosquitto_reconnect_async) reconnect_async = nullptr;
    decltype(&::mosquitto_loop) loop = nullptr;
    decltype(&::mosquitto_threaded_set) threaded_set = nullptr;
    decltype(&::mosquitto_disconnect) disconnect = nullptr;
    decltype(&::mosquitto_publish) publish = nullptr;
    decltype(&::mosquitto_subscribe) subscribe = nullptr;
    decltype(&::mosquitto_strerror) strerror = nullptr;
    decltype(&::mosquitto_connack_string) connack_string = nullptr;
};

// Loads the library once, or fails (kIoError) saying why it cannot.
std::optional<station::Failure> load_mosquitto();
// The loaded library: only after load_mosquitto() succeeded.
const Mosquitto &libmosquitto();

}  // namespace bme680::outlets
