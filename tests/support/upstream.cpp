#include "tests/support/upstream.hpp"

#include <stdexcept>
#include <thread>

#include "lib/json/read.hpp"
#include "lib/json/write.hpp"
#include "tests/support/http_client.hpp"

namespace qvn_test {

namespace {

std::string script_path() {
    const char* v = std::getenv("QVN_SOURCE_DIR");
    std::string dir = v != nullptr && *v != '\0' ? v : QVN_SOURCE_DIR_DEFAULT;
    return dir + "/tests/support/upstream.py";
}

int count_of(const lib::json::Value& v, std::string_view member, std::string_view key) {
    if (!v.is_object()) return 0;
    const auto* m = v.as_object().find(member);
    if (!m || !m->is_object()) return 0;
    const auto* n = m->as_object().find(key);
    return n && n->is_integer() ? static_cast<int>(n->as_unsigned()) : 0;
}

}  // namespace

Upstream::Upstream(UpstreamOptions options) : tls_(!options.cert_file.empty()) {
    ProcessOptions po;
    po.program = "/usr/bin/python3";
    po.args = {"-u", script_path(), "--port", std::to_string(options.port)};
    if (tls_) po.args.insert(po.args.end(), {"--cert", options.cert_file, "--key", options.key_file});
    po.inherit_env = true;
    process_ = std::make_unique<Process>(po);
    auto line = process_->wait_for_line(
        Stream::Out, [](std::string_view l) { return l.starts_with("listening "); }, std::chrono::seconds(30));
    if (!line) throw std::runtime_error("the test upstream did not start: " + process_->err());
    port_ = std::stoi(line->substr(10));
}

Upstream::~Upstream() {
    process_->kill();
    process_->wait(std::chrono::seconds(10));
}

std::string Upstream::url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

lib::json::Value Upstream::control(std::string_view what, const std::string& json_body) const {
    HttpOptions o;
    o.method = "POST";
    o.body = json_body;
    o.headers = {{"content-type", "application/json"}};
    o.timeout = std::chrono::seconds(20);
    // On a TLS upstream the test client does not verify the certificate.
    auto r = http_request(url("/_control/" + std::string(what)), o);
    if (!r.ok() || r.status != 200)
        throw std::runtime_error("upstream control " + std::string(what) + " failed: " + r.error + " " + r.body);
    auto v = lib::json::parse(r.body);
    if (!v) throw std::runtime_error("upstream control " + std::string(what) + ": not JSON: " + r.body);
    return std::move(*v);
}

int Upstream::push(std::string_view stream, std::string_view text) const {
    std::string body = "{\"stream\":";
    lib::json::write_string(body, stream);
    body += ",\"text\":";
    lib::json::write_string(body, text);
    body += "}";
    auto v = control("push", body);
    return static_cast<int>(v.as_object().find("written")->as_unsigned());
}

int Upstream::close(std::string_view stream) const {
    std::string body = "{\"stream\":";
    lib::json::write_string(body, stream);
    body += "}";
    auto v = control("close", body);
    return static_cast<int>(v.as_object().find("closed")->as_unsigned());
}

void Upstream::queue_token_answers(const std::string& answers_json) const {
    (void)control("token", "{\"answers\":" + answers_json + "}");
}

lib::json::Value Upstream::state() const { return control("state"); }

int Upstream::open_streams(std::string_view stream) const { return count_of(state(), "open", stream); }
int Upstream::opened_streams(std::string_view stream) const { return count_of(state(), "opened", stream); }

bool Upstream::wait_open(std::string_view stream, int n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (open_streams(stream) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace qvn_test
