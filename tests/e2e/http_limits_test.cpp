// The built binary against input a client of ill will sends: a batch that
// would amplify into gigabytes, bodies the routes do not take or take only up
// to 64 MiB, chunk extensions and trailers without end, a request hidden in
// another, connections that say nothing, more connections than descriptors.
// The service's resident memory is read from /proc.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "lib/compress/compress.hpp"
#include "lib/http/test_util.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/service.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using lib::http::testing::H2Probe;
using lib::http::testing::RawClient;
using qvn_test::HttpOptions;
using qvn_test::HttpResponse;
using qvn_test::Service;
using qvn_test::TempDir;

constexpr std::uint64_t kMiB = 1 << 20;

// A figure of /proc/<pid>/status in bytes ("VmRSS", "VmHWM").
std::uint64_t memory(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
}

std::string gzip(const std::string& text) {
    auto z = lib::compress::compress(lib::compress::Coding::Gzip, text);
    EXPECT_TRUE(z.ok());
    return z.ok() ? *z : std::string();
}

std::string json_list(const std::string& target, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + target + "\"";
    return out + "]";
}

HttpOptions put(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpOptions o;
    o.method = "PUT";
    o.body = std::move(body);
    o.headers = std::move(headers);
    o.timeout = 120s;
    return o;
}

// The counter of the object-id generator: it moves by one per id made.
long id_counter(const Service& svc) {
    auto r = svc.get("/api/object-id");
    EXPECT_EQ(r.body.size(), 24u);
    return r.body.size() == 24 ? std::stol(r.body.substr(18), nullptr, 16) : -1;
}

class E2eLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        www_ = std::make_unique<TempDir>();
        www_->write("index.html", "<html>index</html>");
        std::string binary(kMiB, '\0');
        for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7919 % 251);
        www_->write("big.bin", binary);
        www_->write("big.json", "\"" + std::string(kMiB, 'j') + "\"");
        svc_ = std::make_unique<Service>(qvn_test::ServiceOptions{.env = {{"QVN_WWW_PATH", www_->str()}}});
    }
    static void TearDownTestSuite() {
        svc_.reset();
        www_.reset();
    }
    void SetUp() override { ASSERT_TRUE(svc_->ready()) << svc_->process().out() << svc_->process().err(); }
    pid_t pid() const { return svc_->process().pid(); }

    static std::unique_ptr<TempDir> www_;
    static std::unique_ptr<Service> svc_;
};
std::unique_ptr<TempDir> E2eLimits::www_;
std::unique_ptr<Service> E2eLimits::svc_;

