#pragma once
// Checks that a write route reads its body only after the token check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/http/test_util.hpp"

namespace qvn_test {

// Without a valid token the body is not read at all: a body that could not
// be read whole (declared past the bound, waiting for "100 Continue", broken
// chunk framing) still gets the bare 401. With the token, the same requests
// reach the body and its rules. `request_line` is e.g. "PUT /path".
inline void expect_token_before_body(std::uint16_t port, const std::string& request_line, const std::string& token) {
    struct Raw {
        std::string head, body, token_answer;
    };
    for (const Raw& c : std::vector<Raw>{
             {"Content-Length: 1073741824\r\nExpect: 100-continue\r\n", "", "HTTP/1.1 413 "},
             {"Content-Length: 10\r\nExpect: 100-continue\r\n", "", "HTTP/1.1 100 Continue\r\n"},
             {"Transfer-Encoding: chunked\r\n", "zz\r\n[]\r\n0\r\n\r\n", "HTTP/1.1 400 "},
         }) {
        for (bool with_token : {false, true}) {
            lib::http::testing::RawClient raw(port);
            raw.send(request_line + " HTTP/1.1\r\nHost: x\r\nauthorization: Bearer " + token +
                     (with_token ? "" : "x") + "\r\n" + c.head + "\r\n" + c.body);
            const std::string all = raw.read_until("\r\n\r\n", std::chrono::seconds(30));
            const std::string what = request_line + " " + c.head;
            if (with_token) {
                EXPECT_EQ(all.rfind(c.token_answer, 0), 0u) << what << all;
            } else {
                EXPECT_EQ(all.rfind("HTTP/1.1 401 ", 0), 0u) << what << all;
                EXPECT_NE(all.find("content-length: 0\r\n"), std::string::npos) << what << all;
            }
        }
    }
}

}  // namespace qvn_test
