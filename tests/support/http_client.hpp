#pragma once
// A libcurl HTTP client for the end-to-end tests: one request per call, on a
// fresh connection, with a bounded time.
//
//   auto r = qvn_test::http_request("http://127.0.0.1:7220/api/object-id");
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn_test {

enum class HttpVersion {
    Http1,              // HTTP/1.1
    H2PriorKnowledge,   // cleartext HTTP/2 without upgrade
    H2Alpn,             // https, "h2" offered first by ALPN
    Http1OnlyAlpn,      // https, only "http/1.1" offered
};

struct HttpOptions {
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::optional<std::string> body = {};  // sent as is when set
    HttpVersion version = HttpVersion::Http1;
    std::string ca_file = {};  // https: trust this CA (empty: no verification)
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

struct HttpResponse {
    int curl_code = 0;        // CURLcode; 0 on success
    std::string error;        // libcurl's message when curl_code != 0
    long status = 0;
    int version = 0;          // 11 or 20
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::string body;

    bool ok() const { return curl_code == 0; }
    // The first value of a header, if present.
    std::optional<std::string> header(std::string_view name) const;
    // Every value of a header, in order.
    std::vector<std::string> headers_named(std::string_view name) const;
};

HttpResponse http_request(const std::string& url, const HttpOptions& options = {});

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace qvn_test
