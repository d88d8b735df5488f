#pragma once

#include <string>

namespace bme680::http {

// An entry of the web module (bme680-web.so: TLS, the web configuration's
// YAML, bcrypt), loaded on first use and kept for the life of the process;
// null with `error` set when it cannot be had.
void *web_module_entry(const char *name, std::string &error);

}  // namespace bme680::http
