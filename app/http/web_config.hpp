// The web configuration file, in the Prometheus exporters' format (YAML):
//   tls_server_config: {cert_file, key_file, client_ca_file, client_auth_type, min_version, max_version}
//   basic_auth_users: {NAME: BCRYPT_HASH, ...}
// Paths are taken relative to the file's folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bme680/station/failure.hpp"
#include "http/front.hpp"

namespace bme680::http {

struct WebConfig {
    std::optional<TlsSettings> tls;
    std::map<std::string, std::string> users;  // name to bcrypt hash
    std::vector<std::string> warnings;         // taken, but worth a word at start
};

// Reads and checks the file: the failure (kUsage) names the file, the key
// and why. Through the web module, so that libyaml is mapped only with a web
// configuration.
station::Result<WebConfig> read_web_config(const std::string &path);
// The same, in the module itself.
station::Result<WebConfig> parse_web_config(const std::string &path);

}  // namespace bme680::http
