// The child-process helper that the end-to-end tests drive the binary with.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/process.hpp"

using namespace qvn_test;

namespace {
// `args` holds what follows the program name, so the script is the operand of "-c".
ProcessOptions sh(std::string script, EnvMap env = {}) {
    return {.args = {"-c", std::move(script)}, .env = std::move(env), .program = "/bin/sh"};
}
}  // namespace

TEST(SupportProcess, CapturesBothStreamsAndExitStatus) {
    // The first printf writes no final newline, which shows that output is captured as written and
    // not line by line.
    auto r = run(sh("printf 'a\\nb'; printf 'oops\\n' >&2; exit 3"));
    EXPECT_EQ(r.out, "a\nb");
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.exit_code(), 3);
    EXPECT_FALSE(r.status.timed_out);
}

TEST(SupportProcess, EnvironmentIsExactlyTheChosenOne) {
    ::setenv("QVN_SUPPORT_LEAK", "1", 1);
    // PWD, SHLVL and _ are set by the shell itself, so they are filtered out, and sorting gives a
    // fixed order. The variable set in the parent must not appear, while B must, although it is
    // empty.
    auto r = run(sh("env | grep -v '^PWD=' | grep -v '^SHLVL=' | grep -v '^_=' | sort", {{"A", "x y"}, {"B", ""}}));
    EXPECT_EQ(r.out, "A=x y\nB=\n");

    ProcessOptions inherit = sh("echo \"$QVN_SUPPORT_LEAK/$A\"", {{"A", "2"}});
    inherit.inherit_env = true;
    EXPECT_EQ(run(inherit).out, "1/2\n");
    // `unset` is applied on top of the inherited environment: the output goes from "1/2" to "/2".
    inherit.unset = {"QVN_SUPPORT_LEAK"};
    EXPECT_EQ(run(inherit).out, "/2\n");
    ::unsetenv("QVN_SUPPORT_LEAK");
}

TEST(SupportProcess, ArgumentsAndArgv0) {
    // After the script, sh -c takes the next argument as $0 and the one after it as $1. "one two"
    // arrives as a single argument, so no splitting at blanks takes place.
    ProcessOptions o{.args = {"-c", "echo \"$0|$1\"", "zero", "one two"}, .program = "/bin/sh"};
    EXPECT_EQ(run(o).out, "zero|one two\n");
}

TEST(SupportProcess, TimeoutKillsTheChild) {
    // With exec, sleep takes over the shell's process, so the kill hits the process that holds the
    // output pipes and leaves no orphan keeping them open.
    auto r = run(sh("echo started; exec sleep 30"), 300ms);
    EXPECT_TRUE(r.status.timed_out);
    // Death by a signal is not an exit, and what was printed before the kill is still returned.
    EXPECT_FALSE(r.status.exited);
    EXPECT_EQ(r.status.signal, SIGKILL);
    EXPECT_EQ(r.out, "started\n");
}

TEST(SupportProcess, BackgroundHandleWaitsForLinesAndSignals) {
    Process p(sh("echo one; echo two >&2; echo 'ready now'; exec sleep 30"));
    auto line = p.wait_for_line(Stream::Out, [](std::string_view l) { return l.starts_with("ready"); }, 10s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "ready now");
    // A line that arrived earlier is still found.
    EXPECT_TRUE(p.wait_for_line(Stream::Err, [](std::string_view l) { return l == "two"; }, 10s));
    // A line that never comes: the deadline ends the wait.
    EXPECT_FALSE(p.wait_for_line(Stream::Out, [](std::string_view l) { return l == "never"; }, 100ms));
    EXPECT_TRUE(p.running());
    p.terminate();
    auto st = p.wait(10s);
    EXPECT_EQ(st.signal, SIGTERM);
    EXPECT_FALSE(st.timed_out);
    EXPECT_FALSE(p.running());
    // Waiting for lines consumes nothing: the full output is still there, with the stderr line
    // kept apart.
    EXPECT_EQ(p.out(), "one\nready now\n");
}

TEST(SupportProcess, WaitForLineStopsWhenTheStreamEnds) {
    Process p(sh("echo partial"));
    EXPECT_FALSE(p.wait_for_line(Stream::Out, [](std::string_view l) { return l == "x"; }, 10s));
    EXPECT_EQ(p.wait().exit_code(), 0);
}

TEST(SupportProcess, DestructorKillsARunningChild) {
    // Declared outside the block so that the number outlives the Process object.
    pid_t pid;
    {
        Process p(sh("exec sleep 30"));
        pid = p.pid();
        ASSERT_GT(pid, 0);
    }
    // Reaped: the pid no longer names our child.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(SupportProcess, MissingProgramThrows) {
    // A failed start surfaces in the constructor, not as an exit status to be checked later.
    EXPECT_THROW(Process({.program = "/nonexistent/quelvaron-nothing"}), std::runtime_error);
}
