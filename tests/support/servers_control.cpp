/*
 * Runs PostgreSQL and a Node-based S3 server as child processes, each with a fresh directory under
 * /tmp, and hands back a record of its pid, directory and connection data. The start functions
 * fill in a Spawn, fork it and then poll: PQping for PostgreSQL, the first line of standard output
 * for S3. A start that fails removes its directory before the exception leaves. stop() needs
 * nothing but the record, so one saved with write_state and loaded with read_state in another
 * process is enough; for that case the liveness check reads /proc when waitpid does not know the
 * pid.
 */
#include "tests/support/servers_control.hpp"

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/accounts.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace qvn_test::control {

namespace {

constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";
constexpr const char* kLoopback = "127.0.0.1";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test servers: " + what); }

// A short read throws, so a key is never padded with the zero bytes the buffer starts with.
std::string random_hex(std::size_t bytes) {
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::string raw(bytes, '\0');
    if (!in.read(raw.data(), static_cast<std::streamsize>(bytes))) fail("cannot read /dev/urandom");
    return hex_lower(raw);
}

std::string make_temp_dir(const char* tag) {
    // mkdtemp replaces the X's in place, so `pattern` itself becomes the path. The directory has
    // mode 0700, which is why start_pg hands it to the postgres account when running as root.
    std::string pattern = std::string("/tmp/") + tag + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp: " + std::string(std::strerror(errno)));
    return pattern;
}

// Binding to port 0 makes the kernel choose a free port and getsockname tells which. The socket is
// closed before the number is used, so another process can take the port in between; start_pg
// retries for that reason.
std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket: " + std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    ::inet_pton(AF_INET, kLoopback, &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        fail("cannot pick a free port: " + std::string(std::strerror(errno)));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A file that cannot be opened reads as an empty string, not as an error. Callers build on this: a
// missing PG_VERSION differs from the wanted version, and a vanished /proc entry mentions no word.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps the end, where the reason for a failure usually stands: of 5000 bytes, the last 2000 from
// offset 3000.
std::string tail(const std::string& text, std::size_t n = 2000) {
    return text.size() <= n ? text : text.substr(text.size() - n);
}

// The OS account that runs PostgreSQL when we are root (it refuses to run as root).
struct Account {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

std::optional<Account> postgres_account() {
    // Without root there is no account to switch to, and the servers run as the current user.
    if (::geteuid() != 0) return std::nullopt;
    passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) fail("running as root but there is no 'postgres' OS user (run scripts/setup)");
    Account a{pw->pw_uid, pw->pw_gid, {}};
    int n = 32;
    a.groups.resize(static_cast<std::size_t>(n));
    // With too small an array getgrouplist returns -1 and puts the needed size in `n`, so the
    // second call fits. On success `n` is the real count, and the last resize trims the list: with
    // 3 groups, from 32 entries to 3.
    if (::getgrouplist("postgres", pw->pw_gid, a.groups.data(), &n) < 0) {
        a.groups.resize(static_cast<std::size_t>(n));
        ::getgrouplist("postgres", pw->pw_gid, a.groups.data(), &n);
    }
    a.groups.resize(static_cast<std::size_t>(n));
    return a;
}

struct Spawn {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // extra "NAME=value" entries
    std::string out_path;          // standard output (appended); /dev/null when empty
    std::string err_path;          // standard error (appended); /dev/null when empty
    // When unset, the child keeps the caller's user and groups.
    std::optional<Account> as;
    int death_signal = 0;          // sent to the child when the forking thread goes away
};

// fork + exec; everything the child needs is prepared before the fork.
pid_t spawn(const Spawn& s) {
    std::vector<char*> argv;
    for (const auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    for (const auto& e : s.env) env_store.push_back(e);
    // These pointers refer into `env_store`, so it must be complete by now; adding to it later
    // could move the strings.
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The files are opened with the caller's rights, before the child changes user. O_CLOEXEC
    // closes these descriptors at exec, while the dup2 copies on 0, 1 and 2 stay open. O_APPEND
    // lets output and errors share one log, opened twice, without overwriting each other.
    int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out_fd = ::open(s.out_path.empty() ? "/dev/null" : s.out_path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int err_fd = ::open(s.err_path.empty() ? "/dev/null" : s.err_path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) fail("cannot open log files: " + std::string(std::strerror(errno)));
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) fail("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        ::dup2(in_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        // The order matters: setting groups and gid needs the privilege that setuid gives up. A
        // failure ends the child, so the program never runs with the wrong identity. _exit keeps
        // the child from running the parent's exit handlers or flushing its copied stdio buffers.
        if (s.as) {
            if (::setgroups(s.as->groups.size(), s.as->groups.data()) != 0 || ::setgid(s.as->gid) != 0 ||
                ::setuid(s.as->uid) != 0)
                ::_exit(126);
        }
        // Changing credentials clears the parent-death signal, so set it afterwards.
        if (s.death_signal != 0) {
            ::prctl(PR_SET_PDEATHSIG, s.death_signal);
            // A parent that died before prctl took effect would never trigger the signal; the
            // changed parent pid reveals this.
            if (::getppid() != parent) ::_exit(1);
        }
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
    // A failed exec is not reported here. The child ends with status 127, and the caller notices
    // it as a process that has exited.
    return pid;
}

// Whether `pid` is a live (not zombie) process, reaping it when it is our child.
bool alive(pid_t pid) {
    // For waitpid and kill, zero and negative values mean process groups or all processes. A
    // record with the default pid 0 therefore counts as not running and is never signalled.
    if (pid <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return false;
    if (r == 0) return true;  // our child, still running
    // waitpid failed, so this is not a child of ours, as when a later process stops servers it
    // read from the state file.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
    // the reliable mark. In "42 (postgres) S 1" it is at index 12 and the state letter at 14.
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return false;
    char state = line[close_paren + 2];
    return state != 'Z' && state != 'X';
}

// Searches all the arguments, not just the program name: the S3 server's program is "node", and
// "launch.js" appears only in its argument.
bool cmdline_mentions(pid_t pid, std::string_view word) {
    std::string cmd = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return cmd.find(word) != std::string::npos;
}

// Signals the process (when it still is the one we started) and waits, bounded, until it is gone.
void terminate(pid_t pid, std::string_view word, int sig) {
    // A pid from a state file may since belong to an unrelated process, so being alive is not
    // enough to signal it.
    if (!alive(pid) || !cmdline_mentions(pid, word)) return;
    ::kill(pid, sig);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (alive(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The process ignored the signal for ten seconds. After SIGKILL the wait is five seconds at
    // most, and the function returns without an error either way.
    if (alive(pid)) {
        ::kill(pid, SIGKILL);
        deadline = std::chrono::steady_clock::now() + 5s;
        while (alive(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    }
}

// Runs a command to completion (bounded); throws with its output on failure.
void run(const Spawn& s, const std::string& log, std::chrono::seconds limit) {
    pid_t pid = spawn(s);
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        // waitpid has no time limit of its own, hence the polling. It is asked before the clock is
        // checked, so a command that has just finished is not reported as timed out.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            fail(s.argv[0] + " timed out:\n" + tail(read_file(log)));
        }
        std::this_thread::sleep_for(10ms);
    }
    // Death by a signal counts as failure too, as does status 127 from a program that could not be
    // executed. `log` has to be a file the command writes to, or the message carries no output.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(s.argv.front() + " " + (s.argv.size() > 1 ? s.argv[1] : "") + " failed:\n" + tail(read_file(log)));
}

// An empty variable counts as unset; the fallback is fixed when the program is built.
std::string binary_dir() {
    if (const char* v = std::getenv("QVN_BINARY_DIR"); v != nullptr && *v != '\0') return v;
    return QVN_BINARY_DIR_DEFAULT;
}

// initdb takes seconds; a cluster made once per build tree is copied instead.
// The template lives in <build>/test-servers/pg-template and is remade when
// missing or made by another PostgreSQL version.
void copy_cluster_template(const std::optional<Account>& account, const std::string& data) {
    fs::path base = fs::path(binary_dir()) / "test-servers";
    fs::path tmpl = base / "pg-template";
    // One comparison covers both cases: a missing file reads as "", another version as its own
    // number.
    if (read_file((tmpl / "PG_VERSION").string()) != "15\n") {
        fs::create_directories(base);
        // The cluster is built under a random name and renamed when complete, so a parallel
        // process never copies a half-made template. Staying below `base` keeps the rename within
        // one directory tree.
        std::string work = (base / ("pg-template.tmp" + random_hex(4))).string();
        fs::create_directories(work);
        // initdb runs as postgres and has to create "data" in here.
        if (account && ::chown(work.c_str(), account->uid, account->gid) != 0)
            fail("chown " + work + ": " + std::strerror(errno));
        Spawn init;
        if (account) init.argv = {"runuser", "-u", "postgres", "--"};
        // "trust" lets clients in without a password, which is why the connection string in
        // start_pg has none. -N skips waiting for the files to reach the disk.
        for (std::string a : {std::string(kPgBin) + "/initdb", std::string("-D"), work + "/data",
                              std::string("-U"), std::string("postgres"), std::string("-A"), std::string("trust"),
                              std::string("-N"), std::string("-E"), std::string("UTF8"),
                              std::string("--locale=C.UTF-8")})
            init.argv.push_back(a);
        init.out_path = init.err_path = work + "/initdb.log";
        try {
            run(init, init.out_path, 120s);
        } catch (...) {
            // run() has already put the log's end into the exception, so the directory can go.
            std::error_code ec;
            fs::remove_all(work, ec);
            throw;
        }
        std::error_code ec;
        if (fs::exists(tmpl / "PG_VERSION")) fs::remove_all(tmpl, ec);  // another version's
        fs::rename(fs::path(work) / "data", tmpl, ec);  // fails when another process was first: fine
        fs::remove_all(work, ec);
        // Whoever won the rename, the template must now be there with the right version; this also
        // catches a rename that failed for another reason.
        if (read_file((tmpl / "PG_VERSION").string()) != "15\n") fail("could not prepare " + tmpl.string());
    }
    Spawn copy;
    // -a keeps owner and modes, and PostgreSQL refuses a data directory owned by another user or
    // open to others. `data` must not exist yet, or cp would put the template inside it.
    copy.argv = {"cp", "-a", tmpl.string(), data};
    copy.err_path = data + ".copy.log";
    run(copy, copy.err_path, 120s);
}

std::string source_dir() {
    if (const char* v = std::getenv("QVN_SOURCE_DIR"); v != nullptr && *v != '\0') return v;
    return QVN_SOURCE_DIR_DEFAULT;
}

}  // namespace

RunningPg start_pg(bool tied) {
    RunningPg r;
    r.dir = make_temp_dir("qvnpg");
    try {
        auto account = postgres_account();
        // Lets the postgres account enter the directory and create its socket there.
        if (account && ::chown(r.dir.c_str(), account->uid, account->gid) != 0)
            fail("chown " + r.dir + ": " + std::strerror(errno));
        std::string data = r.dir + "/data";
        std::string log = r.dir + "/postgres.log";

        copy_cluster_template(account, data);
        // Up to five tries, attempts 0 to 4, each with a new port but the same data directory.
        for (int attempt = 0;; ++attempt) {
            std::uint16_t port = free_loopback_port();
            Spawn srv;
            // -k puts the Unix socket in the server's own directory instead of the shared default
            // one. The settings that are off trade crash safety for speed, as the data is thrown
            // away.
            srv.argv = {std::string(kPgBin) + "/postgres", "-D", data, "-p", std::to_string(port), "-k", r.dir,
                        "-c", "listen_addresses=" + std::string(kLoopback), "-c", "fsync=off",
                        "-c", "synchronous_commit=off", "-c", "full_page_writes=off",
                        "-c", "max_connections=300", "-c", "shared_buffers=64MB"};
            srv.out_path = srv.err_path = log;
            srv.as = account;
            // The kernel sends this when the forking thread ends, so a tied server has to be
            // started from a thread that lives as long as the server is needed.
            srv.death_signal = tied ? SIGQUIT : 0;
            pid_t pid = spawn(srv);

            std::string conninfo = "host=" + std::string(kLoopback) + " port=" + std::to_string(port) +
                                   " user=postgres dbname=postgres connect_timeout=2";
            auto deadline = std::chrono::steady_clock::now() + 60s;
            bool ready = false;
            while (std::chrono::steady_clock::now() < deadline) {
                // A server that has died ends the wait at once instead of after 60 seconds.
                if (!alive(pid)) break;
                // While the server is still starting up, PQping gives a different result and the
                // loop goes on.
                if (::PQping(conninfo.c_str()) == PQPING_OK) {
                    ready = true;
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
            if (ready) {
                r.pid = pid;
                r.server = PgServer{kLoopback, port, "postgres", r.dir};
                return r;
            }
            terminate(pid, "postgres", SIGQUIT);
            std::string text = read_file(log);
            // Only a lost race for the port is worth another try; other errors would come back the
            // same.
            bool port_taken = text.find("could not bind") != std::string::npos ||
                              text.find("could not create any TCP/IP sockets") != std::string::npos;
            if (!port_taken || attempt >= 4) fail("PostgreSQL did not start:\n" + tail(text));
            // The log is appended to, so without this the next attempt would be judged by this
            // one's messages.
            std::ofstream(log, std::ios::trunc);
        }
    } catch (...) {
        // With an error code, a failed removal does not replace the exception being passed on.
        std::error_code ec;
        fs::remove_all(r.dir, ec);
        throw;
    }
}

RunningS3 start_s3(bool tied) {
    std::string launcher = source_dir() + "/tools/s3/launch.js";
    std::string package = source_dir() + "/tools/s3/node_modules/@20minutes/s3rver";
    // Both checks come before the directory is made, so there is nothing to clean up when they
    // throw.
    if (!fs::exists(launcher)) fail(launcher + " not found");
    if (!fs::exists(package)) fail("the S3 test server is not installed in tools/s3 (run scripts/setup)");

    RunningS3 r;
    r.dir = make_temp_dir("qvns3");
    try {
        std::string key = "qvn" + random_hex(8);
        std::string secret = random_hex(20);
        std::string port_file = r.dir + "/port";
        std::string log = r.dir + "/s3.log";
        Spawn s;
        s.argv = {"node", "--openssl-legacy-provider", launcher, "--directory", r.dir + "/data"};
        // The keys are new for each server and travel in the environment, so they do not show on
        // its command line.
        s.env = {"S3_ACCESS_KEY=" + key, "S3_SECRET_KEY=" + secret};
        // Standard output serves as the channel for the port: none is passed in, and the loop
        // below reads back the one printed. Errors go to a separate log to keep this file clean.
        s.out_path = port_file;
        s.err_path = log;
        s.death_signal = tied ? SIGTERM : 0;
        pid_t pid = spawn(s);

        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text = read_file(port_file);
            // Waits for the newline so that a partly written number is not used, such as "45" of
            // "4568".
            if (auto nl = text.find('\n'); nl != std::string::npos) {
                int port = std::atoi(text.substr(0, nl).c_str());
                // atoi gives 0 for text that is no number, so such a line leads to the failure
                // path below.
                if (port <= 0 || port > 65535) break;
                r.pid = pid;
                r.server.host = kLoopback;
                r.server.port = static_cast<std::uint16_t>(port);
                r.server.endpoint = "http://" + std::string(kLoopback) + ":" + std::to_string(port);
                r.server.access_key = key;
                r.server.secret_key = secret;
                return r;
            }
            if (!alive(pid)) break;
            std::this_thread::sleep_for(20ms);
        }
        // Stops the server first, then reads the log for the message while the directory still
        // exists.
        terminate(pid, "launch.js", SIGTERM);
        fail("the S3 test server did not start:\n" + tail(read_file(log)));
    } catch (...) {
        std::error_code ec;
        fs::remove_all(r.dir, ec);
        throw;
    }
}

// The process is stopped before its directory is removed, so it does not write there during the
// removal. A default-made record does nothing: pid 0 is not alive and the directory name is empty.
void stop(const RunningPg& pg) {
    // Immediate shutdown: the cluster is thrown away anyway.
    terminate(pg.pid, "postgres", SIGQUIT);
    std::error_code ec;
    if (!pg.dir.empty()) fs::remove_all(pg.dir, ec);
}

void stop(const RunningS3& s3) {
    terminate(s3.pid, "launch.js", SIGTERM);
    std::error_code ec;
    if (!s3.dir.empty()) fs::remove_all(s3.dir, ec);
}

void write_state(const std::string& path, const State& state) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary file lies beside the target because rename replaces a file atomically only
    // within one file system.
    std::string tmp = path + ".tmp";
    {
        // The file will hold the S3 secret, so it is created readable by its owner alone; the
        // stream then reopens it and leaves the mode as it is.
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) fail("cannot write " + tmp + ": " + std::strerror(errno));
        ::close(fd);
        std::ofstream out(tmp, std::ios::trunc);
        // A server that is not set writes no lines, and read_state leaves it unset in turn.
        if (state.pg) {
            const auto& p = *state.pg;
            out << "pg.host=" << p.server.host << "\npg.port=" << p.server.port << "\npg.superuser="
                << p.server.superuser << "\npg.socket_dir=" << p.server.socket_dir << "\npg.pid=" << p.pid
                << "\npg.dir=" << p.dir << "\n";
        }
        if (state.s3) {
            const auto& s = *state.s3;
            out << "s3.host=" << s.server.host << "\ns3.port=" << s.server.port << "\ns3.endpoint="
                << s.server.endpoint << "\ns3.access_key=" << s.server.access_key
                << "\ns3.secret_key=" << s.server.secret_key << "\ns3.pid=" << s.pid << "\ns3.dir=" << s.dir
                << "\n";
        }
        // Errors show up here, before the rename, so a failed write leaves the earlier state file
        // in place.
        if (!out.flush()) fail("cannot write " + tmp);
    }
    fs::rename(tmp, path);
}

std::optional<State> read_state(const std::string& path) {
    std::ifstream in(path);
    // No file means no recorded servers, which is different from a file that holds none.
    if (!in) return std::nullopt;
    std::map<std::string, std::string> kv;
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=', so a value may contain more of them: "a=b=c" gives "b=c". Lines
        // without one are skipped.
        auto eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // A missing key reads as "" and becomes 0. For a pid this means stop() signals nothing and
    // just removes the directory.
    auto num = [&](const std::string& k) { return std::atoi(kv[k].c_str()); };
    State st;
    // The port key marks whether the server was recorded at all.
    if (kv.count("pg.port")) {
        RunningPg p;
        p.server = PgServer{kv["pg.host"], static_cast<std::uint16_t>(num("pg.port")), kv["pg.superuser"],
                            kv["pg.socket_dir"]};
        p.pid = num("pg.pid");
        p.dir = kv["pg.dir"];
        st.pg = p;
    }
    if (kv.count("s3.port")) {
        RunningS3 s;
        s.server.host = kv["s3.host"];
        s.server.port = static_cast<std::uint16_t>(num("s3.port"));
        s.server.endpoint = kv["s3.endpoint"];
        s.server.access_key = kv["s3.access_key"];
        s.server.secret_key = kv["s3.secret_key"];
        s.pid = num("s3.pid");
        s.dir = kv["s3.dir"];
        st.s3 = s;
    }
    return st;
}

}  // namespace qvn_test::control