TEST_F(E2eLimits, BatchAnswersStayWithinTheirBound) {
    // 1,000 copies of a 1 MiB file in a body of a few hundred bytes: each
    // sub-answer is released as soon as it is read (it is not JSON: null).
    const std::uint64_t peak_before = memory(pid(), "VmHWM");
    const std::string amplifier = gzip(json_list("/big.bin", 1000));
    EXPECT_LT(amplifier.size(), 1000u);
    HttpResponse r = svc_->request("/batch", put(amplifier, {{"content-encoding", "gzip"}}));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    std::string nulls = "[null";
    for (int i = 1; i < 1000; ++i) nulls += ",null";
    EXPECT_EQ(r.body, nulls + "]");
    const std::uint64_t peak_after = memory(pid(), "VmHWM");
    RecordProperty("batch_1000x1MiB_peak_growth_MiB", std::to_string((peak_after - peak_before) / kMiB));
    EXPECT_LT(peak_after - peak_before, 128 * kMiB) << "peak " << peak_before / kMiB << " -> " << peak_after / kMiB;

    // An answer that would pass 64 MiB: 413 with a text, and no target after it runs.
    const long before = id_counter(*svc_);
    std::string list = json_list("/big.json", 70);
    list.back() = ',';
    list += "\"/api/object-id\"]";
    HttpResponse full = svc_->request("/batch", put(list));
    ASSERT_TRUE(full.ok()) << full.error;
    EXPECT_EQ(full.status, 413);
    EXPECT_EQ(full.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(full.body, "batch answer is larger than 67108864 bytes");
    EXPECT_EQ(id_counter(*svc_), before + 1);
    EXPECT_LT(memory(pid(), "VmHWM") - peak_before, 512 * kMiB);
}

TEST_F(E2eLimits, BatchStopsOnceItsCallerHasGone) {
    // Three million targets; the caller leaves as soon as they have started.
    const long start = id_counter(*svc_);
    const std::string body = gzip(json_list("/api/object-id", 3'000'000));
    {
        RawClient c(svc_->http_port());
        c.send("PUT /batch HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (id_counter(*svc_) - start < 1000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
    }
    // The counter comes to rest: from then on only our own ids move it.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    long last = id_counter(*svc_);
    bool rests = false;
    while (!rests && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(300ms);
        long now = id_counter(*svc_);
        rests = now == last + 1;
        last = now;
    }
    EXPECT_TRUE(rests);
    EXPECT_LT(last - start, 3'000'000);
}

TEST_F(E2eLimits, RequestBodiesAreTakenOnlyAsTheirRoutesSay) {
    const std::uint64_t rss_before = memory(pid(), "VmRSS");
    std::vector<std::unique_ptr<RawClient>> clients;
    // Eight uploads that declare 1 GiB to a route that decodes its body:
    // 413 at once, no "100 Continue", nothing read.
    for (int i = 0; i < 8; ++i) {
        auto c = std::make_unique<RawClient>(svc_->http_port());
        c->send("PUT /batch HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\nExpect: 100-continue\r\n\r\n");
        std::string all = c->read_until_closed(30s);
        EXPECT_EQ(all.rfind("HTTP/1.1 413 ", 0), 0u) << all;
        EXPECT_EQ(all.find("100 Continue"), std::string::npos);
        EXPECT_NE(all.find("request body is larger than 67108864 bytes"), std::string::npos) << all;
    }
    // Eight bodies sent to the web root, which takes none: answered, then
    // the connection closes; nothing is buffered.
    for (int i = 0; i < 8; ++i) {
        auto c = std::make_unique<RawClient>(svc_->http_port());
        c->send("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n" + std::string(4 * kMiB, 'g'));
        std::string all = c->read_until_closed(30s);
        EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << all.substr(0, 200);
        EXPECT_NE(all.find("connection: close\r\n"), std::string::npos);
        EXPECT_TRUE(all.ends_with("<html>index</html>"));
    }
    // Eight uploads within the limit that stall half-way: held until their
    // time-out, each at most what arrived.
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<RawClient>(svc_->http_port()));
        clients.back()->send("PUT /batch HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n" +
                             std::string(8 * kMiB, ' '));
    }
    // HTTP/2: a body past 64 MiB ends in 413, declared or not; the stream
    // is then reset (no error) so that the client stops sending.
    H2Probe h2(static_cast<std::uint16_t>(svc_->http_port()));
    const std::string large(80 * kMiB, ' ');
    auto declared = h2.request("PUT", "/batch", large, true, {{"content-length", std::to_string(large.size())}});
    auto undeclared = h2.request("PUT", "/batch", large, true);
    ASSERT_TRUE(h2.pump(60s, [&] { return h2.stream(declared).closed && h2.stream(undeclared).closed; }));
    EXPECT_EQ(h2.stream(declared).status, 413);
    EXPECT_EQ(h2.stream(undeclared).status, 413);
    EXPECT_LT(h2.stream(declared).sent, large.size());
    std::this_thread::sleep_for(500ms);
    const std::uint64_t rss_after = memory(pid(), "VmRSS");
    RecordProperty("stalled_uploads_rss_growth_MiB", std::to_string((rss_after - rss_before) / kMiB));
    EXPECT_LT(rss_after, rss_before + 300 * kMiB) << rss_before / kMiB << " -> " << rss_after / kMiB;
}

