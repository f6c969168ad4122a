// The HTTP client against real servers on loopback: the lib/http server (plain
// and TLS, streamed answers) and a small scripted socket server for what a
// well-behaved server never does (closing pooled connections, never answering).
#include "lib/http_client/client.hpp"

#include "lib/http/test_util.hpp"
#include "lib/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
namespace hc = lib::http_client;
using lib::http::Handler;
using lib::http::Task;
using namespace std::chrono_literals;

namespace {

// Runs a task on one of the one-thread event loops and waits for it.
template <class T>
T on_loop(std::function<Task<T>()> make) {
    auto& loop = lib::runtime::Loops::shared(2).next();
    return asio::co_spawn(loop, make(), asio::use_future).get();
}

hc::Request get(std::string url) {
    hc::Request r;
    r.url = std::move(url);
    return r;
}

// ------------------------------------------------------------ scripted server

// A socket server that answers every request with 200 and the body "n=<k>"
// (k counting the requests of the server), and misbehaves as told.
class ScriptServer {
public:
    enum class Mode {
        KeepAlive,          // answers everything, keeps connections open
        DropSecond,         // answers the first request of a connection, closes on the second without answering
        CloseAfterAnswer,   // closes each connection right after its first answer (no "connection: close")
        NeverAnswer,        // reads requests, never answers
        Silent,             // accepts, never reads nor writes
        BodyLater,          // sends the head of each answer, then its body a moment later
        BodyCut,            // sends the head and half the body, then closes
    };

    explicit ScriptServer(Mode mode) : mode_(mode) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~ScriptServer() {
        stop_ = true;
        acceptor_.join();
        {
            std::lock_guard lock(mu_);
            for (int c : open_) ::shutdown(c, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int connections() const { return connections_; }
    int requests() const { return requests_; }
    // Connections this server has closed itself.
    int closed() const { return closed_; }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++connections_;
            std::lock_guard lock(mu_);
            open_.push_back(c);
            workers_.emplace_back([this, c] {
                serve(c);
                std::lock_guard lock(mu_);
                std::erase(open_, c);
                ::close(c);
            });
        }
    }

    // One request head and its content-length body; false when the peer closed.
    static bool read_request(int c, std::string& pending) {
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            char buf[4096];
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t length = 0;
        std::string head = pending.substr(0, end);
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
        while (pending.size() < end + 4 + length) {
            char buf[4096];
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
        pending.erase(0, end + 4 + length);
        return true;
    }

    void serve(int c) {
        std::string pending;
        if (mode_ == Mode::Silent) {
            while (!stop_) std::this_thread::sleep_for(10ms);
            return;
        }
        for (int nth = 0;; ++nth) {
            if (!read_request(c, pending)) return;
            if (mode_ == Mode::NeverAnswer) continue;
            if (mode_ == Mode::DropSecond && nth == 1) {
                close_fd(c);
                ++closed_;
                return;
            }
            std::string body = "n=" + std::to_string(++requests_);
            std::string out = "HTTP/1.1 200 OK\r\nX-B: 1\r\nx-a: 2\r\ncontent-length: " +
                              std::to_string(body.size()) + "\r\nx-b:  3 \r\n\r\n" + body;
            if (mode_ == Mode::BodyLater || mode_ == Mode::BodyCut) {
                const std::size_t head = out.size() - body.size();
                ::send(c, out.data(), head, MSG_NOSIGNAL);
                std::this_thread::sleep_for(30ms);
                if (mode_ == Mode::BodyCut) {
                    ::send(c, out.data() + head, body.size() / 2, MSG_NOSIGNAL);
                    std::this_thread::sleep_for(30ms);
                    close_fd(c);
                    ++closed_;
                    return;
                }
                ::send(c, out.data() + head, body.size(), MSG_NOSIGNAL);
                continue;
            }
            ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
            if (mode_ == Mode::CloseAfterAnswer) {
                close_fd(c);
                ++closed_;
                return;
            }
        }
    }

    // Ends the connection at once (the descriptor is released when serve returns).
    static void close_fd(int c) { ::shutdown(c, SHUT_RDWR); }

    Mode mode_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0}, requests_{0}, closed_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
};

// Reads a whole body from a client answer.
Task<std::string> body_of(hc::Response& r) {
    auto all = co_await r.body.read_all(1 << 30);
    co_return all ? *all : "ERROR: " + all.error().message();
}

// ------------------------------------------------------------------- pooling

TEST(HttpClient, KeepAliveConnectionsAreReusedOnTheCallersLoop) {
    struct Case {
        const char* name;
        hc::Options options;
        std::vector<std::pair<std::string, std::string>> headers;
        int connections;  // for three requests in a row
    };
    hc::Options no_pool;
    no_pool.idle_timeout = 0ms;
    const Case cases[] = {
        {"pooled", {}, {}, 1},
        {"pooling off", no_pool, {}, 3},
        {"request asks close", {}, {{"connection", "close"}}, 3},
    };
    for (const auto& c : cases) {
        ScriptServer server(ScriptServer::Mode::KeepAlive);
        hc::Client client(c.options);
        auto bodies = on_loop<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
            std::vector<std::string> out;
            auto thread = std::this_thread::get_id();
            for (int i = 0; i < 3; ++i) {
                auto req = get(server.url("/x"));
                for (auto& [n, v] : c.headers) req.headers.add(n, v);
                auto res = co_await client.send(std::move(req));
                if (!res) {
                    out.push_back("ERROR: " + res.error().message());
                    continue;
                }
                // Every field in arrival order, repeated ones kept, names lower-case.
                std::string fields;
                for (const auto& f : res->headers) fields += f.name + "=" + f.value + ";";
                if (fields != "x-b=1;x-a=2;content-length=3;x-b=3;") out.push_back("fields " + fields);
                out.push_back(co_await body_of(*res));
                // Everything resumed on the caller's loop thread.
                if (std::this_thread::get_id() != thread) out.push_back("moved to another thread");
            }
            co_return out;
        });
        EXPECT_EQ(bodies, (std::vector<std::string>{"n=1", "n=2", "n=3"})) << c.name;
        EXPECT_EQ(server.connections(), c.connections) << c.name;
    }
}

