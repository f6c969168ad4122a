#pragma once
// The HTTP start-up: assembles the application router (the service's routes,
// then the web root, which takes every GET that no other route takes), puts
// the CORS layer over all of it, publishes it in ROUTER, binds the plain
// listener and serves; with Env.use_https, HTTPS is served beside it. Log
// target `quelvaron::http`.
//
// A family of routes that needs set-up (keys, tables, clients) gets a set-up
// step that takes the router under construction and gives it back with its
// routes added, or the error that stops the start-up:
//
//   lib::http::Task<lib::Result<lib::http::Router>> init(lib::http::Router router);
#include <string>

#include "lib/error/error.hpp"
#include "lib/http/message.hpp"
#include "lib/http/server.hpp"
#include "lib/http_router/cors.hpp"
#include "lib/http_router/router.hpp"
#include "lib/once_cell/once_cell.hpp"

namespace quelvaron::http {

// The finished router, CORS layer included; set once by start() before the
// first listener is bound. A Handler is a cheap copy sharing the one router.
extern lib::OnceCell<lib::http::Handler> ROUTER;

// Any origin, method and header; "vary" names origin,
// access-control-request-method and access-control-request-headers.
lib::http::CorsPolicy cors_layer();

// The finished router with the CORS layer over it, or the first set-up
// step's error.
lib::http::Task<lib::Result<lib::http::Handler>> build_router();

// The whole HTTP start-up. Returns only with an error (a set-up step, the
// ROUTER cell, a bind, the TLS files), or if a server ever ends.
lib::http::Task<lib::Result<void>> start();

// Serves plain HTTP on an already bound listener: logs "HTTP Server listening
// on <addr>", then serves. Used as the background task of HTTPS mode.
lib::http::Task<void> serve_http(lib::http::Listener listener, lib::http::Handler router, std::string addr);

// HTTPS mode: starts serve_http in the background with the plain listener,
// loads the certificate and key, logs "HTTPS Server listening on <addr>",
// binds the HTTPS address and serves TLS on the calling task.
lib::http::Task<lib::Result<void>> serve_https(lib::http::Listener plain, lib::http::Handler router,
                                               std::string plain_addr);

}  // namespace quelvaron::http