TEST_F(E2eLimits, ChunkExtensionsAndTrailersEndAtTheHeaderLimit) {
    const std::uint64_t rss_before = memory(pid(), "VmRSS");
    for (std::string tail : {"2;" + std::string(16 * kMiB, 'e'), "0\r\nX-T: " + std::string(16 * kMiB, 't')}) {
        RawClient c(svc_->http_port());
        c.send("PUT /batch HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + tail);
        std::string all = c.read_until_closed(30s);
        EXPECT_EQ(all.rfind("HTTP/1.1 431 ", 0), 0u) << all.substr(0, 200);
        EXPECT_TRUE(c.wait_closed(30s));
    }
    EXPECT_LT(memory(pid(), "VmRSS"), rss_before + 64 * kMiB);
}

TEST_F(E2eLimits, ARequestHiddenInAnotherIsNeverAnswered) {
    // The body of the first request is a whole second request.
    RawClient c(svc_->http_port());
    const std::string hidden = "GET /values HTTP/1.1\r\nHost: x\r\n\r\n";
    c.send("PUT /batch HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\nContent-Length: " +
           std::to_string(hidden.size()) + "\r\n\r\n" + hidden);
    std::string all = c.read_until_closed(30s);
    EXPECT_EQ(all.rfind("HTTP/1.1 400 ", 0), 0u) << all;
    EXPECT_EQ(all.find("HTTP/1.1 200"), std::string::npos) << all;
    RawClient plain(svc_->http_port());
    plain.send("PUT /batch HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + hidden);
    all = plain.read_until_closed(30s);
    EXPECT_EQ(all.rfind("HTTP/1.1 400 ", 0), 0u) << all;
    EXPECT_EQ(all.find("HTTP/1.1 200"), std::string::npos) << all;
    for (std::string folded : {"GET /values HTTP/1.1\r\nHost: x\r\nAccept:\r\n application/json\r\n\r\n",
                               "GET /values HTTP/1.1\r\n\r\n", "GET /values HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"}) {
        RawClient f(svc_->http_port());
        f.send(folded);
        EXPECT_EQ(f.read_until_closed(30s).rfind("HTTP/1.1 400 ", 0), 0u) << folded;
    }
}

TEST_F(E2eLimits, SilentAndSlowClientsAreClosedAfterTheHeadTimeOut) {
    // The head time-out is 20 seconds: a silent connection and one that
    // sends a header line every 2 seconds are both closed once it passes.
    const auto start = std::chrono::steady_clock::now();
    RawClient silent(svc_->http_port());
    RawClient slow(svc_->http_port());
    slow.send("GET / HTTP/1.1\r\n");
    bool slow_closed = false;
    for (int i = 0; i < 30 && !slow_closed; ++i) {
        slow.send("X-Slow-" + std::to_string(i) + ": 1\r\n");
        slow_closed = slow.wait_closed(2s);
    }
    EXPECT_TRUE(slow_closed);
    EXPECT_TRUE(silent.wait_closed(30s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 19s);
    EXPECT_EQ(svc_->get("/api/object-id").status, 200);
}

TEST(E2eLimitsCap, ConnectionsPastTheCapAreClosedAtOnceAndTheServiceKeepsWorking) {
    // 256 descriptors: the service keeps a quarter of them, at least 128,
    // for itself and serves at most 128 connections.
    TempDir www;
    www.write("index.html", "i");
    Service svc({.env = {{"QVN_WWW_PATH", www.str()}},
                 .command_prefix = {"/usr/bin/prlimit", "--nofile=256:256"}});
    ASSERT_TRUE(svc.ready()) << svc.process().err();
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 128; ++i) held.push_back(std::make_unique<RawClient>(svc.http_port()));
    // Each held connection is in once a request on it is answered.
    for (auto& c : held) {
        c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_NE(c->read_until("\r\n\r\ni", 30s).find("200 OK"), std::string::npos);
    }
    for (int i = 0; i < 3; ++i) {
        RawClient over(svc.http_port());
        over.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(over.read_until_closed(30s), "");
    }
    held.resize(118);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    HttpResponse r;
    do {
        r = svc.get("/api/object-id");
    } while (r.status != 200 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(svc.process().out().find("accept error"), std::string::npos);
}

}  // namespace