TEST(HttpClient, ClosedPooledConnectionsAreReplaced) {
    // Closed by the server while idle: found closed before anything is
    // written, so even a POST goes out on a new connection.
    {
        ScriptServer server(ScriptServer::Mode::CloseAfterAnswer);
        hc::Client client;
        auto first = on_loop<std::string>([&]() -> Task<std::string> {
            auto r = co_await client.send(get(server.url()));
            if (!r) co_return r.error().message();
            co_return co_await body_of(*r);
        });
        EXPECT_EQ(first, "n=1");
        // The server's close has reached our side once the server saw it done.
        for (int i = 0; i < 500 && server.closed() < 1; ++i) std::this_thread::sleep_for(10ms);
        auto second = on_loop<std::string>([&]() -> Task<std::string> {
            auto req = get(server.url());
            req.method = "POST";
            req.body = "data";
            auto r = co_await client.send(std::move(req));
            if (!r) co_return r.error().message();
            co_return co_await body_of(*r);
        });
        EXPECT_EQ(second, "n=2");
        EXPECT_EQ(server.connections(), 2);
    }
    // The same on one loop (the pool is per loop), for a client that sends
    // nothing twice: a connection the server closed after answering is
    // dropped when it is next taken from the pool, never written to.
    {
        ScriptServer server(ScriptServer::Mode::CloseAfterAnswer);
        hc::Options o;
        o.resend_unanswered_idempotent = false;
        hc::Client client(o);
        auto out = on_loop<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
            std::vector<std::string> got;
            asio::steady_timer pause(co_await asio::this_coro::executor);
            for (int i = 0; i < 3; ++i) {
                auto req = get(server.url());
                if (i == 1) req.method = "POST";
                auto r = co_await client.send(std::move(req));
                if (r)
                    got.push_back(co_await body_of(*r));
                else
                    got.push_back(r.error().message());
                // The server's close has been made, and the loop has had a
                // look at its sockets since.
                for (int k = 0; k < 500 && server.closed() < i + 1; ++k) {
                    pause.expires_after(10ms);
                    co_await pause.async_wait(asio::use_awaitable);
                }
                pause.expires_after(20ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            co_return got;
        });
        EXPECT_EQ(out, (std::vector<std::string>{"n=1", "n=2", "n=3"}));
        EXPECT_EQ(server.connections(), 3);
    }
    // Closed by the server after the request was written, before any answer:
    // an idempotent request with a whole body is sent once more on a new
    // connection; a POST is not (the server may have acted on it).
    // Without resend_unanswered_idempotent nothing written is sent again.
    struct Case {
        const char* method;
        std::string expect;
        int connections;
        bool resend = true;
    };
    ScriptServer probe(ScriptServer::Mode::DropSecond);
    const std::string where = "127.0.0.1:" + std::to_string(probe.port());
    const Case cases[] = {
        {"GET", "n=2", 2},
        {"PUT", "n=2", 2},
        {"POST", where + " closed the connection before answering", 1},
        {"GET", where + " closed the connection before answering", 1, false},
    };
    for (const auto& c : cases) {
        ScriptServer server(ScriptServer::Mode::DropSecond);
        hc::Options o;
        o.resend_unanswered_idempotent = c.resend;
        hc::Client client(o);
        auto out = on_loop<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
            std::vector<std::string> got;
            for (int i = 0; i < 2; ++i) {
                auto req = get(server.url());
                if (i == 1) req.method = c.method;
                auto r = co_await client.send(std::move(req));
                if (r)
                    got.push_back(co_await body_of(*r));
                else
                    got.push_back(r.error().message());
            }
            co_return got;
        });
        std::string expect = c.expect;
        auto pos = expect.find(where);
        if (pos != std::string::npos) expect.replace(pos, where.size(), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(out, (std::vector<std::string>{"n=1", expect})) << c.method;
        EXPECT_EQ(server.connections(), c.connections) << c.method;
    }
}

