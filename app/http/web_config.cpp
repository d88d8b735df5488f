/*
 * Turns the YAML text into a WebConfig: the file is read whole, libyaml builds a node tree from
 * it, and each_pair walks the mappings while callbacks check and store the values. A fault travels
 * up as a filled Wrong, an empty one meaning go on, so the first fault stops the walk.
 * parse_web_config then puts the file's path before the message. The certificate, key and CA files
 * are only tested for access here; their contents are not looked at.
 */
#include "http/web_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <tuple>
#include <utility>

#include "http/basic_auth.hpp"

namespace bme680::http {
namespace {

// Every fault of the file is the user's to mend: a usage failure.
using Wrong = std::optional<station::Failure>;

// Both Wrong and station::Result can be made from a Failure, so the functions below return this
// directly whichever of the two they give.
station::Failure usage(std::string message) {
    return station::Failure{station::kUsage, std::move(message)};
}

// A loaded YAML document, freed on every way out.
class Document {
public:
    Document() = default;
    ~Document() {
        // libyaml leaves nothing to free after a failed load, so only a successful one is deleted.
        if (loaded_) {
            yaml_document_delete(&doc_);
        }
    }
    // The document holds raw pointers; a copy would free the same nodes twice.
    Document(const Document &) = delete;
    Document &operator=(const Document &) = delete;

    // Fills doc_ and gives no fault on success. Call it once per object, since a second load would
    // overwrite doc_ without freeing the first tree.
    Wrong load(const std::string &text) {
        yaml_parser_t parser;
        if (yaml_parser_initialize(&parser) == 0) {
            return usage("the YAML parser cannot start");
        }
        // The parser keeps a pointer to the text and does not copy it, so `text` must live until
        // the parser is deleted below.
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text.data()), text.size());
        const bool ok = yaml_parser_load(&parser, &doc_) != 0;
        Wrong wrong;
        if (!ok) {
            wrong = usage("not YAML at line " + std::to_string(parser.problem_mark.line + 1) + ": " +
                          (parser.problem != nullptr ? parser.problem : "malformed"));
        }
        loaded_ = ok;
        yaml_parser_delete(&parser);
        return wrong;
    }
    // Null when the text holds no document, as with an empty file or one of comments alone.
    yaml_node_t *root() { return yaml_document_get_root_node(&doc_); }
    // Mapping pairs refer to their nodes by index, counted from 1; an index out of range gives
    // null.
    yaml_node_t *node(int index) { return yaml_document_get_node(&doc_, index); }

private:
    yaml_document_t doc_{};
    bool loaded_ = false;
};

// The node must already be known to be a scalar, because `data` is a union. The length is used
// rather than a terminator, so a zero byte inside the value is kept.
std::string scalar(const yaml_node_t *n) {
    return {reinterpret_cast<const char *>(n->data.scalar.value), n->data.scalar.length};
}

// Calls each(key, value node) for a mapping of scalar keys.
Wrong each_pair(Document &doc, yaml_node_t *map, const std::string &where,
                const std::function<Wrong(const std::string &, yaml_node_t *)> &each) {
    if (map->type != YAML_MAPPING_NODE) {
        return usage(where + " is not a mapping");
    }
    // `top` is one past the last pair, so an empty mapping calls nothing. Repeated keys are not
    // refused here: `each` runs for both, in file order, and what the second does to the first is
    // up to the callback.
    for (yaml_node_pair_t *p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top; ++p) {
        yaml_node_t *key = doc.node(p->key);
        yaml_node_t *value = doc.node(p->value);
        if (key == nullptr || value == nullptr || key->type != YAML_SCALAR_NODE) {
            return usage(where + " has a key that is not a plain name");
        }
        if (auto wrong = each(scalar(key), value)) {
            return wrong;
        }
    }
    return std::nullopt;
}

// Takes the value as text whatever it looks like, so 12 and "12" are the same. A key with nothing
// after it gives an empty string; `out` is left alone on a fault.
Wrong text_value(yaml_node_t *value, const std::string &where, std::string &out) {
    if (value->type != YAML_SCALAR_NODE) {
        return usage(where + " is not a single value");
    }
    out = scalar(value);
    return std::nullopt;
}

