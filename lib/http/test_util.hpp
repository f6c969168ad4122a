#pragma once
// Helpers for the server tests: a runtime running in the background, servers
// on loopback, the libcurl client (lib/http/test_client.hpp), a raw socket
// client and throwaway certificates. Light header.
#include "lib/http/server.hpp"
#include "lib/http/test_client.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lib::http::testing {

// Starts the shared runtime's worker threads once for the test process; they
// stop when the tests end.
void ensure_runtime();

// Runs a task on the runtime and waits for it.
lib::Result<Listener> bind_now(std::string addr_text);
lib::Result<TlsConfig> load_tls_now(std::string cert_path, std::string key_path);

// Binds 127.0.0.1:0 and serves `handler` in the background; the port.
std::uint16_t start_server(Handler handler, std::optional<TlsConfig> tls = std::nullopt, ServerSettings settings = {});

// ----------------------------------------------------------- raw client

class RawClient {
public:
    explicit RawClient(std::uint16_t port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(std::string_view data);
    // Reads until `n` bytes in total have arrived since the last take, the peer
    // closes, or `timeout` passes.
    std::string read_until_closed(std::chrono::milliseconds timeout);
    // Reads until `marker` has been seen (or the peer closes / timeout).
    std::string read_until(std::string_view marker, std::chrono::milliseconds timeout);
    // True when the peer closed (EOF or reset) within `timeout`.
    bool wait_closed(std::chrono::milliseconds timeout);
    void close();

private:
    int fd_ = -1;
    std::string pending_;
};

// ------------------------------------------------------------ HTTP/2 probe

// A bare HTTP/2 client (nghttp2 over a plain socket, prior knowledge) for
// what libcurl does not let a test decide: how much request body goes out and
// when, a body left unfinished, a receive window that stays shut.
class H2Probe {
public:
    // `window`: the initial window of our streams (0: the server may send no
    // answer body at all).
    explicit H2Probe(std::uint16_t port, std::uint32_t window = 65535);
    ~H2Probe();
    H2Probe(const H2Probe&) = delete;
    H2Probe& operator=(const H2Probe&) = delete;

    struct Stream {
        std::uint64_t sent = 0;    // request body bytes sent so far
        int status = 0;            // of the answer's head, once in
        std::string body;          // of the answer, as it came
        bool closed = false;
        std::uint32_t error = 0;   // the reset code when the stream was reset
    };

    // Opens a stream: the head, then `body` as flow control lets it go; with
    // `end` the stream ends after it, else the body stays unfinished.
    std::int32_t request(std::string method, std::string path, std::string body, bool end,
                         std::vector<std::pair<std::string, std::string>> headers = {});
    // More body for a stream whose body was left unfinished; with `end` it
    // ends after it.
    void send_more(std::int32_t id, std::string more, bool end);
    // Sends what is pending, then shuts down the sending side of the
    // connection (the server reads its end); answers can still come in.
    void half_close();
    // Exchanges frames until `done()` is true or `limit` passes; false on
    // time-out. `done` is checked after every step.
    bool pump(std::chrono::milliseconds limit, const std::function<bool()>& done);
    // Exchanges frames until nothing moves for `quiet` (or `limit` passes).
    void settle(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

    const Stream& stream(std::int32_t id) { return streams_[id]; }
    bool goaway() const { return goaway_; }
    bool connection_closed() const { return eof_; }

private:
    bool step(int wait_ms, bool* moved);
    struct Callbacks;
    int fd_ = -1;
    void* session_ = nullptr;
    std::map<std::int32_t, Stream> streams_;
    std::map<std::int32_t, std::pair<std::string, bool>> bodies_;  // what to send, and whether it ends
    bool goaway_ = false;
    bool eof_ = false;
    bool half_closed_ = false;  // nothing is sent any more
};

// ------------------------------------------------------------ certificates

// A temporary directory with a test CA and certificates signed by it (made
// once per process with the openssl command):
//   ca.pem                         the CA certificate (CN "Test CA")
//   leaf.pem                       EC leaf for localhost / 127.0.0.1 (CN "localhost")
//   chain.pem                      leaf.pem then ca.pem
//   leaf_pkcs8.key, leaf_sec1.key  the leaf's key as PKCS#8 and as SEC1 (with an EC PARAMETERS section first)
//   rsa.pem, rsa_pkcs1.key         RSA leaf signed by the CA and its PKCS#1 key
//   other.pem, other.key           EC leaf signed by the CA for other.invalid only (a name mismatch)
const std::string& cert_dir();
std::string read_file(const std::string& path);

// A body stream that yields `chunks` with a pause between them, or, with
// `endless`, keeps yielding "tick\n" until cancelled. Records cancel().
class TestStream : public BodyStream {
public:
    TestStream(std::vector<std::string> chunks, std::chrono::milliseconds pause, bool endless,
               std::shared_ptr<std::atomic<bool>> cancelled);
    Task<std::optional<std::string>> next() override;
    void cancel() override;

private:
    std::vector<std::string> chunks_;
    std::size_t at_ = 0;
    std::chrono::milliseconds pause_;
    bool endless_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A body that gives one piece of 100 bytes, then cuts itself off
// (BodyCut), fails (any other exception), or waits until the server cancels
// it and fails then. Records cancel().
class BreakingStream : public BodyStream {
public:
    enum class Mode { Cut, Fail, FailOnceCancelled };
    BreakingStream(Mode mode, std::shared_ptr<std::atomic<bool>> cancelled);
    Task<std::optional<std::string>> next() override;
    void cancel() override;

private:
    Mode mode_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    bool sent_ = false;
};

// Polls `flag` until it is set or `limit` passes.
bool wait_for(const std::atomic<bool>& flag, std::chrono::milliseconds limit);

}  // namespace lib::http::testing
