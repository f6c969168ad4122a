// Waiting for a host: address and port derived from the URI, the URI errors,
// and the attempt / log / pause cycle against real loopback sockets.
#include "src/config/wait_for_host.hpp"

#include "lib/log/log.hpp"
#include "lib/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quelvaron::config::host_port;
using quelvaron::config::wait_for_host;
using quelvaron::config::WaitTiming;

// Readable, stable test names: the input with bytes outside printable ASCII escaped.
std::string printable(std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x21 && c < 0x7F && c != '\\') {
            out += ch;
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out.empty() ? "(empty)" : out;
}

// ------------------------------------------------------------------ host and port

struct HostPortCase {
    std::string uri;
    std::uint16_t default_port;
    std::string address;  // or the error text
    bool ok = true;
};

void PrintTo(const HostPortCase& c, std::ostream* os) { *os << printable(c.uri); }

class HostPortTable : public ::testing::TestWithParam<HostPortCase> {};

TEST_P(HostPortTable, DerivesTheAddressOrRefusesTheUri) {
    const auto& c = GetParam();
    auto hp = host_port(c.uri, c.default_port);
    if (c.ok) {
        ASSERT_TRUE(hp) << c.uri << ": " << hp.error().message();
        EXPECT_EQ(hp->address(), c.address) << c.uri;
    } else {
        ASSERT_FALSE(hp) << c.uri << " gave " << hp->address();
        EXPECT_EQ(hp.error().message(), c.address) << c.uri;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostPortTable,
    ::testing::Values(
        // The caller's default applies to schemes without one.
        HostPortCase{"postgres://localhost/quelvaron", 5432, "localhost:5432"},
        HostPortCase{"postgres://user:pw@db.example:6543/x?schema=app", 5432, "db.example:6543"},
        HostPortCase{"postgres://127.0.0.1", 5432, "127.0.0.1:5432"},
        // A scheme with a default port: the parser drops it, the wait uses it.
        HostPortCase{"https://h", 80, "h:443"}, HostPortCase{"https://h:443/x", 80, "h:443"},
        HostPortCase{"https://h:8443", 80, "h:8443"}, HostPortCase{"http://h:80", 5432, "h:80"},
        HostPortCase{"http://h", 5432, "h:80"}, HostPortCase{"http://H:8080/p", 80, "h:8080"},
        HostPortCase{"ws://h", 1, "h:80"}, HostPortCase{"wss://h", 1, "h:443"}, HostPortCase{"ftp://h", 1, "h:21"},
        HostPortCase{"postgres://[::1]:5433/db", 5432, "[::1]:5433"},
        HostPortCase{"http://[0:0::1]", 80, "[::1]:80"},
        // Unusable URIs.
        HostPortCase{"", 5432, "relative URL without a base", false},
        HostPortCase{"1.2.3.4:5432", 5432, "relative URL without a base", false},
        HostPortCase{"localhost:5432", 5432, "Invalid host", false},
        HostPortCase{"mailto:someone", 80, "Invalid host", false},
        HostPortCase{"file:///var/run/socket", 80, "Invalid host", false},
        HostPortCase{"postgres://h:99999/db", 5432, "invalid port number", false},
        HostPortCase{"http://", 80, "empty host", false},
        HostPortCase{"http://[::1/", 80, "invalid IPv6 address", false},
        HostPortCase{"http://300.1.1.1/", 80, "invalid IPv4 address", false},
        HostPortCase{"http://a b/", 80, "invalid domain character", false}));

// ------------------------------------------------------------------ fixtures

// Log lines of this process, captured in a temporary file.
class LogCapture {
public:
    LogCapture() {
        char path[] = "/tmp/qvn-wait-log-XXXXXX";
        fd_ = ::mkstemp(path);
        path_ = path;
        lib::log::Settings s;
        s.filter = lib::log::Filter::parse("error");
        s.ansi = false;
        s.out_fd = fd_;
        lib::log::reinstall_for_tests(std::move(s));
    }
    ~LogCapture() {
        lib::log::Settings s;
        s.filter = lib::log::Filter::parse("off");
        lib::log::reinstall_for_tests(std::move(s));
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // The messages of the lines logged so far (after "target: ").
    std::vector<std::string> messages() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            auto at = line.find("quelvaron::config: ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 19));
        }
        return out;
    }
    // Waits (bounded) until `n` lines have been logged.
    bool wait_for_lines(std::size_t n, std::chrono::seconds limit = 20s) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (messages().size() >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    int fd_ = -1;
    std::string path_;
};

// A TCP socket on a loopback address: bound (port chosen by the system), and
// listening once listen() is called.
class Listener {
public:
    explicit Listener(int family = AF_INET) : family_(family) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            int v6only = 1;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
            bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin6_port);
        }
    }
    ~Listener() { ::close(fd_); }
    bool bound() const { return bound_; }
    std::uint16_t port() const { return port_; }
    void listen(int backlog = 16) { ::listen(fd_, backlog); }

    // Connects a client without the listener accepting it (fills the queue).
    int connect_client() {
        int c = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        clients_.push_back(c);
        return c;
    }
    void accept_all() {
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) break;
            clients_.push_back(c);
        }
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

