#pragma once
// The upstream tokens of the gateway: the bearer token each upstream service
// hands the service for its configured user name and password, fetched from
// the upstream itself, kept per proxy in TOKENS and renewed every 60 seconds.
//
// Its own library below both the gateway (src/http/proxy.hpp, which puts the
// stored token into every forwarded request) and the event relay (src/sse,
// which fetches a fresh token before each connection), so neither links the
// other. Log target `quelvaron::http::proxy`; nothing here logs.
//
// The token request: POST to Proxy.url immediately followed by
// Proxy.auth_path ("/auth" when absent; no "/" added or removed), header
// "content-type: application/json", body {"password":…,"username":…} in that
// order. Accepted: status 200 with a JSON body whose top-level "token" is a
// string. Anything else fails. Redirects are not followed; https upstreams are
// verified (certificate chain and host name) against the system's CA store.
#include <chrono>
#include <map>
#include <string>

#include "lib/error/error.hpp"
#include "lib/rwlock/rwlock.hpp"
#include "lib/runtime/task.hpp"
#include "src/config/config.hpp"

namespace quelvaron::http::proxy {

// Proxy name -> the latest token fetched for it, exactly as the upstream sent
// it. Entries are created or replaced by every successful fetch and never
// removed. The lock is held for one lookup or one insertion only.
using TokenMap = std::map<std::string, std::string, std::less<>>;
extern lib::rwlock::RwLock<TokenMap> TOKENS;

// The one error of a failed fetch, whatever its cause.
inline constexpr std::string_view kTokenError = "failed to request jwt";

// Time limits of one fetch: the connection (lookup, TCP, TLS) and then every
// wait for the upstream (writing the request, its answer's head, each read of
// its body) end after this long without progress, so that a hung upstream
// cannot hold the refresher or a relay for ever.
inline constexpr std::chrono::seconds kFetchTimeout{30};

// The largest token answer read; a longer one fails the fetch.
inline constexpr std::size_t kMaxTokenAnswer = 1 << 20;

// Whether an "authorization" value made from a token can be sent: tabs,
// spaces, visible ASCII and bytes from 0x80 up, no other control byte.
bool sendable_authorization(std::string_view value) noexcept;

// The URL of the token request: url followed by auth_path, or by "/auth".
std::string token_url(const config::Proxy& proxy);
// The body of the token request: {"password":…,"username":…}.
std::string token_body(const std::string& username, const std::string& password);

// Fetches a token for the proxy `name` and stores it in TOKENS before
// returning it. Fails with kTokenError without any request when the user name
// or the password is absent, and on every failure of the exchange; TOKENS is
// then left as it was. Each call opens its own connection.
lib::runtime::Task<lib::Result<std::string>> get_token(std::string name, config::Proxy proxy);

// The refresher: forever, one pass over config::CONFIG's proxies in the map's
// order, one fetch after the other (failures dropped silently: a previous
// token stays), then 60 seconds of sleep. Spawned once by the gateway set-up.
lib::runtime::Task<void> refresh_tokens();
// The same with another pause between passes (tests).
lib::runtime::Task<void> refresh_tokens(std::chrono::steady_clock::duration pause);

}  // namespace quelvaron::http::proxy
