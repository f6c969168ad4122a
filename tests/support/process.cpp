/*
 * Starts a child with posix_spawn and gathers its output while the test goes on. The constructor
 * connects the child's stdout and stderr to two pipes and hands their read ends to one reader
 * thread, which appends to out_ and err_ under mu_ and notifies cv_; the wait functions sleep on
 * cv_ and look again at each change. Exit is tracked apart from output: reap stores the waitpid
 * result in status_, after which the pid is not signalled again. status_ has no lock, so signal,
 * running, wait and the destructor belong to one thread.
 */
#include "tests/support/process.hpp"

#include "tests/support/accounts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qvn_test {

#ifndef QVN_BINARY_DIR_DEFAULT
#define QVN_BINARY_DIR_DEFAULT "."
#endif

std::string binary_path() {
    const char* dir = std::getenv("QVN_BINARY_DIR");
    std::string base = (dir && *dir) ? dir : QVN_BINARY_DIR_DEFAULT;
    return base + "/quelvaron";
}

EnvMap base_env() {
    return {{"QVN_AUTH_SECRET", kAuthSecret}, {"QVN_AUTH_DEFAULT_PASSWORD", kAdminPassword}};
}

std::string ExitStatus::describe() const {
    std::string s;
    if (exited) {
        s = "exit " + std::to_string(code);
    } else if (signal != 0) {
        s = "signal " + std::to_string(signal);
    } else {
        s = "unknown";
    }
    if (timed_out) s += " (timed out)";
    return s;
}

namespace {

// The sanitizers' settings of the test run, for a child that is the service:
// a sanitizer build of it then reports where the run says (log_path=...).
constexpr const char* kSanitizerOptions[] = {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

// Also matches a service started through another program, when one argument equals binary_path()
// exactly; a different spelling of the same path does not count.
bool runs_service(const ProcessOptions& o) {
    const std::string service = binary_path();
    if (o.program.empty() || o.program == service) return true;
    return std::find(o.args.begin(), o.args.end(), service) != o.args.end();
}

std::vector<std::string> build_env(const ProcessOptions& o) {
    EnvMap merged;
    if (!o.inherit_env && runs_service(o)) {
        for (const char* name : kSanitizerOptions) {
            if (const char* v = std::getenv(name)) merged[name] = v;
        }
    }
    if (o.inherit_env) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view kv(*e);
            auto eq = kv.find('=');
            if (eq == std::string_view::npos) continue;
            // emplace keeps the first of two equal names. The split is at the first '=', so
            // "A=b=c" gives the name A and the value "b=c".
            merged.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
        }
        for (const auto& name : o.unset) merged.erase(name);
    }
    // Laid on last, so a name given here wins over inherited and sanitizer values and survives
    // being listed in unset.
    for (const auto& [k, v] : o.env) merged[k] = v;
    std::vector<std::string> out;
    out.reserve(merged.size());
    for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
    return out;
}

// The pointers lead into v's own strings, so v must stay alive and unchanged until posix_spawn has
// used them. The final nullptr ends the list, as exec expects.
std::vector<char*> c_array(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

void throw_errno(const char* what, int err) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(err));
}

}  // namespace

Process::Process(const ProcessOptions& options) {
    std::string program = options.program.empty() ? binary_path() : options.program;
    std::vector<std::string> argv_s;
    argv_s.push_back(options.argv0.value_or(program));
    argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_s = build_env(options);
    auto argv = c_array(argv_s);
    auto envp = c_array(env_s);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these descriptors out of the child, where the dup2 copies on 1 and 2
    // lose the flag and stay open. A leaked write end would hold back end of file.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw_errno("pipe2", errno);
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        close(out_pipe[0]);
        close(out_pipe[1]);
        throw_errno("pipe2", e);
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    // An ignored or blocked signal is inherited across exec; resetting both lets SIGTERM reach the
    // child whatever the test process has set up.
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    int rc = posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // While the parent held a write end, the reader would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        pid_ = -1;
        throw_errno(("spawning " + program).c_str(), rc);
    }
    // The child is already running here, and a throwing constructor gets no destructor call, so
    // this branch has to kill, reap and close by itself.
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        int e = errno;
        ::kill(pid_, SIGKILL);
        reap(true);
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw_errno("pipe2", e);
    }
    reader_ = std::thread([this, o = out_pipe[0], e = err_pipe[0]] { reader_loop(o, e); });
}