// -------------------------------------------------------------------- bodies

TEST(HttpClient, AnswerBodiesStreamPieceByPiece) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> chunks;
    std::string whole;
    for (int i = 0; i < 5; ++i) {
        chunks.push_back(std::string(3000 + i, static_cast<char>('a' + i)));
        whole += chunks.back();
    }
    auto port = lib::http::testing::start_server([chunks, cancelled](lib::http::Request) -> Task<lib::http::Response> {
        lib::http::Response res(200);
        res.stream = std::make_shared<lib::http::testing::TestStream>(chunks, 30ms, false, cancelled);
        co_return res;
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    hc::Client client;

    auto pieces = on_loop<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
        std::vector<std::string> out;
        auto r = co_await client.send(get(url));
        if (!r) co_return std::vector<std::string>{r.error().message()};
        if (r->headers.get("transfer-encoding") != "chunked") out.push_back("not chunked");
        if (r->body.arrived()) out.push_back("arrived before its end");
        for (;;) {
            auto piece = co_await r->body.next();
            if (!piece) co_return std::vector<std::string>{piece.error().message()};
            if (!*piece) break;
            out.push_back(std::move(**piece));
        }
        co_return out;
    });
    std::string joined;
    for (auto& p : pieces) joined += p;
    EXPECT_EQ(joined, whole);
    EXPECT_GE(pieces.size(), 5u);  // the pieces came as the server sent them

    // Whole, under a cap, and over it.
    auto capped = on_loop<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
        std::vector<std::string> out;
        for (std::size_t cap : {whole.size(), whole.size() - 1}) {
            auto r = co_await client.fetch(get(url), cap);
            out.push_back(r ? r->body : r.error().message());
        }
        co_return out;
    });
    EXPECT_EQ(capped, (std::vector<std::string>{whole, "answer body larger than " + std::to_string(whole.size() - 1) +
                                                           " bytes"}));

    // A small answer of known length that came with its head has arrived:
    // reading it does not wait.
    auto fixed = lib::http::testing::start_server([](lib::http::Request) -> Task<lib::http::Response> {
        co_return lib::http::Response(200, std::string(2048, 'f'), "text/plain");
    });
    auto small = on_loop<std::string>([&]() -> Task<std::string> {
        auto r = co_await client.send(get("http://127.0.0.1:" + std::to_string(fixed) + "/"));
        if (!r) co_return r.error().message();
        if (!r->body.arrived()) co_return "not arrived";
        auto all = co_await r->body.read_all(1 << 20);
        co_return all && r->body.arrived() ? *all : "failed";
    });
    EXPECT_EQ(small, std::string(2048, 'f'));
}

