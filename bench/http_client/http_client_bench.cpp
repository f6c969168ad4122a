// The HTTP client's raw speed beside libcurl's, in the same run, both fetching
// the same fixed answer from one in-process server on loopback over one
// keep-alive connection, one request after another:
//
//   ours: lib::http_client on a one-thread event loop, each answer's body
//         read piece by piece to its end;
//   peer: one libcurl easy handle reused (its connection cache keeps the
//         connection), the body handed to a write callback that drops it.
//
// Prints requests per second for each size and ours/peer.
//
//   build/RelWithDebInfo/bench/http_client/bench_http_client [seconds=3] [rounds=2]
#include "lib/http/server.hpp"
#include "lib/http_client/client.hpp"
#include "lib/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using lib::http::Task;

// Serves `size` bytes at every path; the port.
std::uint16_t serve(std::size_t size) {
    std::promise<std::uint16_t> port;
    auto fut = port.get_future();
    lib::runtime::Loops::shared(1).spawn([](std::size_t size, std::promise<std::uint16_t>* port) -> Task<void> {
        auto l = lib::http::bind_socket_address("127.0.0.1:0");
        if (!l) std::abort();
        port->set_value(l->port());
        auto body = std::make_shared<const std::string>(size, 'x');
        lib::http::ServerSettings settings;
        settings.connection_threads = 1;
        (void)co_await lib::http::serve(
            std::move(*l),
            [body](lib::http::Request) -> Task<lib::http::Response> {
                lib::http::Response r(200);
                r.shared_body = body;
                co_return r;
            },
            std::nullopt, settings);
    }(size, &port));
    return fut.get();
}

double ours(const std::string& url, double seconds) {
    auto& loop = lib::runtime::Loops::shared(2).next();
    auto run = [&]() -> Task<double> {
        lib::http_client::Client client;
        long n = 0;
        auto start = Clock::now();
        auto end = start + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            lib::http_client::Request req;
            req.url = url;
            auto r = co_await client.send(std::move(req));
            if (!r || r->status != 200) std::abort();
            for (;;) {
                auto piece = co_await r->body.next();
                if (!piece) std::abort();
                if (!*piece) break;
            }
            ++n;
        }
        co_return n / std::chrono::duration<double>(Clock::now() - start).count();
    };
    return boost::asio::co_spawn(loop, run(), boost::asio::use_future).get();
}

double peer(const std::string& url, double seconds) {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) -> size_t { return s * n; });
    long n = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (curl_easy_perform(c) != CURLE_OK) std::abort();
        ++n;
    }
    curl_easy_cleanup(c);
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
    curl_global_init(CURL_GLOBAL_ALL);
    // The shared runtime runs the server's accept loop.
    std::thread([] {
        lib::runtime::run_main([]() -> Task<int> {
            for (;;) co_await lib::runtime::sleep(std::chrono::hours(1));
        });
    }).detach();
    std::printf("%-10s %6s %14s %14s %8s\n", "body", "round", "ours req/s", "curl req/s", "ratio");
    for (std::size_t size : {std::size_t{2048}, std::size_t{1} << 20}) {
        auto url = "http://127.0.0.1:" + std::to_string(serve(size)) + "/x";
        for (int round = 1; round <= rounds; ++round) {
            double o = ours(url, seconds);
            double p = peer(url, seconds);
            std::printf("%-10zu %6d %14.0f %14.0f %8.2f\n", size, round, o, p, o / p);
            std::fflush(stdout);
        }
    }
    std::_Exit(0);
}
