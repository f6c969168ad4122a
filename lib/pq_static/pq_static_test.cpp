// libpq.a linked statically with the GSSAPI/LDAP stand-ins: every GSSAPI and LDAP path ends
// in libpq's own clean error, and the ordinary path (no GSSAPI) is unchanged. A one-shot
// TCP listener plays the server far enough to see what libpq sends first; the test run's
// PostgreSQL (QVN_TEST_SERVERS) is reached from a root directory of the process's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

constexpr std::uint32_t startup_v3 = 196608;     // protocol 3.0 start-up message
constexpr std::uint32_t gssenc_request = 80877104;

// Accepts one connection, reads the first packet's code (0 if the client sent none) and,
// when asked to, answers it with AuthenticationGSS.
class OneShotServer {
public:
    explicit OneShotServer(bool ask_for_gssapi) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("listener");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, ask_for_gssapi] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            // Length and code, then the rest of the packet (so that closing does not reset).
            unsigned char head[8];
            if (read_fully(c, head, sizeof head)) {
                first_code_ = be32(head + 4);
                std::uint32_t length = be32(head);
                std::string rest(length > 8 && length < 10000 ? length - 8 : 0, '\0');
                read_fully(c, rest.data(), rest.size());
            }
            if (ask_for_gssapi && first_code_ == startup_v3) {
                const unsigned char auth_gss[] = {'R', 0, 0, 0, 8, 0, 0, 0, 7};
                (void)!::send(c, auth_gss, sizeof auth_gss, MSG_NOSIGNAL);
                char rest[4096];
                while (::recv(c, rest, sizeof rest, 0) > 0) {
                }
            }
            ::close(c);
        });
    }
    ~OneShotServer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }
    std::string conninfo() const { return "host=127.0.0.1 port=" + std::to_string(port_) + " user=u dbname=d"; }
    // Valid once the client has gone (after PQfinish).
    std::uint32_t first_code() {
        if (thread_.joinable())
            thread_.join();
        return first_code_;
    }

