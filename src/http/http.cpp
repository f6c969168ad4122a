#include "src/http/http.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "lib/log/log.hpp"
#include "lib/runtime/runtime.hpp"
#include "src/config/env.hpp"
#include "src/http/auth.hpp"
#include "src/http/batch.hpp"
#include "src/http/curd.hpp"
#include "src/http/encrypt_passwords.hpp"
#include "src/http/object_id.hpp"
#include "src/http/proxy.hpp"
#include "src/http/s3.hpp"
#include "src/http/values.hpp"
#include "src/http/www.hpp"
#include "src/sse/sse.hpp"

namespace quelvaron::http {

lib::OnceCell<lib::http::Handler> ROUTER;

namespace {
constexpr const char* kTarget = "quelvaron::http";

// Connections run on event loops of their own, one per core. Each route
// takes its request body as it says (the router applies its BodyPolicy); the
// other settings are the server's production defaults (lib/http/server.hpp).
lib::http::ServerSettings server_settings() {
    lib::http::ServerSettings s;
    s.connection_threads = std::max(1u, std::thread::hardware_concurrency());
    s.body.reset();
    return s;
}
}  // namespace

lib::http::CorsPolicy cors_layer() { return lib::http::CorsPolicy{}; }

lib::http::Task<lib::Result<lib::http::Handler>> build_router() {
    lib::http::Router router;
    router.get("/api/object-id", object_id::handler, lib::http::BodyPolicy::none());

    // Accounts: the token keys, the initial account, POST/GET/PUT /auth.
    auto with_auth = co_await auth::init(std::move(router));
    if (!with_auth) co_return std::move(with_auth).failure();
    router = std::move(*with_auth);

    // Documents: the collection map, one table per collection, /objects.
    auto with_docs = co_await curd::init(std::move(router));
    if (!with_docs) co_return std::move(with_docs).failure();
    router = std::move(*with_docs);

    // Files: the object-store client, the bucket checked or created, /files.
    auto with_files = co_await s3::init(std::move(router));
    if (!with_files) co_return std::move(with_files).failure();
    router = std::move(*with_files);

    // The gateway: waits for every upstream host, starts the token refresher, /proxies/*path.
    auto with_proxy = co_await proxy::init(std::move(router));
    if (!with_proxy) co_return std::move(with_proxy).failure();
    router = std::move(*with_proxy);

    router.put("/batch", batch::handler);
    // The token is checked before the body is read (the handler reads it).
    router.put("/encrypt-passwords", encrypt_passwords::handler, lib::http::BodyPolicy::streamed());

    // The web root: GET / and GET /*path, the catch-all taking every GET that
    // no other pattern matches (literal segments win whatever the order).
    auto with_www = co_await www::load_files(std::move(router));
    if (!with_www) co_return std::move(with_www).failure();
    router = std::move(*with_www);

    router.get("/values", values::handler, lib::http::BodyPolicy::none());
    router.get("/web-sse", sse::handler, lib::http::BodyPolicy::none());

    // The CORS layer goes over everything, every 405 and the 404 included.
    co_return lib::http::with_cors(std::move(router).into_handler(), cors_layer());
}

lib::http::Task<void> serve_http(lib::http::Listener listener, lib::http::Handler router, std::string addr) {
    QVN_LOG_INFO(kTarget, "HTTP Server listening on ", addr);
    auto served = co_await lib::http::serve(std::move(listener), std::move(router), std::nullopt, server_settings());
    (void)served;  // nobody reads the background server's outcome
}

lib::http::Task<lib::Result<void>> serve_https(lib::http::Listener plain, lib::http::Handler router,
                                               std::string plain_addr) {
    auto env = config::ENV.get();
    if (!env) co_return std::move(env).failure();
    const config::Env& e = **env;

    // Plain HTTP keeps being served in the background whatever becomes of HTTPS.
    lib::runtime::spawn(serve_http(std::move(plain), router, std::move(plain_addr)));
    std::string addr = "0.0.0.0:" + e.https_port;
    auto tls = co_await lib::http::TlsConfig::load(e.https_cert_path, e.https_key_path);
    if (!tls) co_return std::move(tls).failure();
    QVN_LOG_INFO(kTarget, "HTTPS Server listening on ", addr);
    // The HTTPS address is taken as a socket address only: a port that does
    // not make one fails here instead of being resolved as a name.
    auto listener = lib::http::bind_socket_address(addr);
    if (!listener) co_return std::move(listener).failure();
    co_return co_await lib::http::serve(std::move(*listener), std::move(router), std::move(*tls), server_settings());
}

lib::http::Task<lib::Result<void>> start() {
    auto env = config::ENV.get();
    if (!env) co_return std::move(env).failure();
    const config::Env& e = **env;

    auto built = co_await build_router();
    if (!built) co_return std::move(built).failure();
    lib::http::Handler router = std::move(*built);

    // Published before any listener exists: /batch dispatches through it.
    if (auto set = ROUTER.set(router); !set) co_return set;

    std::string addr = "0.0.0.0:" + e.http_port;
    auto listener = co_await lib::http::bind(addr);
    if (!listener) co_return std::move(listener).failure();

    if (!e.use_https) {
        QVN_LOG_INFO(kTarget, "HTTP Server listening on ", addr);
        co_return co_await lib::http::serve(std::move(*listener), std::move(router), std::nullopt, server_settings());
    }
    co_return co_await serve_https(std::move(*listener), std::move(router), std::move(addr));
}

}  // namespace quelvaron::http
