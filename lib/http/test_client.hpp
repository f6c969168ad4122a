#pragma once
// The libcurl client of the tests: an independent HTTP/1.1 and HTTP/2 client
// (plain, prior knowledge, TLS with ALPN) for the server's tests and the
// service's end-to-end tests. Each request runs on a fresh connection with a
// bounded time; no "Expect: 100-continue", no default "accept" and no proxy
// unless a header of the caller's asks for one.
//
//   auto r = lib::http::testing::http_request("http://127.0.0.1:7220/api/object-id");
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace lib::http::testing {

enum class HttpVersion {
    Http1,              // HTTP/1.1
    H2PriorKnowledge,   // cleartext HTTP/2 without upgrade
    H2Alpn,             // https, "h2" offered first by ALPN
    Http1OnlyAlpn,      // https, only "http/1.1" offered
};

struct HttpOptions {
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers = {};  // an empty value sends the header empty
    std::optional<std::string> body = {};                           // sent as is when set
    HttpVersion version = HttpVersion::Http1;
    std::string ca_file = {};  // https: trust this CA (empty: no verification)
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    std::size_t abort_after = 0;  // end the transfer after this many body bytes (0: never)
    bool certinfo = false;        // collect the subjects of the server's certificate chain
    std::string request_target = {};  // sent as it is instead of the URL's path and query (empty: the URL's)
};

struct HttpResponse {
    int curl_code = 0;        // CURLcode; 0 on success
    std::string error;        // libcurl's message when curl_code != 0
    long status = 0;
    int version = 0;          // 10, 11 or 20
    std::vector<std::pair<std::string, std::string>> headers;  // of the last head; names lower-cased, in order
    std::string body;
    std::string raw_headers;                  // every head as received, interim ones included
    std::vector<std::string> cert_subjects;   // with certinfo, in chain order

    bool ok() const { return curl_code == 0; }
    // The first value of a header, if present.
    std::optional<std::string> header(std::string_view name) const;
    // Every value of a header, in order.
    std::vector<std::string> headers_named(std::string_view name) const;
};

HttpResponse http_request(const std::string& url, const HttpOptions& options = {});

// GETs one after another on one reused handle (one connection when keep-alive
// works); `new_connections` receives how many connections were opened.
std::vector<HttpResponse> http_sequence(const std::vector<std::string>& urls, long* new_connections);

// GETs at once over one multiplexed HTTP/2 connection (https URLs with ALPN;
// libcurl does not multiplex over prior-knowledge connections).
std::vector<HttpResponse> http_parallel_h2(const std::vector<std::string>& urls, const std::string& ca_file);

// One request whose answer is read in the background as it arrives (an
// event stream): the body so far can be looked at, waited on, and the
// transfer ended at any time. `options.timeout` bounds the whole transfer.
//
//   HttpStream s("http://127.0.0.1:7220/web-sse", {.version = HttpVersion::H2PriorKnowledge});
//   ASSERT_TRUE(s.wait_for([](std::string_view body) { return body.find("data: x") != body.npos; }, 10s));
class HttpStream {
public:
    explicit HttpStream(std::string url, HttpOptions options = {});
    ~HttpStream();  // ends the transfer
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    // The body received so far.
    std::string body() const;
    // Waits until the body so far satisfies `pred`; false when `timeout`
    // passes first or the transfer has ended without it.
    bool wait_for(const std::function<bool(std::string_view)>& pred, std::chrono::milliseconds timeout) const;
    // Ends the transfer (the connection closes) and waits for it.
    void stop();
    // The answer so far: its head once it has arrived (status, version and
    // curl_code once the transfer has ended), the body so far.
    HttpResponse result() const;
    bool ended() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace lib::http::testing
