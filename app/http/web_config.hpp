// The web configuration file, in the Prometheus exporters' format (YAML):
//   tls_server_config: {cert_file, key_file, client_ca_file, client_auth_type, min_version, max_version}
//   basic_auth_users: {NAME: BCRYPT_HASH, ...}
// Paths are taken relative to the file's folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/front.hpp"

namespace bme680::http {

struct WebConfig {
    std::optional<TlsSettings> tls;
    std::map<std::string, std::string> users;  // name to bcrypt hash
    std::vector<std::string> warnings;         // taken, but worth a word at start
};

// Reads and checks the file: the error names the file, the key and why.
// Through the web module, so that libyaml is mapped only with a web
// configuration.
std::optional<std::string> read_web_config(const std::string &path, WebConfig &out);
// The same, in the module itself.
std::optional<std::string> parse_web_config(const std::string &path, WebConfig &out);

}  // namespace bme680::http