// A small answer whose body trails its head is gathered with it on request;
// one whose body breaks off still gives its head, and its body the break.
TEST(HttpClient, SmallBodiesTrailingTheirHeadAreGathered) {
    for (auto mode : {ScriptServer::Mode::BodyLater, ScriptServer::Mode::BodyCut}) {
        ScriptServer server(mode);
        hc::Client client;
        auto seen = on_loop<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
            std::vector<std::string> out;
            for (std::size_t gather : {std::size_t{0}, std::size_t{3}, std::size_t{2}}) {
                hc::Request req = get(server.url());
                req.gather_body = gather;
                auto r = co_await client.send(std::move(req));
                if (!r) {
                    out.push_back(r.error().message());
                    continue;
                }
                std::string line = std::to_string(r->status) + (r->body.arrived() ? " arrived " : " ");
                out.push_back(line + co_await body_of(*r));
            }
            co_return out;
        });
        const bool cut = mode == ScriptServer::Mode::BodyCut;
        SCOPED_TRACE(cut ? "cut" : "later");
        ASSERT_EQ(seen.size(), 3u);
        // Not asked to gather, or the body longer than asked: whatever came
        // with the head (nothing, unless the machine was slow).
        for (std::size_t i : {0u, 2u}) {
            if (cut) {
                EXPECT_EQ(seen[i], "200 ERROR: reading the answer body from 127.0.0.1:" + std::to_string(server.port()) +
                                       " failed: the connection closed before the end of the body");
            } else {
                EXPECT_TRUE(seen[i].starts_with("200 ") && seen[i].ends_with("n=" + std::to_string(i + 1))) << seen[i];
            }
        }
        if (cut) {
            EXPECT_EQ(seen[1], "200 ERROR: reading the answer body from 127.0.0.1:" + std::to_string(server.port()) +
                                   " failed: the connection closed before the end of the body");
        } else {
            EXPECT_EQ(seen[1], "200 arrived n=2");
        }
    }
}

// A request body source of fixed pieces.
class Pieces : public lib::http::BodyStream {
public:
    explicit Pieces(std::vector<std::string> p) : pieces_(std::move(p)) {}
    Task<std::optional<std::string>> next() override {
        if (at_ == pieces_.size()) co_return std::nullopt;
        co_return pieces_[at_++];
    }
    void cancel() override { cancelled = true; }
    bool cancelled = false;

private:
    std::vector<std::string> pieces_;
    std::size_t at_ = 0;
};

