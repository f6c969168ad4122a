/*
 * Lets blocking tests drive the coroutine server and talk to it from outside. One background
 * thread runs the runtime for the whole test process; the helpers spawn tasks on it, and those
 * that need a result wait on a future. RawClient and H2Probe work on the caller's own thread with
 * plain sockets and deadlines, and an H2Probe sends and receives only while pump, settle or
 * half_close steps it. The streams at the end act as response bodies that pause, go on without end
 * or fail. A googletest environment stops the runtime and deletes the generated certificates after
 * the tests.
 */
#include "lib/http/test_util.hpp"

#include "lib/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace lib::http::testing {

// ------------------------------------------------------------------ runtime

namespace {

// Written by the test thread and polled by the runtime's main task, hence atomic.
std::atomic<bool> g_stop{false};
// A pointer, because a static std::thread still joinable when the process exits would terminate
// it. Null until ensure_runtime() has run.
std::thread* g_runtime = nullptr;
std::once_flag g_once;
// Filled in by cert_dir(); empty means there is no directory to delete.
std::string g_cert_dir;

class RuntimeEnv : public ::testing::Environment {
public:
    void TearDown() override {
        if (!g_cert_dir.empty()) {
            // With an error code the removal does not throw, so a failure here cannot keep the
            // runtime from being stopped below.
            std::error_code ec;
            std::filesystem::remove_all(g_cert_dir, ec);
        }
        if (!g_runtime) return;
        // The flag must be set before the join, since the main task returns only once it sees it,
        // normally within one 20 ms sleep.
        g_stop = true;
        g_runtime->join();
        delete g_runtime;
        g_runtime = nullptr;
    }
};

// Registered during static initialisation, before the tests start. googletest takes ownership of
// the object, so it is not deleted here.
[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new RuntimeEnv);

// Runs a coroutine as a runtime task and blocks the calling thread until its value is there.
template <class T>
T run_sync(std::function<Task<T>()> make) {
    ensure_runtime();
    std::promise<T> p;
    auto fut = p.get_future();
    // The lambda captures nothing and takes its data as parameters, because parameters are kept in
    // the coroutine frame while captures would vanish with this temporary. The promise can stay on
    // the caller's stack, as get() below waits for it.
    lib::runtime::spawn([](std::function<Task<T>()> make, std::promise<T>* p) -> Task<void> {
        p->set_value(co_await make());
    }(std::move(make), &p));
    return fut.get();
}

}  // namespace

void ensure_runtime() {
    std::call_once(g_once, [] {
        std::promise<void> started;
        auto fut = started.get_future();
        // `started` is a local taken by reference. Waiting on the future below keeps it in place
        // until the main task has signalled.
        g_runtime = new std::thread([&started] {
            lib::runtime::run_main([&started]() -> Task<int> {
                // Reached from inside the runtime, so a caller that gets past ensure_runtime() can
                // spawn at once. The loop that follows keeps the main task, and with it the
                // runtime, alive.
                started.set_value();
                while (!g_stop) co_await lib::runtime::sleep(std::chrono::milliseconds(20));
                co_return 0;
            });
        });
        fut.get();
    });
}

// The address is captured by value, so the task holds its own copy.
lib::Result<Listener> bind_now(std::string addr_text) {
    return run_sync<lib::Result<Listener>>([addr_text]() { return bind(addr_text); });
}

lib::Result<TlsConfig> load_tls_now(std::string cert_path, std::string key_path) {
    return run_sync<lib::Result<TlsConfig>>([=]() { return TlsConfig::load(cert_path, key_path); });
}

// Starts a server in the background and returns its port. A failed bind is recorded as a test
// failure and gives port 0, so the caller goes on running.
std::uint16_t start_server(Handler handler, std::optional<TlsConfig> tls, ServerSettings settings) {
    ensure_runtime();
    // Port 0 lets the kernel choose a free port, so tests running side by side do not collide.
    auto l = bind_socket_address("127.0.0.1:0");
    if (!l) {
        ADD_FAILURE() << "bind: " << l.error().message();
        return 0;
    }
    // Read before the listener is moved into the task.
    std::uint16_t port = l->port();
    // The server's parts are moved in as parameters, which live as long as the coroutine does.
    // Nothing waits for this task, and its result is dropped.
    lib::runtime::spawn([](Listener l, Handler h, std::optional<TlsConfig> tls, ServerSettings s) -> Task<void> {
        auto r = co_await serve(std::move(l), std::move(h), std::move(tls), std::move(s));
        (void)r;
    }(std::move(*l), std::move(handler), std::move(tls), std::move(settings)));
    return port;
}