// With the configuration at /etc/app/web.yml, tls/key.pem becomes /etc/app/tls/key.pem. Absolute
// paths stay, and so does an empty one, which keeps an unset client_ca_file recognisable as unset.
// A configuration named without a folder leaves the path relative to the working directory.
std::string beside(const std::string &config, const std::string &path) {
    if (path.empty() || path.front() == '/') {
        return path;
    }
    const auto slash = config.rfind('/');
    return slash == std::string::npos ? path : config.substr(0, slash + 1) + path;
}

// Opens the file for real rather than asking access(), which judges by the real user and not the
// effective one. The descriptor is closed at once; only the answer matters.
Wrong readable(const std::string &key, const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return usage(key + ": cannot read " + path + ": " + std::strerror(errno));
    }
    ::close(fd);
    return std::nullopt;
}

// Collects all the keys as text first and judges them afterwards, because YAML keys come in any
// order and some checks need two of them. `tls` may be partly filled when a fault is returned, so
// the caller must then drop it.
Wrong read_tls(Document &doc, yaml_node_t *node, const std::string &config, TlsSettings &tls) {
    std::string client_auth{kClientAuthNames[0]};
    std::string min_version = "TLS12";
    std::string max_version = "TLS13";
    // Serves both as the list of accepted keys and as the place each value goes; a new setting
    // needs an entry here and in the message below.
    const std::map<std::string, std::string *> fields = {
        {"cert_file", &tls.cert_file},      {"key_file", &tls.key_file},   {"client_ca_file", &tls.client_ca_file},
        {"client_auth_type", &client_auth}, {"min_version", &min_version}, {"max_version", &max_version},
    };
    if (auto wrong =
            each_pair(doc, node, "tls_server_config", [&](const std::string &key, yaml_node_t *value) -> Wrong {
                const auto it = fields.find(key);
                if (it == fields.end()) {
                    return usage("tls_server_config: '" + key +
                                 "' is not supported (cert_file, key_file, client_ca_file, "
                                 "client_auth_type, min_version, max_version)");
                }
                return text_value(value, "tls_server_config." + key, *it->second);
            })) {
        return wrong;
    }
    // Has to come before the paths are resolved; a key given without a value counts as missing
    // too.
    if (tls.cert_file.empty() || tls.key_file.empty()) {
        return usage(std::string{"tls_server_config needs both cert_file and key_file"});
    }
    tls.cert_file = beside(config, tls.cert_file);
    tls.key_file = beside(config, tls.key_file);
    tls.client_ca_file = beside(config, tls.client_ca_file);
    for (const auto &[key, path] : {std::pair{"cert_file", tls.cert_file}, std::pair{"key_file", tls.key_file}}) {
        if (auto wrong = readable(std::string{"tls_server_config."} + key, path)) {
            return wrong;
        }
    }
    struct stat st {};
    // Only the read bit for others is refused: 0644 fails, while 0640 passes so that a service
    // group can share the key.
    if (::stat(tls.key_file.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
        char mode[8];
        // The mask drops the file type, so a raw mode of 0100644 is shown as 0644.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return usage("tls_server_config.key_file: " + tls.key_file + " is readable by others (mode " + mode +
                     "); chmod o-r it");
    }
    const auto *named = std::find(kClientAuthNames.begin(), kClientAuthNames.end(), client_auth);
    if (named == kClientAuthNames.end()) {
        std::string names;
        for (const std::string_view n : kClientAuthNames) {
            names += (names.empty() ? "" : ", ") + std::string{n};
        }
        return usage("tls_server_config.client_auth_type: '" + client_auth + "' is not one of " + names);
    }
    // The position of the name becomes the enum value, so kClientAuthNames and ClientAuth must
    // keep the same order.
    tls.client_auth = static_cast<ClientAuth>(named - kClientAuthNames.begin());
    const bool verifies = tls.client_auth == ClientAuth::VerifyClientCertIfGiven ||
                          tls.client_auth == ClientAuth::RequireAndVerifyClientCert;
    // These two modes check a client's certificate against an authority, which has to be named.
    if (verifies && tls.client_ca_file.empty()) {
        return usage("tls_server_config.client_auth_type " + client_auth + " needs client_ca_file");
    }
    // Tested for the other modes as well, since the TLS context loads this file whenever it is
    // set.
    if (!tls.client_ca_file.empty()) {
        if (auto wrong = readable("tls_server_config.client_ca_file", tls.client_ca_file)) {
            return wrong;
        }
    }
    // The numbers rise with the protocol version, which lets the range check below compare them;
    // protocol_version in the web module maps the same numbers to OpenSSL's.
    static constexpr std::pair<std::string_view, int> kVersions[] = {
        {"TLS10", 10}, {"TLS11", 11}, {"TLS12", 12}, {"TLS13", 13}};
    for (const auto &[key, text, out] : {std::tuple{"min_version", &min_version, &tls.min_version},
                                         std::tuple{"max_version", &max_version, &tls.max_version}}) {
        const auto *v = std::find_if(std::begin(kVersions), std::end(kVersions),
                                     [&text = *text](const auto &version) { return version.first == text; });
        if (v == std::end(kVersions)) {
            return usage(std::string{"tls_server_config."} + key + ": '" + *text +
                         "' is not TLS10, TLS11, TLS12 or TLS13");
        }
        *out = v->second;
    }
    // The defaults take part: max_version TLS11 alone is refused, because min_version is still
    // TLS12 and 12 > 11. Equal values are fine and pin one version.
    if (tls.min_version > tls.max_version) {
        return usage("tls_server_config: min_version " + min_version + " is above max_version " + max_version);
    }
    return std::nullopt;
}

}  // namespace

