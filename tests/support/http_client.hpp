#pragma once
// The HTTP client of the end-to-end tests: the libcurl client of the tests
// (lib/http/test_client.hpp), one request per call, on a fresh connection,
// with a bounded time.
//
//   auto r = qvn_test::http_request("http://127.0.0.1:7220/api/object-id");
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
#include "lib/http/test_client.hpp"

namespace qvn_test {

using lib::http::testing::http_request;
using lib::http::testing::HttpOptions;
using lib::http::testing::HttpResponse;
using lib::http::testing::HttpVersion;

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace qvn_test
