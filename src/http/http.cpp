#include "src/http/http.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "lib/log/log.hpp"
#include "lib/runtime/runtime.hpp"
#include "src/config/env.hpp"
#include "src/http/object_id.hpp"
#include "src/http/values.hpp"
#include "src/http/batch.hpp"
#include "src/http/www.hpp"

namespace quelvaron::http {

lib::OnceCell<lib::http::Handler> ROUTER;

namespace {
constexpr const char* kTarget = "quelvaron::http";

// Connections run on event loops of their own, one per core.
lib::http::ServerSettings server_settings() {
    lib::http::ServerSettings s;
    s.connection_threads = std::max(1u, std::thread::hardware_concurrency());
    return s;
}
}  // namespace

lib::http::CorsPolicy cors_layer() { return lib::http::CorsPolicy{}; }

lib::http::Task<lib::Result<lib::http::Handler>> build_router() {
    // 1. The CORS policy.
    lib::http::CorsPolicy cors = cors_layer();

    // 2. The application router with its first route.
    lib::http::Router router;
    router.get("/api/object-id", object_id::handler);

    // 3. Authentication set-up (token keys, initial account, /auth): http::auth::init.
    // 4. Document set-up (collection map, tables, /objects): http::curd::init.
    // 5. File-storage set-up (object-store client, bucket, /files): http::s3::init.
    // 6. Gateway set-up (upstream hosts, token refresher, /proxies/*path): http::proxy::init.

    // 7. PUT /batch; PUT /encrypt-passwords (http::utils::encrypt_passwords) joins here.
    router.put("/batch", batch::handler);

    // 8. The web root: GET / and GET /*path.
    auto with_www = co_await www::load_files(std::move(router));
    if (!with_www) co_return std::move(with_www).failure();
    router = std::move(*with_www);

    // 9. GET /values; GET /web-sse (sse::handler) joins right after it.
    router.get("/values", values::handler);

    // 10. The CORS layer over everything: every route, every 405 and the 404.
    co_return lib::http::with_cors(std::move(router).into_handler(), std::move(cors));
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

    // 14.1 The plain server in the background.
    lib::runtime::spawn(serve_http(std::move(plain), router, std::move(plain_addr)));
    // 14.2 The HTTPS address.
    std::string addr = "0.0.0.0:" + e.https_port;
    // 14.3 Certificate chain and key.
    auto tls = co_await lib::http::TlsConfig::load(e.https_cert_path, e.https_key_path);
    if (!tls) co_return std::move(tls).failure();
    // 14.4
    QVN_LOG_INFO(kTarget, "HTTPS Server listening on ", addr);
    // 14.5 and 14.6: the address must be a socket address; bind and serve TLS.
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

    // 11. Publish the finished router.
    if (auto set = ROUTER.set(router); !set) co_return set;

    // 12. The plain listener.
    std::string addr = "0.0.0.0:" + e.http_port;
    auto listener = co_await lib::http::bind(addr);
    if (!listener) co_return std::move(listener).failure();

    // 13. Plain only: serve on this task.
    if (!e.use_https) {
        QVN_LOG_INFO(kTarget, "HTTP Server listening on ", addr);
        co_return co_await lib::http::serve(std::move(*listener), std::move(router), std::nullopt, server_settings());
    }
    // 14. HTTPS beside it.
    co_return co_await serve_https(std::move(*listener), std::move(router), std::move(addr));
}

}  // namespace quelvaron::http
