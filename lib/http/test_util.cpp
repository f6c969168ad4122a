#include "lib/http/test_util.hpp"

#include "lib/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace lib::http::testing {

// ------------------------------------------------------------------ runtime

namespace {

std::atomic<bool> g_stop{false};
std::thread* g_runtime = nullptr;
std::once_flag g_once;
std::string g_cert_dir;

class RuntimeEnv : public ::testing::Environment {
public:
    void TearDown() override {
        if (!g_cert_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(g_cert_dir, ec);
        }
        if (!g_runtime) return;
        g_stop = true;
        g_runtime->join();
        delete g_runtime;
        g_runtime = nullptr;
    }
};

[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new RuntimeEnv);

template <class T>
T run_sync(std::function<Task<T>()> make) {
    ensure_runtime();
    std::promise<T> p;
    auto fut = p.get_future();
    lib::runtime::spawn([](std::function<Task<T>()> make, std::promise<T>* p) -> Task<void> {
        p->set_value(co_await make());
    }(std::move(make), &p));
    return fut.get();
}

}  // namespace

void ensure_runtime() {
    std::call_once(g_once, [] {
        std::promise<void> started;
        auto fut = started.get_future();
        g_runtime = new std::thread([&started] {
            lib::runtime::run_main([&started]() -> Task<int> {
                started.set_value();
                while (!g_stop) co_await lib::runtime::sleep(std::chrono::milliseconds(20));
                co_return 0;
            });
        });
        fut.get();
    });
}

lib::Result<Listener> bind_now(std::string addr_text) {
    return run_sync<lib::Result<Listener>>([addr_text]() { return bind(addr_text); });
}

lib::Result<TlsConfig> load_tls_now(std::string cert_path, std::string key_path) {
    return run_sync<lib::Result<TlsConfig>>([=]() { return TlsConfig::load(cert_path, key_path); });
}

std::uint16_t start_server(Handler handler, std::optional<TlsConfig> tls, ServerSettings settings) {
    ensure_runtime();
    auto l = bind_socket_address("127.0.0.1:0");
    if (!l) {
        ADD_FAILURE() << "bind: " << l.error().message();
        return 0;
    }
    std::uint16_t port = l->port();
    lib::runtime::spawn([](Listener l, Handler h, std::optional<TlsConfig> tls, ServerSettings s) -> Task<void> {
        auto r = co_await serve(std::move(l), std::move(h), std::move(tls), std::move(s));
        (void)r;
    }(std::move(*l), std::move(handler), std::move(tls), std::move(settings)));
    return port;
}

// --------------------------------------------------------------- raw client

RawClient::RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RawClient::send(std::string_view data) {
    while (!data.empty() && fd_ >= 0) {
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {
// -1: closed, 0: timeout, 1: data appended.
int read_once(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return 0;
    pollfd p{fd, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    if (::poll(&p, 1, ms) <= 0) return 0;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    into.append(buf, static_cast<std::size_t>(n));
    return 1;
}
}  // namespace

std::string RawClient::read_until_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out = std::move(pending_);
    pending_.clear();
    while (fd_ >= 0 && read_once(fd_, out, deadline) == 1) {
    }
    return out;
}

std::string RawClient::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got = std::move(pending_);
    pending_.clear();
    while (got.find(marker) == std::string::npos) {
        if (fd_ < 0 || read_once(fd_, got, deadline) != 1) break;
    }
    auto at = got.find(marker);
    if (at == std::string::npos) return got;
    pending_ = got.substr(at + marker.size());
    return got.substr(0, at + marker.size());
}

bool RawClient::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string sink;
    while (fd_ >= 0) {
        int r = read_once(fd_, sink, deadline);
        if (r == -1) return true;
        if (r == 0) return false;
    }
    return true;
}

// ------------------------------------------------------------- certificates

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::string& cert_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/qvn-http-test-XXXXXX";
        std::string d = ::mkdtemp(tmpl);
        std::string script =
            "set -e; cd " + d +
            "; exec 2>/dev/null >/dev/null;"
            " openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
            "  -days 2 -subj '/CN=Test CA';"
            " printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf;"
            " openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out leaf_pkcs8.key;"
            " openssl req -new -key leaf_pkcs8.key -subj '/CN=localhost' -out leaf.csr;"
            " openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf"
            "  -out leaf.pem;"
            " cat leaf.pem ca.pem > chain.pem;"
            " openssl ecparam -name prime256v1 > leaf_sec1.key;"
            " openssl ec -in leaf_pkcs8.key >> leaf_sec1.key;"
            " openssl genrsa -traditional -out rsa_pkcs1.key 2048;"
            " openssl req -new -key rsa_pkcs1.key -subj '/CN=localhost' -out rsa.csr;"
            " openssl x509 -req -in rsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf"
            "  -out rsa.pem;"
            " printf 'subjectAltName=DNS:other.invalid\\n' > other.cnf;"
            " openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out other.key;"
            " openssl req -new -key other.key -subj '/CN=other.invalid' -out other.csr;"
            " openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile other.cnf"
            "  -out other.pem;";
        std::ofstream(d + "/gen.sh") << script;
        int rc = std::system(("bash " + d + "/gen.sh").c_str());
        if (rc != 0) ADD_FAILURE() << "certificate generation failed in " << d;
        g_cert_dir = d;
        return d;
    }();
    return dir;
}

// --------------------------------------------------------------- test stream

TestStream::TestStream(std::vector<std::string> chunks, std::chrono::milliseconds pause, bool endless,
                       std::shared_ptr<std::atomic<bool>> cancelled)
    : chunks_(std::move(chunks)), pause_(pause), endless_(endless), cancelled_(std::move(cancelled)) {}

Task<std::optional<std::string>> TestStream::next() {
    if (pause_.count() > 0) co_await lib::runtime::sleep(pause_);
    if (*cancelled_) co_return std::nullopt;
    if (endless_) co_return std::string("tick\n");
    if (at_ >= chunks_.size()) co_return std::nullopt;
    co_return chunks_[at_++];
}

void TestStream::cancel() { *cancelled_ = true; }

bool wait_for(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return flag;
}

}  // namespace lib::http::testing