station::Result<WebConfig> parse_web_config(const std::string &path) {
    WebConfig out;
    std::ifstream in(path);
    if (!in) {
        return usage("--web-config: cannot read " + path + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Faults found after opening pass through here, so the helpers need not know the path given on
    // the command line.
    const auto fail = [&path](const station::Failure &why) {
        return usage("--web-config " + path + ": " + why.message);
    };
    Document doc;
    if (auto wrong = doc.load(text.str())) {
        return fail(*wrong);
    }
    yaml_node_t *root = doc.root();
    if (root == nullptr) {
        return out;  // an empty file: no TLS, no users
    }
    auto wrong = each_pair(doc, root, "the file", [&](const std::string &key, yaml_node_t *value) -> Wrong {
        if (key == "tls_server_config") {
            // Filled apart and stored only once read_tls accepts it, so out.tls is never set from
            // a half-checked section.
            TlsSettings tls;
            if (auto w = read_tls(doc, value, path, tls)) {
                return w;
            }
            out.tls = tls;
            return std::nullopt;
        }
        if (key == "basic_auth_users") {
            return each_pair(doc, value, "basic_auth_users", [&](const std::string &user, yaml_node_t *hash) -> Wrong {
                std::string h;
                if (auto w = text_value(hash, "basic_auth_users." + user, h)) {
                    return w;
                }
                // Basic authentication sends name:password and splits at the first colon, so a
                // name holding one could never be matched.
                if (user.empty() || user.find(':') != std::string::npos) {
                    return usage("basic_auth_users: '" + user + "' cannot be a user name (empty, or holds ':')");
                }
                if (!is_bcrypt_hash(h)) {
                    return usage("basic_auth_users." + user +
                                 " is not a bcrypt hash ($2b$... of 60 characters, as "
                                 "htpasswd -nB gives)");
                }
                // In $2b$10$... the two digits at offset 4 are the cost, here 10. The hash check
                // must come first, as stoi throws on text without a number.
                const int cost = std::stoi(h.substr(4, 2));
                if (cost < kBcryptCostMin || cost > kBcryptCostMax) {
                    return usage(
                        "basic_auth_users." + user + ": bcrypt cost " + std::to_string(cost) + " is outside " +
                        std::to_string(kBcryptCostMin) + " to " + std::to_string(kBcryptCostMax) +
                        " (no login could ever succeed, or one would take for ever); htpasswd -nBC 10 makes one");
                }
                // Still accepted, only noted. Each step of cost doubles the work: 14 takes 16384
                // rounds, four times the 4096 of cost 12.
                if (cost >= kBcryptCostWarn) {
                    out.warnings.push_back("--web-config " + path + ": basic_auth_users." + user + " has bcrypt cost " +
                                           std::to_string(cost) + ": each new login costs 2^" + std::to_string(cost) +
                                           " rounds of CPU (cost 10 to 12 is usual)");
                }
                // A name given twice keeps its last hash.
                out.users[user] = h;
                return Wrong{};
            });
        }
        return usage("'" + key + "' is not supported (tls_server_config, basic_auth_users)");
    });
    // Whatever `out` had gathered before the fault is discarded with it; a caller gets a complete
    // configuration or none.
    if (wrong) {
        return fail(*wrong);
    }
    return out;
}

}  // namespace bme680::http
