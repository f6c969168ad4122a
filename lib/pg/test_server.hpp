/*
 * The first call to Server::get() does the slow work: it creates a temporary data directory, forks
 * postgres on a port picked by free_port(), and polls with pg_isready until the server answers.
 * After that, uri() and psql() only build on the stored port. The destructor of the static
 * instance stops the child and then deletes its directory. Setup runs chown and runuser, so the
 * test process needs root.
 */
#pragma once
// A throwaway PostgreSQL server for the client's tests: initdb as the postgres
// user, loopback only, a free port, fsync off. One per test process, stopped at exit.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace lib::pg::testing {

// Binding to port 0 makes the kernel choose a port, which getsockname reads back. The socket is
// closed before returning, so the number is not reserved and another process can take it first;
// the constructor therefore tries several ports.
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

class Server {
public:
    static Server& get() {
        // Initialised once even with concurrent callers. If the constructor throws, the next call
        // runs it again.
        static Server s;
        return s;
    }
    int port() const { return port_; }
    std::string uri(const std::string& db = "postgres") const {
        return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + db;
    }
    void psql(const std::string& sql) const {
        std::string cmd = "psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " + std::to_string(port_) +
                          " -U postgres -d postgres -c \"" + sql + "\" >/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("psql failed: " + sql);
    }
    ~Server() {
        // The guard matters because kill with pid -1 would signal every process the caller may
        // signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGQUIT);
            // Waiting for the exit keeps the server from using its files while they are removed.
            int st;
            ::waitpid(pid_, &st, 0);
        }
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    Server() {
        const std::string bin = "/usr/lib/postgresql/15/bin/";
        // mkdtemp overwrites the X's in place, so this must be a writable array.
        char tmpl[] = "/tmp/qvn-pg-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // mkdtemp makes the directory private to its creator, so ownership changes before initdb
        // runs as postgres.
        std::string sh = "chown postgres " + dir_ + " && runuser -u postgres -- " + bin +
                         "initdb -A trust -U postgres -E UTF8 --no-sync -D " + dir_ + "/data >/dev/null 2>&1";
        if (std::system(sh.c_str()) != 0) throw std::runtime_error("initdb failed");
        for (int tries = 0; tries < 20; ++tries) {
            port_ = free_port();
            pid_t pid = ::fork();
            if (pid == 0) {
                // The server goes when the test process goes, however it ends.
                ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
                int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::dup2(null, 2);
                // Groups are changed before the user, since setuid gives up the right to change
                // them.
                if (passwd* pw = ::getpwnam("postgres")) {
                    ::setgroups(0, nullptr);
                    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(126);
                }
                std::string port = std::to_string(port_);
                std::string data = dir_ + "/data";
                std::string exe = bin + "postgres";
                ::execl(exe.c_str(), "postgres", "-D", data.c_str(),
                         "-p", port.c_str(), "-k", dir_.c_str(), "-c", "listen_addresses=127.0.0.1", "-c",
                         "fsync=off", "-c", "full_page_writes=off", "-c", "synchronous_commit=off", "-c",
                         "max_connections=200", nullptr);
                ::_exit(127);
            }
            pid_ = pid;
            // Sleeps alone allow 300 * 50 ms = 15 s per port.
            for (int i = 0; i < 300; ++i) {
                std::string cmd = "pg_isready -q -h 127.0.0.1 -p " + std::to_string(port_);
                if (std::system(cmd.c_str()) == 0) return;
                int st;
                // WNOHANG gives 0 while the child runs, so only its exit ends the polling early.
                if (::waitpid(pid_, &st, WNOHANG) == pid_) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ::kill(pid_, SIGQUIT);
            int st;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
        }
        throw std::runtime_error("postgres did not start");
    }

    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace lib::pg::testing
