#pragma once
// The service binary running against this test run's PostgreSQL and S3 test
// servers, on free loopback ports, for end-to-end tests over HTTP.
//
//   qvn_test::Service svc({.env = {{"QVN_WWW_PATH", dir}}});
//   ASSERT_TRUE(svc.ready()) << svc.process().err();
//   auto r = svc.get("/api/object-id");
//
// Settings given in `env` win over the defaults: the two secrets of
// base_env(), free ports for QVN_HTTP_PORT and QVN_HTTPS_PORT, a fresh
// database, a fresh bucket name, no configuration file, an empty web root
// (a temporary directory, removed afterwards),
// QVN_LOG=info and NO_COLOR=1. The child is killed when the Service goes.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace qvn_test {

struct ServiceOptions {
    EnvMap env = {};
    // Runs the binary through this command (e.g. {"/usr/bin/setpriv", "--reuid=65534", ...}).
    std::vector<std::string> command_prefix = {};
    // The binary to run (as the prefix's command sees it); empty: binary_path().
    std::string program = {};
    // Wait until the service answers (plain and, with QVN_USE_HTTPS=true, TLS).
    bool wait_ready = true;
    std::chrono::milliseconds ready_timeout = std::chrono::seconds(60);
};

class Service {
public:
    explicit Service(ServiceOptions options = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Whether both listeners answered in time (always false without wait_ready
    // until wait_until_ready succeeds).
    bool ready() const { return ready_; }
    // Waits until the service logs that it listens and both listeners answer.
    bool wait_until_ready(std::chrono::milliseconds timeout);
    Process& process() { return *process_; }
    const EnvMap& env() const { return env_; }
    int http_port() const { return http_port_; }
    int https_port() const { return https_port_; }

    std::string url(std::string_view target) const;        // http://127.0.0.1:<port><target>
    std::string https_url(std::string_view target) const;  // https://127.0.0.1:<port><target>

    HttpResponse request(std::string_view target, HttpOptions options = {}) const;
    HttpResponse get(std::string_view target) const { return request(target); }
    // A request with METHOD, a bearer `token` unless empty, an optional body
    // and further header fields.
    HttpResponse call(const std::string& method, std::string_view target, const std::string& token = "",
                      std::optional<std::string> body = std::nullopt,
                      std::vector<std::pair<std::string, std::string>> headers = {}) const;

    // The lines of the service's standard output so far that hold `part`, in order.
    std::vector<std::string> log_lines(std::string_view part);

private:
    EnvMap env_;
    int http_port_ = 0;
    int https_port_ = 0;
    bool ready_ = false;
    std::string www_dir_;
    std::unique_ptr<Process> process_;
};

// Service::call as a free function, for the tests' tables of requests (in a
// namespace of its own, so that argument-dependent lookup does not set it
// beside a test's own `call`).
namespace requests {
inline HttpResponse call(const Service& svc, const std::string& method, std::string_view target,
                         const std::string& token = "", std::optional<std::string> body = std::nullopt,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    return svc.call(method, target, token, std::move(body), std::move(headers));
}
}  // namespace requests

// The JSON value of an answer body; a test failure (and null) when it is not JSON.
lib::json::Value json(const std::string& text);

}  // namespace qvn_test