private:
    static std::uint32_t be32(const unsigned char* p) {
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    }
    static bool read_fully(int fd, void* to, std::size_t size) {
        auto* p = static_cast<char*>(to);
        while (size > 0) {
            ssize_t n = ::recv(fd, p, size, 0);
            if (n <= 0)
                return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    int port_ = 0;
    std::uint32_t first_code_ = 0;
    std::thread thread_;
};

std::string connect_error(const std::string& conninfo) {
    PGconn* c = PQconnectdb(conninfo.c_str());
    std::string error = PQstatus(c) == CONNECTION_OK ? "" : PQerrorMessage(c);
    PQfinish(c);
    return error;
}

struct Case {
    const char* name;
    const char* options;
    bool ask_for_gssapi;
    const char* error;           // part of libpq's error message
    std::uint32_t first_packet;  // what the server saw first (0: nothing)
};

TEST(PqStatic, GssapiPathsFailCleanlyAndThePlainPathIsUnchanged) {
    const Case cases[] = {
        // prefer (the default) finds no credentials and sends no GSSENCRequest.
        {"prefer", "sslmode=disable", false, "server closed the connection", startup_v3},
        {"require", "sslmode=disable gssencmode=require", false, "GSSAPI encryption required but was impossible", 0},
        {"server asks for GSSAPI", "sslmode=disable", true, "GSSAPI name import error", startup_v3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneShotServer server(c.ask_for_gssapi);
        std::string error = connect_error(server.conninfo() + " " + c.options);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(server.first_code(), gssenc_request);
        EXPECT_EQ(server.first_code(), c.first_packet);
    }
}

TEST(PqStatic, LdapServiceLookupFailsCleanly) {
    auto file = std::filesystem::temp_directory_path() / ("qvn-pq-static-" + std::to_string(::getpid()) + ".conf");
    std::ofstream(file) << "[viadir]\nldap://127.0.0.1:1/dc=example?uri?one?(cn=db)\n";
    ::setenv("PGSERVICEFILE", file.c_str(), 1);
    std::string error = connect_error("service=viadir");
    ::unsetenv("PGSERVICEFILE");
    std::filesystem::remove(file);
    EXPECT_NE(error.find("could not create LDAP structure"), std::string::npos) << error;
}

// The test run's PostgreSQL from the servers' state file (key=value lines).
std::map<std::string, std::string> test_servers() {
    std::map<std::string, std::string> kv;
    const char* path = std::getenv("QVN_TEST_SERVERS");
    std::ifstream in(path ? path : "");
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    return kv;
}

struct Outcome {
    bool entered = false;  // the child got its own root
    bool connected = false;
    std::string text;      // the server's answer, or libpq's error
};

// Connects from a child process whose root is `root` (no passwd or group file, no resolver
// configuration): chroot as root, else inside a user namespace of its own.
Outcome connect_from(const std::filesystem::path& root, const std::string& conninfo) {
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        auto say = [&](char code, const std::string& text) {
            std::string m = code + text;
            (void)!::write(fds[1], m.data(), m.size());
            ::_exit(0);
        };
        if ((::geteuid() != 0 && ::unshare(CLONE_NEWUSER) != 0) || ::chroot(root.c_str()) != 0 || ::chdir("/") != 0)
            say('x', std::strerror(errno));
        PGconn* c = PQconnectdb(conninfo.c_str());
        if (PQstatus(c) != CONNECTION_OK)
            say('e', PQerrorMessage(c));
        PGresult* r = PQexec(c, "SELECT current_user");
        if (PQresultStatus(r) != PGRES_TUPLES_OK)
            say('e', PQresultErrorMessage(r));
        say('y', PQgetvalue(r, 0, 0));
    }
    ::close(fds[1]);
    std::string got;
    char buf[1024];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got.empty())
        return {};
    return {got[0] != 'x', got[0] == 'y', got.substr(1)};
}

TEST(PqStatic, ReachesPostgresFromAnEmptyRootWithTheUserNamed) {
    auto servers = test_servers();
    if (!servers.count("pg.port"))
        GTEST_SKIP() << "no test servers (run under CTest: QVN_TEST_SERVERS)";
    const std::string port = servers["pg.port"], user = servers["pg.superuser"];
    ASSERT_EQ(servers["pg.host"], "127.0.0.1");

    auto dir = std::filesystem::temp_directory_path() / ("qvn-pq-static-root-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "with-hosts/etc");
    std::filesystem::create_directories(dir / "empty");
    std::ofstream(dir / "with-hosts/etc/hosts") << "127.0.0.1 db.quelvaron.test\n";

    struct {
        const char* root;
        std::string conninfo;
        bool connects;
        const char* text;
    } cases[] = {
        {"empty", "host=127.0.0.1 port=" + port + " dbname=postgres user=" + user, true, user.c_str()},
        {"with-hosts", "host=db.quelvaron.test port=" + port + " dbname=postgres user=" + user, true, user.c_str()},
        // No passwd entry to take a default user name from.
        {"empty", "host=127.0.0.1 port=" + port + " dbname=postgres", false, "local user"},
        // No /etc/hosts: the name is unknown (and .test is never delegated in DNS).
        {"empty", "host=db.quelvaron.test port=" + port + " dbname=postgres user=" + user, false,
         "could not translate host name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.root) + ": " + c.conninfo);
        Outcome o = connect_from(dir / c.root, c.conninfo);
        if (!o.entered) {
            std::filesystem::remove_all(dir);
            GTEST_SKIP() << "cannot give a child a root of its own (not root, no user namespace): " << o.text;
        }
        EXPECT_EQ(o.connected, c.connects) << o.text;
        EXPECT_NE(o.text.find(c.text), std::string::npos) << o.text;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