private:
    int family_;
    int fd_ = -1;
    bool bound_ = false;
    std::uint16_t port_ = 0;
    std::vector<int> clients_;
};

const WaitTiming kQuick{300ms, 100ms};

lib::Result<void> run_wait(const std::string& uri, std::uint16_t default_port, WaitTiming timing = kQuick) {
    return lib::runtime::block_on(wait_for_host(uri, default_port, timing));
}

// ------------------------------------------------------------------ the wait

TEST(WaitForHost, ReturnsAtOnceWhenTheHostListens) {
    LogCapture log;
    Listener l;
    l.listen();
    auto r = run_wait("postgres://user:pw@127.0.0.1:" + std::to_string(l.port()) + "/db", 5432);
    EXPECT_TRUE(r);
    // A name is looked up; of its addresses (::1 and 127.0.0.1 for localhost)
    // the ones refused are skipped silently within the attempt.
    r = run_wait("http://localhost:" + std::to_string(l.port()) + "/", 80);
    EXPECT_TRUE(r);
    EXPECT_TRUE(log.messages().empty());
}

TEST(WaitForHost, ReachesAnIpv6Host) {
    Listener l(AF_INET6);
    if (!l.bound()) GTEST_SKIP() << "no IPv6 loopback here";
    l.listen();
    EXPECT_TRUE(run_wait("postgres://[::1]:" + std::to_string(l.port()) + "/db", 5432));
}

TEST(WaitForHost, LogsEachRefusedAttemptWithThePasswordMaskedUntilTheHostListens) {
    LogCapture log;
    Listener l;  // bound, not yet listening: connections are refused
    std::string uri = "postgres://quelvaron:s3cret-pw@127.0.0.1:" + std::to_string(l.port()) + "/db?x=1";
    std::thread opener([&] {
        log.wait_for_lines(2);
        l.listen();
    });
    auto r = run_wait(uri, 5432);
    opener.join();
    ASSERT_TRUE(r) << r.error().message();

    auto lines = log.messages();
    ASSERT_GE(lines.size(), 2u);
    std::string expected = "postgres://quelvaron:********@127.0.0.1:" + std::to_string(l.port()) +
                           "/db?x=1 connection failed: Connection refused (os error 111)";
    for (const auto& line : lines) {
        EXPECT_EQ(line, expected);
        EXPECT_EQ(line.find("s3cret"), std::string::npos);
    }
}

TEST(WaitForHost, LogsATimeOutWhenTheHostDoesNotAnswer) {
    LogCapture log;
    Listener l;
    l.listen(0);
    // Fill the accept queue: further connection requests are dropped unanswered.
    for (int i = 0; i < 4; ++i) l.connect_client();
    std::this_thread::sleep_for(50ms);
    std::thread opener([&] {
        log.wait_for_lines(1);
        l.accept_all();
    });
    auto r = run_wait("http://127.0.0.1:" + std::to_string(l.port()) + "/", 80);
    opener.join();
    ASSERT_TRUE(r);
    auto lines = log.messages();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "http://127.0.0.1:" + std::to_string(l.port()) + "/ connection timed out");
}

TEST(WaitForHost, UnusableUrisEndTheWaitWithoutAttempt) {
    LogCapture log;
    auto r = run_wait("localhost:5432", 5432);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid host");
    r = run_wait("", 5432);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "relative URL without a base");
    r = run_wait("1.2.3.4:5432", 5432);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "relative URL without a base");
    EXPECT_TRUE(log.messages().empty());
}

}  // namespace