TEST(HttpClient, RequestBodiesGoWholeOrStreamed) {
    // The server answers what it received: method, framing and body.
    auto port = lib::http::testing::start_server([](lib::http::Request req) -> Task<lib::http::Response> {
        std::string framing = req.headers.get("content-length") ? "length " + std::string(*req.headers.get("content-length"))
                              : req.headers.get("transfer-encoding") ? "chunked"
                                                                      : "none";
        co_return lib::http::Response(200, req.method + " " + framing + " " + req.body, "text/plain");
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/echo";
    struct Case {
        const char* name;
        std::string method;
        std::string body;
        std::vector<std::string> stream;
        std::optional<std::uint64_t> length;
        std::string expect;
    };
    const std::string big(1 << 20, 'z');  // written in several slices
    const Case cases[] = {
        {"get, no body", "GET", "", {}, {}, "GET none "},
        {"post, empty body", "POST", "", {}, {}, "POST length 0 "},
        {"whole body", "PUT", "hello", {}, {}, "PUT length 5 hello"},
        {"big whole body", "PUT", big, {}, {}, "PUT length " + std::to_string(big.size()) + " " + big},
        {"stream with length", "PUT", "", {"ab", "", "cde"}, 5, "PUT length 5 abcde"},
        {"chunked stream", "POST", "", {"ab", "cde"}, {}, "POST chunked abcde"},
        {"stream shorter than its length", "PUT", "", {"ab"}, 5, "the request body ended after 2 of its 5 bytes"},
        {"stream longer than its length", "PUT", "", {"ab", "cdef"}, 5, "the request body is longer than its 5 bytes"},
    };
    hc::Client client;
    for (const auto& c : cases) {
        std::shared_ptr<Pieces> src;
        auto out = on_loop<std::string>([&]() -> Task<std::string> {
            auto req = get(url);
            req.method = c.method;
            req.body = c.body;
            if (!c.stream.empty()) {
                src = std::make_shared<Pieces>(c.stream);
                req.stream = src;
                req.stream_length = c.length;
            }
            // A caller's framing header is replaced by the client's own.
            req.headers.add("content-length", "999");
            auto r = co_await client.fetch(std::move(req), 1 << 22);
            co_return r ? r->body : r.error().message();
        });
        EXPECT_EQ(out, c.expect) << c.name;
        if (src && c.expect.find("request body") != std::string::npos) {
            EXPECT_TRUE(src->cancelled) << c.name;
        }
    }
}

// A gateway in miniature: a server that forwards every request to `back_url`
// and streams the answer back (status, "x-back" fields, body), reading the
// body one piece ahead with `ahead`; the port.
std::uint16_t forwarding_server(std::string back_url, bool ahead = false, lib::http::ServerSettings settings = {}) {
    hc::Client client;
    return lib::http::testing::start_server([client, back_url, ahead](lib::http::Request) -> Task<lib::http::Response> {
        auto r = co_await client.send(get(back_url));
        if (!r) co_return lib::http::Response(502, r.error().message(), "text/plain");
        lib::http::Response res(r->status);
        for (const auto& f : r->headers)
            if (f.name == "x-back") res.headers.add(f.name, f.value);
        res.stream = ahead ? hc::Body::into_stream_ahead(std::move(r->body)) : hc::Body::into_stream(std::move(r->body));
        co_return res;
    }, std::nullopt, settings);
}

TEST(HttpClient, AnswerBodyHandedToTheServerAsAStream) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> chunks(20, std::string(10000, 'q'));
    auto back = lib::http::testing::start_server([chunks, cancelled](lib::http::Request) -> Task<lib::http::Response> {
        lib::http::Response res(201);
        res.headers.add("x-back", "1");
        res.stream = std::make_shared<lib::http::testing::TestStream>(chunks, 5ms, false, cancelled);
        co_return res;
    });
    for (bool ahead : {false, true}) {
        auto front = forwarding_server("http://127.0.0.1:" + std::to_string(back) + "/", ahead);
        auto got = lib::http::testing::http_request("http://127.0.0.1:" + std::to_string(front) + "/");
        EXPECT_EQ(got.status, 201) << ahead;
        EXPECT_EQ(got.header("x-back"), "1") << ahead;
        EXPECT_EQ(got.body, std::string(200000, 'q')) << ahead;
    }
}

TEST(HttpClient, ACallerLeavingMidStreamClosesTheUpstreamConnection) {
    // The back server streams without end; the front forwards it. When the
    // caller goes, the front cancels the stream, which closes the connection
    // to the back server, which then sees its own client gone.
    auto back_cancelled = std::make_shared<std::atomic<bool>>(false);
    auto back = lib::http::testing::start_server([back_cancelled](lib::http::Request) -> Task<lib::http::Response> {
        lib::http::Response res(200);
        res.stream = std::make_shared<lib::http::testing::TestStream>(std::vector<std::string>{}, 2ms, true,
                                                                      back_cancelled);
        co_return res;
    });
    for (bool ahead : {false, true}) {
        back_cancelled->store(false);
        auto front = forwarding_server("http://127.0.0.1:" + std::to_string(back) + "/", ahead);
        lib::http::testing::HttpOptions o;
        o.abort_after = 2000;
        auto got = lib::http::testing::http_request("http://127.0.0.1:" + std::to_string(front) + "/", o);
        EXPECT_GE(got.body.size(), 2000u) << ahead;
        EXPECT_TRUE(lib::http::testing::wait_for(*back_cancelled, 20s)) << ahead;
    }
}

TEST(HttpClient, ABodyBrokenUpstreamIsCutQuietlyWhenReadAhead) {
    // The back server's body breaks off after its first piece. The front cuts
    // its own answer off either way; read ahead, it does so without a report.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto back = lib::http::testing::start_server([cancelled](lib::http::Request) -> Task<lib::http::Response> {
        lib::http::Response res(200);
        res.headers.add("content-length", "1000");
        res.stream = std::make_shared<lib::http::testing::BreakingStream>(
            lib::http::testing::BreakingStream::Mode::Cut, cancelled);
        co_return res;
    });
    for (bool ahead : {false, true}) {
        auto lines = std::make_shared<std::atomic<int>>(0);
        lib::http::ServerSettings settings;
        settings.log_error = [lines](std::string_view, std::string_view message) {
            if (message.starts_with("answer body failed: ")) ++*lines;
        };
        auto front = forwarding_server("http://127.0.0.1:" + std::to_string(back) + "/", ahead, settings);
        auto got = lib::http::testing::http_request("http://127.0.0.1:" + std::to_string(front) + "/");
        EXPECT_FALSE(got.ok()) << ahead;
        EXPECT_EQ(got.body, std::string(100, 'f')) << ahead;
        if (!ahead) {
            for (int i = 0; i < 2000 && *lines == 0; ++i) std::this_thread::sleep_for(10ms);
            EXPECT_EQ(*lines, 1);
        } else {
            EXPECT_EQ(*lines, 0);
        }
    }
}

