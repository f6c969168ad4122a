#pragma once
// The gateway: every upstream service of Config.proxies is reachable under
// /proxies/NAME/. A request is checked against the proxy's access rules,
// rewritten to the upstream's URL, given the upstream's own bearer token
// (src/http/proxy/tokens.hpp) in place of the caller's "authorization", and
// sent on over HTTP/1.1; the upstream's status, headers and body come back as
// they arrive. Log target `quelvaron::http::proxy`.
//
// Access rules (AccessControl: path glob, methods, permission) are checked in
// configuration order. A rule applies when its glob (lib/glob) matches the
// forwarded path, or the canonical form of it (canonical_path: so that
// "/%61dmin" or "/x/../admin" cannot slip past a rule written for "/admin"),
// and one of its ","-separated methods equals the request's method exactly.
// Every rule that applies must pass: "noauth" asks for nothing, "public" for
// any valid token, any other text for a valid token whose permissions hold it
// ("root" has no standing here). No rule applies: the request passes.
//
// Hop-by-hop and framing fields (Connection and every field it names,
// Keep-Alive, Proxy-Connection, TE, Trailer, Transfer-Encoding, Upgrade,
// Proxy-Authorization, Content-Length) cross the gateway in neither
// direction: each leg is framed by its own side.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/glob/glob.hpp"
#include "lib/http/message.hpp"
#include "lib/http_client/client.hpp"
#include "lib/http_router/router.hpp"
#include "lib/once_cell/once_cell.hpp"
#include "src/config/config.hpp"
#include "src/http/proxy/tokens.hpp"

namespace quelvaron::http::proxy {

// One access rule, compiled.
struct Rule {
    config::AccessControl source;      // as configured (the TRACE line shows it)
    lib::glob::Glob glob;
    std::vector<std::string> methods;  // `source.methods` split at ","

    bool applies(std::string_view path, std::string_view canonical, std::string_view method) const noexcept;
};

// A proxy as the handler sees it.
struct Upstream {
    std::string name;
    config::Proxy proxy;
    std::string prefix;       // "/proxies/" + name + "/"
    std::vector<Rule> rules;  // in configuration order
    bool plain_http = false;  // the url's scheme is http: the forwarding client can reach it
    bool sendable_url = false;  // every byte of the url can stand in a request as it is
};

// Every proxy of the configuration, in the map's order; set by init.
extern lib::OnceCell<std::vector<Upstream>> UPSTREAMS;

// The forwarding client: HTTP/1.1, keep-alive connections pooled per event
// loop and upstream (idle for 90 s at most, no limit on their number).
extern const lib::http_client::Client CLIENT;

// The upstreams of `config`, their rules compiled. A glob that does not
// compile is an error naming the proxy and the pattern: a rule that could
// never apply would leave its path open.
lib::Result<std::vector<Upstream>> compile(const config::Config& config);

// The first upstream (in order) whose prefix begins `path` byte for byte.
const Upstream* find_proxy(const std::vector<Upstream>& upstreams, std::string_view path);

// `path` percent-decoded once, with "." and ".." segments resolved and
// repeated "/" collapsed; it keeps a trailing "/" (also one that a final "."
// or ".." leaves).
std::string canonical_path(std::string_view path);

enum class Access : std::uint16_t { Pass = 0, Unauthorized = 401, Forbidden = 403 };

// Runs the rules of `upstream` for the forwarded path (TRACE line per rule
// looked at: pattern, methods, permission and path, separated by blanks); the
// first refusal ends the check.
Access check_access(const Upstream& upstream, std::string_view path, std::string_view method,
                    const lib::http::Headers& headers);

// Proxy.url + "/" + the request target (path and query) less the prefix.
std::string upstream_url(std::string_view url, std::string_view prefix, std::string_view target);

// Whether a request target, or an upstream's url, can be put into the
// upstream URL as it is (every byte visible ASCII).
bool sendable_target(std::string_view target) noexcept;

// Whether a header field crosses the gateway (in either direction):
// not hop-by-hop, not framing, not named by a Connection field of `from`.
bool crosses(std::string_view name, const lib::http::Headers& from);

// `headers` less the fields that do not cross; for a request (`request`)
// also less its "authorization" and "host" (the upstream gets its own).
lib::http::Headers crossing(lib::http::Headers headers, bool request);

// Every method on /proxies/*path (its route streams request bodies). A body
// of declared length is forwarded as it arrives, so memory stays bounded
// whatever its size; one of unknown length is read whole first (at most
// kMaxDecodedBody, 413 past it) and sent with its length. A body that cannot
// be read is answered with the status the body reader gives (400, 408, ...)
// and an empty body.
lib::http::Task<lib::http::Response> handler(lib::http::Request req);

// The set-up step of the HTTP start: compiles the rules, waits for each
// upstream host in order (port 80 unless the URL says otherwise; INFO "Proxy
// NAME is ready"), starts the token refresher and adds /proxies/*path. An
// unusable URL ("Invalid host", the URL parser's text) or glob ends it with
// that error.
lib::http::Task<lib::Result<lib::http::Router>> init(lib::http::Router router);

}  // namespace quelvaron::http::proxy
