/*
 * Runs the service as a child process whose environment is settled once, in the constructor:
 * defaults first, then the test's settings, then a web root, database and bucket where still
 * missing. A failed wait for readiness does not throw; it leaves ready() false for the test to
 * check. Requests go to loopback on the ports taken from the final environment. The destructor
 * waits for the killed child before it deletes the web root.
 */
#include "tests/support/service.hpp"

#include "lib/json/read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/servers.hpp"

#include <gtest/gtest.h>

namespace qvn_test {

Service::Service(ServiceOptions options) {
    env_ = base_env();
    env_["QVN_HTTP_PORT"] = std::to_string(free_port());
    env_["QVN_HTTPS_PORT"] = std::to_string(free_port());
    env_["QVN_CONFIG_PATH"] = "/nonexistent/quelvaron-test/config.toml";
    env_["QVN_LOG"] = "info";
    env_["NO_COLOR"] = "1";
    // Comes before the checks below, so no directory, database or bucket name is made for a
    // setting the test supplies.
    for (auto& [k, v] : options.env) env_[k] = v;
    if (!env_.count("QVN_WWW_PATH")) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvn-www-XXXXXX").string();
        // mkdtemp makes the directory private to its owner; 0755 lets a service started under
        // another user read it. `www_dir_` is set only here, so the destructor never deletes a
        // directory the test passed in.
        if (::mkdtemp(tmpl.data())) {
            www_dir_ = tmpl;
            ::chmod(tmpl.c_str(), 0755);
        }
        env_["QVN_WWW_PATH"] = tmpl;
    }
    if (!env_.count("QVN_DB_URI")) env_["QVN_DB_URI"] = fresh_database("svc");
    if (!env_.count("QVN_S3_URI")) env_["QVN_S3_URI"] = s3().uri(s3().unique_bucket("svc"));
    // Text that is no number gives 0 instead of an exception, so a test can start the service with
    // a bad port on purpose.
    auto port_of = [](const std::string& v) {
        try {
            return std::stoi(v);
        } catch (...) {
            return 0;
        }
    };
    http_port_ = port_of(env_["QVN_HTTP_PORT"]);
    https_port_ = port_of(env_["QVN_HTTPS_PORT"]);
    const std::string program = options.program.empty() ? binary_path() : options.program;
    ProcessOptions po{.env = env_, .program = program};
    // The prefix's first word becomes the program and the binary its last argument: {"setpriv",
    // "--reuid=65534"} runs setpriv with "--reuid=65534" and then the binary.
    if (!options.command_prefix.empty()) {
        po.program = options.command_prefix.front();
        po.args.assign(options.command_prefix.begin() + 1, options.command_prefix.end());
        po.args.push_back(program);
    }
    process_ = std::make_unique<Process>(po);
    // ready() stays false here until the test calls wait_until_ready itself.
    if (!options.wait_ready) return;
    ready_ = wait_until_ready(options.ready_timeout);
}

bool Service::wait_until_ready(std::chrono::milliseconds timeout) {
    if (ready_) return true;
    bool https = env_["QVN_USE_HTTPS"] == "true";
    // One deadline spans both phases: with a timeout of 60 seconds and the log line after 5, 55
    // remain for the probes. A probe begun just before the deadline may still run past it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto listening = process_->wait_for_line(
        Stream::Out, [](std::string_view l) { return l.find("HTTP Server listening on ") != std::string_view::npos; },
        timeout);
    if (!listening) return false;
    // The log line comes before the HTTPS bind; poll until both answer.
    while (std::chrono::steady_clock::now() < deadline && process_->running()) {
        HttpOptions probe;
        probe.method = "OPTIONS";
        probe.timeout = std::chrono::seconds(2);
        bool up = http_request(url("/"), probe).ok();
        if (up && https) up = http_request(https_url("/"), probe).ok();
        if (up) {
            ready_ = true;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

Service::~Service() {
    if (process_) {
        process_->kill();
        // Bounded, so a child that does not go away cannot hang the test run.
        process_->wait(std::chrono::seconds(10));
    }
    if (!www_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(www_dir_, ec);
    }
}

std::string Service::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(target);
}

std::string Service::https_url(std::string_view target) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(target);
}

// The ALPN versions are negotiated inside TLS and need the HTTPS port; the other versions go to
// the plain one.
HttpResponse Service::request(std::string_view target, HttpOptions options) const {
    bool tls = options.version == HttpVersion::H2Alpn || options.version == HttpVersion::Http1OnlyAlpn;
    return http_request(tls ? https_url(target) : url(target), options);
}

HttpResponse Service::call(const std::string& method, std::string_view target, const std::string& token,
                           std::optional<std::string> body,
                           std::vector<std::pair<std::string, std::string>> headers) const {
    if (!token.empty()) headers.emplace_back("authorization", "Bearer " + token);
    return request(target, HttpOptions{.method = method, .headers = std::move(headers), .body = std::move(body)});
}

std::vector<std::string> Service::log_lines(std::string_view part) {
    std::vector<std::string> out;
    const std::string text = process().out();
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        // A last line without its newline may still be in the middle of being written, so it is
        // left out: "a\nb" yields only "a".
        if (nl == std::string::npos) break;
        std::string_view line(text.data() + pos, nl - pos);
        if (line.find(part) != std::string_view::npos) out.emplace_back(line);
        pos = nl + 1;
    }
    return out;
}

lib::json::Value json(const std::string& text) {
    auto v = lib::json::parse(text);
    // EXPECT, because gtest's ASSERT macros work only in functions returning void. The test is
    // marked failed with the body shown, and goes on with a default value.
    EXPECT_TRUE(v) << text;
    return v ? *v : lib::json::Value();
}

}  // namespace qvn_test
