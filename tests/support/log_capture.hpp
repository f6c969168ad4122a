#pragma once
// The log lines of the test process, captured in a temporary file for as long
// as the object lives (then logging is off again).
//
//   qvn_test::LogCapture log("error");          // a filter of lib::log
//   ... code that logs ...
//   EXPECT_EQ(log.messages(), (std::vector<std::string>{"... connection failed: ..."}));
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/log/log.hpp"

namespace qvn_test {

class LogCapture {
public:
    explicit LogCapture(const std::string& filter = "error") {
        char path[] = "/tmp/qvn-log-XXXXXX";
        fd_ = ::mkstemp(path);
        path_ = path;
        lib::log::Settings s;
        s.filter = lib::log::Filter::parse(filter);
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
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages of the lines logged so far: what follows "<target>: ".
    std::vector<std::string> messages() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            // "date time LEVEL target: message": the time has no ": ".
            auto at = line.find(": ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 2));
        }
        return out;
    }
    // The lines logged so far, whole ("date time LEVEL target: message").
    std::vector<std::string> lines() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Waits (bounded) until `n` lines have been logged.
    bool wait_for_lines(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (messages().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace qvn_test