// --------------------------------------------------------------- raw client

namespace {
// A TCP connection to 127.0.0.1:port; -1 when it cannot be made.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() needs no check of its own: connecting on -1 fails too and ends in the same
    // -1.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

RawClient::RawClient(std::uint16_t port) {
    fd_ = connect_loopback(port);
    int one = 1;
    // Sends small writes at once instead of holding them back to be merged, so a test can deliver
    // a request in separate pieces.
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the client as closed, so that a second close, such as the destructor's, cannot hit a
    // descriptor number that has since been reused.
    fd_ = -1;
}

void RawClient::send(std::string_view data) {
    while (!data.empty() && fd_ >= 0) {
        // May take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
        // peer into an error, where SIGPIPE would end the test process.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        // An error ends the sending silently; the test learns of it from what it reads next.
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {
// -1: closed, 0: timeout, 1: data appended.
int read_once(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return 0;
    pollfd p{fd, POLLIN, 0};
    // The division rounds down, so 1 is added: with 0.4 ms left, poll waits 1 ms instead of 0, and
    // callers do not spin until the deadline.
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    // A failed poll is reported as a timeout too.
    if (::poll(&p, 1, ms) <= 0) return 0;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly end and a connection error both count as closed.
    if (n <= 0) return -1;
    into.append(buf, static_cast<std::size_t>(n));
    return 1;
}
}  // namespace

std::string RawClient::read_until_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Starts with the bytes an earlier read_until() received past its marker. The clear()
    // afterwards is needed because a moved-from string has no certain content.
    std::string out = std::move(pending_);
    pending_.clear();
    // Stops on close or on timeout, and the text gathered so far is returned in either case.
    while (fd_ >= 0 && read_once(fd_, out, deadline) == 1) {
    }
    return out;
}

std::string RawClient::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got = std::move(pending_);
    pending_.clear();
    // Searches the whole text again after each read, so a marker split over two reads is found.
    while (got.find(marker) == std::string::npos) {
        if (fd_ < 0 || read_once(fd_, got, deadline) != 1) break;
    }
    auto at = got.find(marker);
    // On close or timeout all the text goes to the caller and nothing is kept for later.
    if (at == std::string::npos) return got;
    // Keeps what follows the marker for the next read. With "HTTP/1.1 200 OK\r\n\r\nhello" and the
    // marker "\r\n\r\n", `at` is 15, the first 19 bytes are returned and "hello" is kept.
    pending_ = got.substr(at + marker.size());
    return got.substr(0, at + marker.size());
}

bool RawClient::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Data that still arrives is read and dropped, since the close can be seen only after it.
    std::string sink;
    while (fd_ >= 0) {
        int r = read_once(fd_, sink, deadline);
        if (r == -1) return true;
        if (r == 0) return false;
    }
    return true;
}

// -------------------------------------------------------------- HTTP/2 probe

struct H2Probe::Callbacks {
    // The user pointer is the `this` given to the session, so the probe must stay at one address
    // while the session exists.
    static H2Probe& of(void* user) { return *static_cast<H2Probe*>(user); }

    // Called by nghttp2 from within step() when it can send body bytes. `sent` counts from the
    // start of the whole body: 10 bytes with room for 4 go out as 4, 4 and 2, and the last call
    // also sets the end flag if the body is complete.
    static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                             nghttp2_data_source*, void* user) {
        auto& self = of(user);
        auto& [body, end] = self.bodies_[id];
        auto& st = self.streams_[id];
        std::size_t n = std::min<std::size_t>(len, body.size() - st.sent);
        std::memcpy(buf, body.data() + st.sent, n);
        st.sent += n;
        if (st.sent == body.size()) {
            if (end) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
            } else if (n == 0) {
                // Tells nghttp2 to stop asking for this stream until step() resumes it. Returning
                // 0 without the end flag would not pause it.
                return NGHTTP2_ERR_DEFERRED;  // an unfinished body
            }
        }
        return static_cast<ssize_t>(n);
    }
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        // A final status overwrites an interim one. The value comes with a length, so it is copied
        // into a string for atoi.
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
            of(user).streams_[frame->hd.stream_id].status =
                std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
        return 0;
    }
    static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
        of(user).streams_[id].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }
    static int on_close(nghttp2_session*, int32_t id, uint32_t code, void* user) {
        auto& st = of(user).streams_[id];
        // From now on step() no longer resumes this stream.
        st.closed = true;
        st.error = code;
        return 0;
    }
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type == NGHTTP2_GOAWAY) of(user).goaway_ = true;
        return 0;
    }
};

