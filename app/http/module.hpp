#pragma once

#include <string>

#include "bme680/station/failure.hpp"

namespace bme680::http {

// An entry of the web module (bme680-web.so: TLS, the web configuration's
// YAML, bcrypt), loaded on first use and kept for the life of the process;
// a failure (kIoError) saying why when it cannot be had.
station::Result<void *> web_module_entry(const char *name);

}  // namespace bme680::http