TEST(HttpClient, ReadAheadOnAnExecutorOfManyThreads) {
    // Read on the shared pool of threads without a strand: the helper task
    // and the reader may run on two threads at once; every piece still
    // arrives, in order, and no hand-over is lost.
    std::vector<std::string> chunks;
    std::string whole;
    for (int i = 0; i < 400; ++i) {
        chunks.push_back(std::to_string(i) + std::string(3000, static_cast<char>('a' + i % 26)));
        whole += chunks.back();
    }
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto back = lib::http::testing::start_server([chunks, cancelled](lib::http::Request) -> Task<lib::http::Response> {
        lib::http::Response res(200);
        res.stream = std::make_shared<lib::http::testing::TestStream>(chunks, 0ms, false, cancelled);
        co_return res;
    });
    hc::Client client;
    const std::string url = "http://127.0.0.1:" + std::to_string(back) + "/";
    auto read = [&client, &url]() -> Task<std::string> {
        auto r = co_await client.send(get(url));
        if (!r) co_return r.error().message();
        auto stream = hc::Body::into_stream_ahead(std::move(r->body));
        std::string all;
        while (auto piece = co_await stream->next()) all += *piece;
        co_return all;
    };
    for (int round = 0; round < 5; ++round) {
        auto got = asio::co_spawn(lib::runtime::io(), read(), asio::use_future);
        ASSERT_EQ(got.wait_for(60s), std::future_status::ready) << round;
        EXPECT_TRUE(got.get() == whole) << round;
    }
}

// ----------------------------------------------------------------- time-outs