// Connects and prepares a client session. The settings are just queued here and go out with the
// first step. `window` is how many body bytes the server may send on a stream before it needs more
// credit; the window of the connection as a whole is unchanged.
H2Probe::H2Probe(std::uint16_t port, std::uint32_t window) {
    fd_ = connect_loopback(port);
    if (fd_ < 0) {
        ADD_FAILURE() << "connect";
        return;
    }
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::on_frame);
    nghttp2_session* s = nullptr;
    nghttp2_session_client_new(&s, cbs, this);
    // The session has its own copy of the callbacks by now.
    nghttp2_session_callbacks_del(cbs);
    session_ = s;
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, iv, 1);
}

H2Probe::~H2Probe() {
    if (session_) nghttp2_session_del(static_cast<nghttp2_session*>(session_));
    if (fd_ >= 0) ::close(fd_);
}

std::int32_t H2Probe::request(std::string method, std::string path, std::string body, bool end,
                              std::vector<std::pair<std::string, std::string>> headers) {
    auto* s = static_cast<nghttp2_session*>(session_);
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
    // The caller's headers come after the four pseudo-headers, an order HTTP/2 requires.
    for (auto& h : headers) fields.push_back(std::move(h));
    std::vector<nghttp2_nv> nva;
    // Done once `fields` is complete, because these entries point into its strings and a growing
    // vector would move them. nghttp2 copies names and values on submit, so the locals may go
    // afterwards.
    for (auto& [n, v] : fields)
        nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                       NGHTTP2_NV_FLAG_NONE});
    // An empty, finished body needs no provider: the header frame ends the stream. An empty body
    // with `end` false does need one, to hold the stream open for send_more().
    const bool with_body = !body.empty() || !end;
    nghttp2_data_provider prd{};
    prd.read_callback = &Callbacks::read_body;
    std::int32_t id = nghttp2_submit_request(s, nullptr, nva.data(), nva.size(), with_body ? &prd : nullptr, nullptr);
    // Soon enough after the submit, since read_body first runs when step() asks for output.
    bodies_[id] = {std::move(body), end};
    // Creates the entry, so that step() finds the stream before any answer has come.
    streams_[id];
    return id;
}

void H2Probe::send_more(std::int32_t id, std::string more, bool end) {
    auto& [body, ends] = bodies_[id];
    // Appended to the whole body, so the `sent` offset stays valid. Nothing is sent until the next
    // step.
    body += more;
    ends = end;
}

// One round of work: send all that is queued, then wait up to `wait_ms` for a single read. False
// means the connection is finished; true with `*moved` false means that nothing happened. Answers
// to what is read here go out with the next step.
bool H2Probe::step(int wait_ms, bool* moved) {
    auto* s = static_cast<nghttp2_session*>(session_);
    *moved = false;
    if (eof_) return false;
    // A deferred body is offered again (the test may have given more).
    for (auto& [id, st] : streams_)
        if (!st.closed) nghttp2_session_resume_data(s, id);
    while (true) {
        const uint8_t* data = nullptr;
        // The bytes belong to the session and are valid until the next call, so they are sent in
        // full before asking again.
        ssize_t n = nghttp2_session_mem_send(s, &data);
        if (n <= 0) break;
        *moved = true;
        if (half_closed_) continue;  // the frames have nowhere to go
        ssize_t off = 0;
        while (off < n) {
            ssize_t w = ::send(fd_, data + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) {
                eof_ = true;
                return false;
            }
            off += w;
        }
    }
    pollfd p{fd_, POLLIN, 0};
    // No data in time is not the end of the connection.
    if (::poll(&p, 1, wait_ms) <= 0) return true;
    char buf[65536];
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) {
        eof_ = true;
        return false;
    }
    *moved = true;
    // A negative result is fatal for the session, so it is treated like a closed connection.
    if (nghttp2_session_mem_recv(s, reinterpret_cast<const uint8_t*>(buf), static_cast<std::size_t>(r)) < 0) {
        eof_ = true;
        return false;
    }
    return true;
}

void H2Probe::half_close() {
    bool moved = false;
    // Sends what is queued before the write side closes; later frames are discarded by step().
    // Reading goes on as before.
    step(0, &moved);
    ::shutdown(fd_, SHUT_WR);
    half_closed_ = true;
}

bool H2Probe::pump(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool moved = false;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The condition is asked once more after the connection ends, because the last step may
        // have fulfilled it, for example by a close the test was waiting for.
        if (!step(10, &moved) && !done()) return false;
    }
    return true;
}