Process::~Process() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    if (reader_.joinable()) {
        // Anything still holding the pipes (a grandchild) must not keep us here.
        char c = 0;
        [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
        reader_.join();
    }
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

void Process::reader_loop(int out_fd, int err_fd) {
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        int n = ::poll(fds, 3, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents != 0) break;
        for (int i = 0; i < 2; ++i) {
            // poll skips negative descriptors, so a closed stream stays out of the set. A hang-up
            // also lands in the read, which hands over leftover bytes before it returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            std::lock_guard lock(mu_);
            if (got > 0) {
                (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(got));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
                (i == 0 ? out_eof_ : err_eof_) = true;
            }
            cv_.notify_all();
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0) ::close(fds[i].fd);
    }
    std::lock_guard lock(mu_);
    // Set on the wake-up and on a poll failure too, or waiters would sleep until their deadline.
    out_eof_ = err_eof_ = true;
    cv_.notify_all();
}

std::string Process::out() const {
    std::lock_guard lock(mu_);
    return out_;
}

std::string Process::err() const {
    std::lock_guard lock(mu_);
    return err_;
}

// pred runs with mu_ held, so it must not call out() or err(), which lock the same mutex. It is
// tried before the end-of-stream check, so the last text still counts.
bool Process::wait_for_output(Stream stream, const std::function<bool(std::string_view)>& pred,
                              std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    for (;;) {
        const std::string& text = stream == Stream::Out ? out_ : err_;
        if (pred(text)) return true;
        bool eof = stream == Stream::Out ? out_eof_ : err_eof_;
        if (eof) return false;
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            const std::string& t = stream == Stream::Out ? out_ : err_;
            return pred(t);
        }
    }
}

std::optional<std::string> Process::wait_for_line(Stream stream,
                                                  const std::function<bool(std::string_view)>& pred,
                                                  std::chrono::milliseconds timeout) {
    std::optional<std::string> found;
    std::size_t scanned = 0;  // offset of the first line not yet tested
    wait_for_output(
        stream,
        [&](std::string_view text) {
            for (;;) {
                // scanned outlives each call of this lambda, so a line is tested once: with
                // "a\nb", "a" is tested and scanned becomes 2, while "b" waits for its newline and
                // does not count if the stream ends first.
                auto nl = text.find('\n', scanned);
                if (nl == std::string_view::npos) return false;
                std::string_view line = text.substr(scanned, nl - scanned);
                scanned = nl + 1;
                if (pred(line)) {
                    found = std::string(line);
                    return true;
                }
            }
        },
        timeout);
    return found;
}

void Process::signal(int sig) {
    // Once the child is reaped, its pid may belong to another process, so nothing is sent.
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}
void Process::terminate() { signal(SIGTERM); }
void Process::kill() { signal(SIGKILL); }

bool Process::reap(bool block) {
    if (status_) return true;
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return false;
        // A waitpid failure other than EINTR stores this default status, so callers stop waiting
        // and describe() says "unknown".
        ExitStatus s;
        if (r == pid_) {
            if (WIFEXITED(st)) {
                s.exited = true;
                s.code = WEXITSTATUS(st);
            } else if (WIFSIGNALED(st)) {
                s.signal = WTERMSIG(st);
            }
        }
        status_ = s;
        return true;
    }
}

bool Process::running() { return pid_ > 0 && !reap(false); }

ExitStatus Process::wait(std::chrono::milliseconds timeout) {
    if (status_) {
        if (reader_.joinable()) reader_.join();
        return *status_;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    // Poll for the exit; the reader thread owns the pipes.
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            reap(true);
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // The pipes close once the child (and anything holding its ends) is gone.
    {
        std::unique_lock lock(mu_);
        // Bounded, since a grandchild may keep the pipes open after the child ends; what has
        // arrived by then is what out() and err() return.
        cv_.wait_until(lock, std::chrono::steady_clock::now() + 5s,
                       [&] { return out_eof_ && err_eof_; });
    }
    if (timed_out) status_->timed_out = true;
    return *status_;
}

RunResult run(const ProcessOptions& options, std::chrono::milliseconds timeout) {
    Process p(options);
    RunResult r;
    r.status = p.wait(timeout);
    r.out = p.out();
    r.err = p.err();
    return r;
}

}  // namespace qvn_test