TEST(HttpClient, TimeOutsEndWaitsForSilentServers) {
    ScriptServer never(ScriptServer::Mode::NeverAnswer);
    ScriptServer silent(ScriptServer::Mode::Silent);
    hc::Options o;
    o.io_timeout = 1000ms;
    o.connect_timeout = 1000ms;
    hc::Client client(o);
    struct Case {
        std::string url;
        std::string expect;
    };
    const Case cases[] = {
        {never.url(), "no answer from 127.0.0.1:" + std::to_string(never.port()) + " within 1000 ms"},
        // Nothing answers the TLS handshake: the connect time-out covers it.
        {"https://127.0.0.1:" + std::to_string(silent.port()) + "/",
         "TLS handshake with 127.0.0.1:" + std::to_string(silent.port()) + " timed out after 1000 ms"},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto out = on_loop<std::string>([&]() -> Task<std::string> {
            auto r = co_await client.send(get(c.url));
            co_return r ? "answered" : r.error().message();
        });
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(out, c.expect);
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 20s);
    }

    // head_timeout bounds the wait for the head alone: with no io_timeout, a
    // server that never answers is given up on all the same.
    hc::Options head_only;
    head_only.head_timeout = 1000ms;
    hc::Client opening(head_only);
    auto out = on_loop<std::string>([&]() -> Task<std::string> {
        auto r = co_await opening.send(get(never.url()));
        co_return r ? "answered" : r.error().message();
    });
    EXPECT_EQ(out, "no answer from 127.0.0.1:" + std::to_string(never.port()) + " within 1000 ms");
}

