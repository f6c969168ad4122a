// A tiny server for the benchmarks: answers every request with one fixed
// in-memory body through the HTTP server API.
//   bench_http_server --addr 127.0.0.1:8080 [--size 2048] [--cert c.pem --key k.pem]
#include "lib/http/server.hpp"
#include "lib/runtime/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Builds the whole body in memory before the runtime starts, then loads TLS, binds and serves
// inside one coroutine, in that order. A failed load or bind prints its error and yields 1 before
// any request is served.
int main(int argc, char** argv) {
    std::string addr = "127.0.0.1:8080", cert, key, path;
    std::size_t size = 2048;
    // Arguments go in name and value pairs: an unknown name is skipped with its value, and a last
    // name without one is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--addr") addr = argv[i + 1];
        else if (a == "--size") size = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--cert") cert = argv[i + 1];
        else if (a == "--key") key = argv[i + 1];
        else if (a == "--file") path = argv[i + 1];
    }
    std::string body(size, 'a');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    if (!path.empty()) {
        // A file that opens replaces the pattern whatever its size; otherwise the pattern stays.
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            body.clear();
            char buf[65536];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) body.append(buf, n);
            std::fclose(f);
        }
    }
    return lib::runtime::run_main([&]() -> lib::runtime::Task<int> {
        std::optional<lib::http::TlsConfig> tls;
        if (!cert.empty()) {
            auto t = co_await lib::http::TlsConfig::load(cert, key);
            if (!t) {
                std::fprintf(stderr, "Error: %s\n", t.error().message().c_str());
                co_return 1;
            }
            tls = *t;
        }
        auto l = co_await lib::http::bind(addr);
        if (!l) {
            std::fprintf(stderr, "Error: %s\n", l.error().message().c_str());
            co_return 1;
        }
        std::printf("listening on %s\n", l->local_address().c_str());
        // When stdout is a pipe it is block buffered, so without this the line could stay unseen
        // while the server runs.
        std::fflush(stdout);
        // Leaves `body` moved-from; responses then share this one immutable string instead of
        // copying its bytes.
        auto shared = std::make_shared<const std::string>(std::move(body));
        lib::http::Handler h = [shared](lib::http::Request) -> lib::http::Task<lib::http::Response> {
            lib::http::Response r(200);
            r.headers.add("content-type", "text/plain");
            r.shared_body = shared;
            co_return r;
        };
        auto r = co_await lib::http::serve(std::move(*l), std::move(h), tls);
        if (!r) std::fprintf(stderr, "Error: %s\n", r.error().message().c_str());
        // Reached whenever serving ends, with or without an error.
        co_return 1;
    });
}
