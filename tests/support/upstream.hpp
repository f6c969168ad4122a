#pragma once
// The gateway's test upstream (tests/support/upstream.py) as a child process
// on 127.0.0.1: a token endpoint, an echo of every request, fixed statuses
// with their own CORS and hop-by-hop fields, and event streams that the test
// fills and closes. See the script for what it answers.
//
//   qvn_test::Upstream up;
//   auto echo = qvn_test::http_request(up.url("/x?y=1"));
//   up.push("orders", "data: one\n\n");   // into every open stream of /events/orders
//   up.close("orders");
//
// Every control call throws std::runtime_error when the upstream does not
// answer it.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/json/value.hpp"
#include "tests/support/process.hpp"

namespace qvn_test {

struct UpstreamOptions {
    int port = 0;           // 0: a free port
    std::string cert_file = {};  // with key_file: TLS
    std::string key_file = {};
};

class Upstream {
public:
    explicit Upstream(UpstreamOptions options = {});
    ~Upstream();
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" (https with TLS) followed by `path`.
    std::string url(std::string_view path = {}) const;
    Process& process() { return *process_; }

    // POST /_control/WHAT with a JSON body; the parsed answer.
    lib::json::Value control(std::string_view what, const std::string& json_body = "{}") const;
    // Writes raw event-stream text into every open stream NAME; how many.
    int push(std::string_view stream, std::string_view text) const;
    // Ends every open stream NAME; how many.
    int close(std::string_view stream) const;
    // Queues token answers (JSON array of {"status", "body", "delay"}).
    void queue_token_answers(const std::string& answers_json) const;
    // /_control/state.
    lib::json::Value state() const;
    // Open streams of NAME now, and streams of NAME opened so far.
    int open_streams(std::string_view stream) const;
    int opened_streams(std::string_view stream) const;
    // Waits until `open_streams(stream)` is at least `n`; false on time-out.
    bool wait_open(std::string_view stream, int n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    int port_ = 0;
    bool tls_ = false;
    std::unique_ptr<Process> process_;
};

}  // namespace qvn_test
