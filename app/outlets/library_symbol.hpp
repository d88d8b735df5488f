// A function of a library the service loads only when it is configured
// (dlopen), bound to a typed pointer.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <string>

namespace bme680::outlets {

// False with `error` naming the library and the function when it lacks it.
template <class F>
bool bind_symbol(void *module, const char *library, const char *name, F &out, std::string &error) {
    void *symbol = ::dlsym(module, name);
    if (symbol == nullptr) {
        error = std::string{library} + " has no " + name;
        return false;
    }
    static_assert(sizeof out == sizeof symbol);
    std::memcpy(&out, &symbol, sizeof out);
    return true;
}

}  // namespace bme680::outlets
