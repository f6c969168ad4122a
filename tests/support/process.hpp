#pragma once
// Runs a program (by default the built `quelvaron` binary) as a child process
// with a chosen argument list and a chosen environment, and captures its
// standard output, standard error and exit status.
//
//   auto r = qvn_test::run({.args = {"--version"}});
//   EXPECT_EQ(r.out, "quelvaron 0.1.7\n");
//   EXPECT_EQ(r.exit_code(), 0);
//
//   qvn_test::Process p({.env = {{"QVN_AUTH_SECRET", "s"}, ...}});
//   auto line = p.wait_for_line(qvn_test::Stream::Out,
//                               [](std::string_view l) { return l == "}"; }, 10s);
//   p.terminate();
//   auto st = p.wait(5s);
//
// The child's environment is exactly `env` unless `inherit_env` is set, in
// which case it is the test process's environment with `env` laid over it
// (and the names in `unset` removed). The service binary also gets the test's
// sanitizer settings (TSAN_OPTIONS and the like) unless `env` names them.
// Standard input is /dev/null.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qvn_test {

using namespace std::chrono_literals;

// Path of the built service binary: $QVN_BINARY_DIR/quelvaron, else the build
// directory known at compile time.
std::string binary_path();

using EnvMap = std::map<std::string, std::string>;

struct ProcessOptions {
    std::vector<std::string> args = {};     // argv[1..]
    EnvMap env = {};                        // the child's environment (see above)
    bool inherit_env = false;               // start from the test's own environment
    std::vector<std::string> unset = {};    // names removed when inheriting
    std::string program = {};               // empty: binary_path()
    std::optional<std::string> argv0 = {};  // empty: `program`
    std::string cwd = {};                   // empty: the test's working directory
};

// How a child ended.
struct ExitStatus {
    bool exited = false;   // ended through exit()
    int code = -1;         // exit status when `exited`
    int signal = 0;        // terminating signal when killed
    bool timed_out = false;  // killed by us because a deadline passed

    // The exit status, or -1 when the child did not exit normally.
    int exit_code() const { return exited ? code : -1; }
    std::string describe() const;
};

struct RunResult {
    std::string out;
    std::string err;
    ExitStatus status;
    int exit_code() const { return status.exit_code(); }
};

enum class Stream { Out, Err };

// A running child. The destructor kills it (SIGKILL) and reaps it if it is
// still running. Output is collected by a background thread as it arrives.
class Process {
public:
    explicit Process(const ProcessOptions& options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Everything the child has written so far.
    std::string out() const;
    std::string err() const;

    // Waits until a complete line (without its newline) of the stream
    // satisfies `pred`, and returns it; nullopt when `timeout` passes first or
    // the stream ends without such a line. Lines are searched from the start of
    // the output each time, so a line that already arrived is found too.
    std::optional<std::string> wait_for_line(Stream stream,
                                             const std::function<bool(std::string_view)>& pred,
                                             std::chrono::milliseconds timeout);
    // Waits until the stream's text so far satisfies `pred`; false on timeout
    // or when the stream ended without it.
    bool wait_for_output(Stream stream, const std::function<bool(std::string_view)>& pred,
                         std::chrono::milliseconds timeout);

    void terminate();  // SIGTERM
    void kill();       // SIGKILL
    void signal(int sig);

    // True while the child has not been reaped and waitpid says it runs.
    bool running();

    // Waits for the child to end and for its output to be drained. When the
    // timeout passes, the child is killed with SIGKILL and `timed_out` is set.
    ExitStatus wait(std::chrono::milliseconds timeout = 10s);

private:
    void reader_loop(int out_fd, int err_fd);
    bool reap(bool block);

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string out_, err_;
    bool out_eof_ = false, err_eof_ = false;
    int wake_[2] = {-1, -1};  // written to stop the reader early
    std::thread reader_;
};

// Starts the child and waits for it to end (killing it after `timeout`).
RunResult run(const ProcessOptions& options, std::chrono::milliseconds timeout = 10s);

// An environment with the two required secrets set, for tests that need the
// service to get past reading its settings.
EnvMap base_env();

}  // namespace qvn_test
