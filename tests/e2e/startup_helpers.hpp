#pragma once
// Shared by the start-up end-to-end tests: a loopback TCP listener that stands
// in for the database host, and a run of the binary up to its printed
// settings and configuration.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "tests/support/process.hpp"

namespace qvn_e2e {

using namespace std::chrono_literals;

// Listens on 127.0.0.1 at a free port; the kernel completes connections
// without accept(), which is all a host wait needs.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("listener");
        }
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return port_; }
    std::string db_uri() const { return "postgres://127.0.0.1:" + std::to_string(port_) + "/quelvaron"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on which nothing listens (bound, never listening, then closed).
inline int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Number of lines that are exactly "}" (the ends of the printed blocks).
inline int closed_blocks(std::string_view text) {
    int n = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) break;
        if (text.substr(pos, nl - pos) == "}") ++n;
        pos = nl + 1;
    }
    return n;
}

struct Printed {
    std::string out;
    std::string err;
    bool complete = false;  // both blocks were printed
};

// Starts the binary with `env` (the database URI pointing at a closed port
// unless `env` names one), waits until the printed Env and Config are complete
// and stops it.
inline Printed run_until_printed(qvn_test::EnvMap env) {
    // Unless the caller names a database, point at a closed port: start-up then stays in the
    // database wait once both blocks are printed, so nothing after it (web root, listeners)
    // writes to standard error while the output is being read.
    std::string closed_db;
    {
        Listener db;
        closed_db = db.db_uri();
    }
    env.try_emplace("QVN_DB_URI", closed_db);
    qvn_test::Process p({.env = env});
    Printed r;
    r.complete = p.wait_for_output(qvn_test::Stream::Out,
                                   [](std::string_view t) { return closed_blocks(t) >= 2; }, 20s);
    p.kill();
    p.wait(10s);
    r.out = p.out();
    r.err = p.err();
    return r;
}

inline std::string env_block(const std::string& text) { return text.substr(0, text.find("\n}\n") + 3); }

inline std::string config_block(const std::string& text) {
    std::size_t start = text.find("\n}\n");
    if (start == std::string::npos) return "";
    start += 3;
    std::size_t end = text.find("\n}\n", start);
    if (end == std::string::npos) return "";
    return text.substr(start, end + 3 - start);
}

inline const char* const kEmptyConfig =
    "Config {\n"
    "    tables: {},\n"
    "    proxies: {},\n"
    "    values: [],\n"
    "}\n";

}  // namespace qvn_e2e