// An answer whose chunk line or trailer field never ends: the client gives
// up once the bytes it holds for the parser pass its bound, instead of
// holding everything the server sends.
TEST(HttpClient, AnAnswerLineWithoutEndFailsWithinItsBound) {
    struct Case {
        std::string name;
        std::string start;  // after the head
        char fill;          // repeated after `start`
    };
    const Case cases[] = {
        {"chunk extension", "5;", 'a'},
        {"chunk size", "", '0'},
        {"trailer field", "5\r\nhello\r\n0\r\nx-t: ", 'a'},
    };
    constexpr std::size_t kTotal = std::size_t{64} << 20;
    for (const auto& c : cases) {
        for (auto io : {0ms, 30000ms}) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(::listen(fd, 4), 0);
            socklen_t len = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            // Sends the head, then up to kTotal bytes of the line; counts what left.
            std::atomic<std::size_t> sent{0};
            std::thread server([&] {
                int conn = ::accept(fd, nullptr, nullptr);
                if (conn < 0) return;
                char buf[4096];
                std::string got;
                while (got.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    got.append(buf, static_cast<std::size_t>(n));
                }
                std::string head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + c.start;
                ::send(conn, head.data(), head.size(), MSG_NOSIGNAL);
                const std::string block(65536, c.fill);
                while (sent < kTotal) {
                    ssize_t n = ::send(conn, block.data(), block.size(), MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
                ::close(conn);
            });
            hc::Options o;
            o.io_timeout = io;
            hc::Client client(o);
            const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
            auto out = on_loop<std::string>([&]() -> Task<std::string> {
                auto r = co_await client.send(get(url));
                if (!r) co_return "send: " + r.error().message();
                co_return co_await body_of(*r);
            });
            server.join();
            ::close(fd);
            EXPECT_EQ(out, "ERROR: invalid answer body from 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                               ": buffer overflow")
                << c.name << " io " << io.count();
            EXPECT_LT(sent.load(), kTotal) << c.name << " io " << io.count();
        }
    }
}

// ----------------------------------------------------------------------- TLS

TEST(HttpClient, TlsVerifiesChainAndHostName) {
    namespace t = lib::http::testing;
    const auto& dir = t::cert_dir();
    auto good = t::load_tls_now(dir + "/chain.pem", dir + "/leaf_pkcs8.key");
    auto other = t::load_tls_now(dir + "/other.pem", dir + "/other.key");
    ASSERT_TRUE(good && other);
    auto ok_handler = [](lib::http::Request req) -> Task<lib::http::Response> {
        co_return lib::http::Response(200, "tls " + req.target, "text/plain");
    };
    auto good_port = t::start_server(ok_handler, *good);
    auto other_port = t::start_server(ok_handler, *other);

    hc::Options trusting;
    trusting.ca_pem = t::read_file(dir + "/ca.pem");
    hc::Options trusting_file;
    trusting_file.ca_file = dir + "/ca.pem";
    struct Case {
        const char* name;
        hc::Options options;
        std::string url;
        std::string expect;  // the body, or the start of the error
    };
    auto g = std::to_string(good_port);
    auto o = std::to_string(other_port);
    const Case cases[] = {
        {"name", trusting, "https://localhost:" + g + "/a?b", "tls /a?b"},
        {"address", trusting, "https://127.0.0.1:" + g + "/", "tls /"},
        {"CA from a file", trusting_file, "https://localhost:" + g + "/", "tls /"},
        {"wrong name", trusting, "https://localhost:" + o + "/",
         "TLS handshake with localhost:" + o + " failed: certificate verify failed: hostname mismatch"},
        {"wrong address", trusting, "https://127.0.0.1:" + o + "/",
         "TLS handshake with 127.0.0.1:" + o + " failed: certificate verify failed: IP address mismatch"},
        {"unknown CA", {}, "https://localhost:" + g + "/",
         "TLS handshake with localhost:" + g +
             " failed: certificate verify failed: self-signed certificate in certificate chain"},
        {"plain http to a TLS port", trusting, "http://127.0.0.1:" + g + "/", "ERROR"},
    };
    for (const auto& c : cases) {
        hc::Client client(c.options);
        auto out = on_loop<std::string>([&]() -> Task<std::string> {
            auto r = co_await client.fetch(get(c.url), 1000);
            if (!r) co_return r.error().message();
            co_return r->status == 200 ? r->body : "ERROR";
        });
        if (std::string_view(c.name) == "plain http to a TLS port") {
            EXPECT_NE(out.find("127.0.0.1:" + g), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, c.expect) << c.name;
        }
    }
}

// -------------------------------------------------------------------- errors

TEST(HttpClient, UnusableRequestsFailWithClearTexts) {
    // A port with nothing listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    auto closed = std::to_string(ntohs(a.sin_port));
    ::close(fd);

    struct Case {
        std::string url;
        std::string method;
        std::pair<std::string, std::string> header;
        std::string expect;
    };
    const Case cases[] = {
        {"ftp://127.0.0.1/x", "GET", {}, "unsupported URL scheme `ftp`"},
        {"127.0.0.1/x", "GET", {}, "invalid URL: no scheme"},
        {"http://user:secret@127.0.0.1/x", "GET", {}, "invalid URL: user-info is not supported"},
        {"http://127.0.0.1:99999/", "GET", {}, "invalid URL: invalid port number"},
        {"http:///x", "GET", {}, "invalid URL: empty host"},
        {"http://127.0.0.1/a b", "GET", {}, "invalid URL: the path and query must be percent-encoded"},
        {"http://127.0.0.1/é", "GET", {}, "invalid URL: the path and query must be percent-encoded"},
        {"http://127.0.0.1/", "GE T", {}, "invalid request method"},
        {"http://127.0.0.1/", "GET", {"x-a", "1\r\nx-b: 2"}, "invalid header field `x-a`"},
        {"http://127.0.0.1:" + closed + "/", "GET", {},
         "connecting to 127.0.0.1:" + closed + " failed: Connection refused (os error 111)"},
    };
    hc::Client client;
    for (const auto& c : cases) {
        auto out = on_loop<std::string>([&]() -> Task<std::string> {
            auto req = get(c.url);
            req.method = c.method;
            if (!c.header.first.empty()) req.headers.add(c.header.first, c.header.second);
            auto r = co_await client.send(std::move(req));
            co_return r ? "answered" : r.error().message();
        });
        EXPECT_EQ(out, c.expect) << c.url;
    }
}

}  // namespace
