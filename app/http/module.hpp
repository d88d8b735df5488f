#pragma once

#include <string>

namespace bme680::http {

// An entry of the TLS module (bme680-tls.so), loaded on first use and kept
// for the life of the process; null with `error` set when it cannot be had.
void *tls_module_entry(const char *name, std::string &error);

}  // namespace bme680::http