// Works until the connection has been quiet for `quiet`, at most for `limit`. Traffic in either
// direction restarts the count: with a quiet time of 50 ms and the last movement at 120 ms, it
// returns at the first step that ends at 170 ms or later.
void H2Probe::settle(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto still_since = std::chrono::steady_clock::now();
    bool moved = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!step(10, &moved)) return;
        auto now = std::chrono::steady_clock::now();
        if (moved) still_since = now;
        if (now - still_since >= quiet) return;
    }
}

// ------------------------------------------------------------- certificates

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::string& cert_dir() {
    // Built by the first caller and shared by the others; a static's initialisation runs once even
    // with several threads.
    static const std::string dir = [] {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/qvn-http-test-XXXXXX";
        std::string d = ::mkdtemp(tmpl);
        // Makes a test CA and three certificates signed by it: an EC one for localhost with its
        // key in two formats, an RSA one, and one for another host name to test a mismatch. `set
        // -e` stops at the first failing command, which then shows in the exit code.
        std::string script =
            "set -e; cd " + d +
            "; exec 2>/dev/null >/dev/null;"
            " openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
            "  -days 2 -subj '/CN=Test CA';"
            " printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf;"
            " openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out leaf_pkcs8.key;"
            " openssl req -new -key leaf_pkcs8.key -subj '/CN=localhost' -out leaf.csr;"
            " openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf"
            "  -out leaf.pem;"
            " cat leaf.pem ca.pem > chain.pem;"
            " openssl ecparam -name prime256v1 > leaf_sec1.key;"
            " openssl ec -in leaf_pkcs8.key >> leaf_sec1.key;"
            " openssl genrsa -traditional -out rsa_pkcs1.key 2048;"
            " openssl req -new -key rsa_pkcs1.key -subj '/CN=localhost' -out rsa.csr;"
            " openssl x509 -req -in rsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf"
            "  -out rsa.pem;"
            " printf 'subjectAltName=DNS:other.invalid\\n' > other.cnf;"
            " openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out other.key;"
            " openssl req -new -key other.key -subj '/CN=other.invalid' -out other.csr;"
            " openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile other.cnf"
            "  -out other.pem;";
        // The temporary stream is destroyed at the end of this statement, so the script is written
        // out and closed before bash reads it.
        std::ofstream(d + "/gen.sh") << script;
        int rc = std::system(("bash " + d + "/gen.sh").c_str());
        if (rc != 0) ADD_FAILURE() << "certificate generation failed in " << d;
        // Recorded even when the generation failed, so that the directory is still deleted at the
        // end.
        g_cert_dir = d;
        return d;
    }();
    return dir;
}

// --------------------------------------------------------------- test stream

TestStream::TestStream(std::vector<std::string> chunks, std::chrono::milliseconds pause, bool endless,
                       std::shared_ptr<std::atomic<bool>> cancelled)
    : chunks_(std::move(chunks)), pause_(pause), endless_(endless), cancelled_(std::move(cancelled)) {}

Task<std::optional<std::string>> TestStream::next() {
    // The pause comes before each result, the end included. Cancellation is checked after it, so a
    // cancel during the pause takes effect at once.
    if (pause_.count() > 0) co_await lib::runtime::sleep(pause_);
    if (*cancelled_) co_return std::nullopt;
    // An endless stream ignores its chunks and ends only by cancellation.
    if (endless_) co_return std::string("tick\n");
    if (at_ >= chunks_.size()) co_return std::nullopt;
    co_return chunks_[at_++];
}

// The flag is shared with the test, which can still read it after the stream is gone.
void TestStream::cancel() { *cancelled_ = true; }

BreakingStream::BreakingStream(Mode mode, std::shared_ptr<std::atomic<bool>> cancelled)
    : mode_(mode), cancelled_(std::move(cancelled)) {}

// The first call gives 100 bytes, so the answer is already under way when a later call throws.
Task<std::optional<std::string>> BreakingStream::next() {
    if (!sent_) {
        sent_ = true;
        co_return std::string(100, 'f');
    }
    // Waits for the cancellation before failing, but no longer than 2000 sleeps of 5 ms, about 10
    // seconds, so a missing cancel cannot hang the test.
    if (mode_ == Mode::FailOnceCancelled)
        for (int i = 0; i < 2000 && !*cancelled_; ++i) co_await lib::runtime::sleep(std::chrono::milliseconds(5));
    // The exception type is what sets this mode apart; the other modes throw a plain runtime_error
    // with the same text.
    if (mode_ == Mode::Cut) throw BodyCut("store read failed");
    throw std::runtime_error("store read failed");
}

void BreakingStream::cancel() { *cancelled_ = true; }

bool wait_for(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Returns the flag as it is now, so one set during the last sleep still counts.
    return flag;
}

}  // namespace lib::http::testing
