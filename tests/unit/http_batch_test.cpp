/*
 * Runs lists of GET targets through a small in-process router and checks the body, or the null,
 * that comes back for each. The routes built by app() cover plain, oversized, streamed, endless,
 * failing and silent answers, and run_targets() hands each result to a callback that can also end
 * the batch. Further cases cover the parts around that loop: turning a target into a request,
 * picking the credential, reading the target list and encoding the answer within a size limit.
 * Handlers and tests share global counters and flags, so a test that reads one resets it first.
 */
#include "src/http/batch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

#include "lib/http_router/router.hpp"
#include "lib/json/read.hpp"
#include "lib/record/record.hpp"
#include "lib/http_router/test_run.hpp"

namespace {

using lib::http::BodyStream;
using lib::http::Handler;
using lib::http::Request;
using lib::http::Response;
using lib::http::Router;
using lib::http::Task;
using quelvaron::http::batch::AnswerList;
using quelvaron::http::batch::Limits;
using quelvaron::http::batch::Stop;
using quelvaron::http::batch::Targets;
using lib::http::testing::run;

// A body of `chunks` pieces of `piece`, then its end; counts cancel() calls.
struct Chunks : BodyStream {
    std::string piece;
    long chunks;  // < 0: without end
    // Borrowed, not owned: the counter must outlive the stream, which is why the routes pass the
    // address of a global.
    int* cancels;
    Chunks(std::string p, long n, int* c) : piece(std::move(p)), chunks(n), cancels(c) {}
    Task<std::optional<std::string>> next() override {
        // Zero ends the body before the counter is touched. A negative count is never decremented,
        // so it never reaches zero and the body has no end.
        if (chunks == 0) co_return std::nullopt;
        if (chunks > 0) --chunks;
        // Returns a copy, because the same piece is handed out again on the next call.
        co_return piece;
    }
    void cancel() override { ++*cancels; }
};

// Both are shared by all cases of this file. g_cancels counts over all Chunks streams, g_calls
// only the runs of echo_headers.
int g_cancels = 0;
int g_calls = 0;

// The parameters are taken by value because the coroutine keeps them in its frame and may run
// after the caller's temporaries are gone. `length` is only what the header announces and need not
// agree with what the stream sends.
Task<Response> streamed(std::string content_type, std::string piece, long n, std::optional<std::string> length) {
    Response res(200);
    if (!content_type.empty()) res.headers.add("content-type", content_type);
    if (length) res.headers.add("content-length", *length);
    res.stream = std::make_shared<Chunks>(std::move(piece), n, &g_cancels);
    co_return res;
}

Task<Response> never_answers(Request) {
    // An hour is far beyond the time limits used here, so this handler ends by being given up on
    // and not by answering.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return Response(200, "late", "text/plain");
}

// Waits (a minute at most) until its caller has gone; records what it saw.
bool g_saw_gone = false;
// Set after g_saw_gone, so a test that waits for this flag finds the other one already final.
bool g_waited = false;
Task<Response> waits_for_its_caller(Request req) {
    auto ex = co_await boost::asio::this_coro::executor;
    // Polls every 10 ms, at most 6000 times. If the caller never goes, the loop still ends and
    // gone() is read once more below, so the test fails on a false flag and does not hang.
    for (int i = 0; i < 6000 && !req.gone(); ++i) {
        boost::asio::steady_timer t(ex, std::chrono::milliseconds(10));
        co_await t.async_wait(boost::asio::use_awaitable);
    }
    g_saw_gone = req.gone();
    g_waited = true;
    co_return Response(200, "late", "text/plain");
}

// Echoes the request's headers as "name: value" lines.
Task<Response> echo_headers(Request req) {
    ++g_calls;
    std::string body;
    // Writes out whatever headers arrive, so a header the batch added or let through by mistake
    // would change the expected text.
    for (const auto& f : req.headers) body += f.name + ": " + f.value + "\n";
    body += "target " + req.target + " method " + req.method;
    co_return Response(200, body, "text/plain");
}

// With the 1024-byte cap of the ordering test, /big is over, /exact just fits, and /stream-big
// sends 4 pieces of 300 bytes: 900 after the third, 1200 after the fourth, so only the last piece
// crosses the cap. /stream-length sends a single byte but announces 4096. /sse spells its type in
// mixed case with a parameter, so it must be recognised in spite of both.
Handler app() {
    Router r;
    r.get("/json", [](Request) -> Task<Response> { co_return Response(200, "{\"a\":1}", "application/json"); });
    r.get("/headers", echo_headers);
    r.get("/big", [](Request) -> Task<Response> { co_return Response(200, std::string(2048, 'x'), "text/plain"); });
    r.get("/exact", [](Request) -> Task<Response> { co_return Response(200, std::string(1024, 'x'), "text/plain"); });
    r.get("/stream", [](Request) { return streamed("application/json", "[1]", 1, std::nullopt); });
    r.get("/stream-big", [](Request) { return streamed("text/plain", std::string(300, 'y'), 4, std::nullopt); });
    r.get("/stream-endless", [](Request) { return streamed("text/plain", "z", -1, std::nullopt); });
    r.get("/stream-length", [](Request) { return streamed("text/plain", "q", 1, std::string("4096")); });
    r.get("/sse", [](Request) { return streamed("Text/Event-Stream; charset=utf-8", ": keep-alive\n\n", -1, {}); });
    r.get("/never", never_answers);
    r.get("/waits-for-its-caller", waits_for_its_caller);
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the exception would not travel through the returned task.
    r.get("/throws", [](Request) -> Task<Response> {
        throw std::runtime_error("boom");
        co_return Response(200);
    });
    return std::move(r).into_handler();
}

// Every sub-answer body in order, as run_targets hands them over.
std::vector<std::optional<std::string>> bodies(Handler h, const std::vector<std::string>& targets,
                                               std::optional<std::string> credential, Limits limits = {}) {
    std::vector<std::optional<std::string>> out;
    // Returning true asks for the next target. Capturing `out` by reference is fine because run()
    // finishes the whole batch before this function returns.
    auto keep = [&out](std::optional<std::string> body) {
        out.push_back(std::move(body));
        return true;
    };
    auto stop = run(quelvaron::http::batch::run_targets(h, Targets(targets), std::move(credential), keep, {}, limits));
    // Holds for lists that run to their end; a case that expects an early stop has to call
    // run_targets() itself.
    EXPECT_EQ(stop, Stop::Done);
    return out;
}

TEST(BatchSubRequest, TargetsTheHttpLayerTakes) {
    struct Case {
        std::string target;
        std::optional<std::string> origin;
    };
    for (const auto& c : std::vector<Case>{
             {"/objects/t?page=2&filter=%7B%7D", "/objects/t?page=2&filter=%7B%7D"},
             {"/", "/"},
             {"/a#frag", "/a"},
             {"http://example.com/values?x", "/values?x"},
             {"https://example.com", "/"},
             {"http://example.com?q=1", "/?q=1"},
             {"", std::nullopt},
             {"values", std::nullopt},
             {"*", std::nullopt},
             {"example.com:80", std::nullopt},
             {"http:///x", std::nullopt},
             {"/a b", std::nullopt},
             {"/a\tb", std::nullopt},
             {"/a\x7f", std::nullopt},
             {"/\xC3\xA9.json?q=\xE2\x82\xAC", "/\xC3\xA9.json?q=\xE2\x82\xAC"},
             {"/" + std::string(65533, 'a'), "/" + std::string(65533, 'a')},
             {"/" + std::string(65534, 'a'), std::nullopt},
         }) {
        auto r = quelvaron::http::batch::sub_request(c.target, std::nullopt);
        // Has to be an ASSERT: past it, a present result implies a present origin, which is
        // dereferenced below. The message is cut to 40 characters because two targets are about 64
        // KiB long.
        ASSERT_EQ(r.has_value(), c.origin.has_value()) << c.target.substr(0, 40);
        if (!r) continue;
        EXPECT_EQ(r->target, *c.origin);
        EXPECT_EQ(r->method, "GET");
        EXPECT_EQ(r->version, 11);
        EXPECT_TRUE(r->body.empty());
        EXPECT_EQ(r->headers.size(), 0u);
    }
    // A credential that is present but empty is accepted and does not make the request fail.
    auto with = quelvaron::http::batch::sub_request("/x", std::string(""));
    ASSERT_TRUE(with);
    EXPECT_EQ(with->headers.get("authorization"), "");
}

TEST(BatchSubRequest, CredentialIsTheFirstVisibleAuthorization) {
    lib::http::Headers h;
    EXPECT_EQ(quelvaron::http::batch::credential_of(h), std::nullopt);
    // The name matches whatever its case, a tab inside the value is allowed, and the second header
    // is ignored.
    h.add("Authorization", "Bearer abc\tdef");
    h.add("authorization", "Bearer second");
    EXPECT_EQ(quelvaron::http::batch::credential_of(h), "Bearer abc\tdef");
    lib::http::Headers bad;
    // Bytes outside ASCII make the value unusable, and the outcome is no credential at all, not a
    // shortened or escaped one.
    bad.add("authorization", "Bearer \xC3\xA9");
    EXPECT_EQ(quelvaron::http::batch::credential_of(bad), std::nullopt);
}

TEST(BatchRun, BodiesInOrderWithNullsForWhatCannotBeUsed) {
    Handler h = app();
    g_cancels = 0;
    // At most 1024 bytes of body and 200 ms. The time limit applies to each target separately:
    // /never uses up its own share and the targets after it still run.
    Limits limits{1024, std::chrono::milliseconds(200)};
    std::vector<std::string> targets = {"/json",          "/big",          "/exact",  "/stream",
                                        "/stream-big",    "/stream-length", "/sse",   "/throws",
                                        "bad target",     "/nowhere-404",   "/never", "/stream-endless",
                                        "http://h/json"};
    auto out = bodies(h, targets, std::nullopt, limits);
    // One entry per target whatever happens to it, so positions in the answer match positions in
    // the list. The indexing below depends on this.
    ASSERT_EQ(out.size(), targets.size());
    EXPECT_EQ(out[0], "{\"a\":1}");
    EXPECT_EQ(out[1], std::nullopt);  // fixed body over the cap
    EXPECT_EQ(out[2], std::string(1024, 'x'));
    EXPECT_EQ(out[3], "[1]");
    EXPECT_EQ(out[4], std::nullopt);  // streamed past the cap
    EXPECT_EQ(out[5], std::nullopt);  // announced length past the cap
    EXPECT_EQ(out[6], std::nullopt);  // event stream, not read
    EXPECT_EQ(out[7], std::nullopt);  // handler failed
    EXPECT_EQ(out[8], std::nullopt);  // not a request target
    // An empty body is still a body and stays distinct from null, and the status does not matter:
    // a 404 counts as an answer.
    EXPECT_EQ(out[9], "");             // the router's 404: an empty body
    EXPECT_EQ(out[10], std::nullopt);  // no answer in time
    EXPECT_EQ(out[11], std::nullopt);  // endless body: cap or time-out
    EXPECT_EQ(out[12], "{\"a\":1}");
    // Every stream that was not read to its end was cancelled.
    EXPECT_EQ(g_cancels, 4);
}

// A sub-request given up on (no answer in time) sees its caller gone, so
// that work waiting for an answer that may never come can be dropped.
TEST(BatchRun, ASubRequestGivenUpOnSeesItsCallerGone) {
    g_saw_gone = false;
    g_waited = false;
    // A coroutine lambda must not rely on captures, since they live in the lambda object and not
    // in the coroutine's frame; what it needs comes in as a parameter.
    auto task = [](Handler h) -> Task<bool> {
        std::vector<std::optional<std::string>> out;
        auto keep = [&out](std::optional<std::string> body) {
            out.push_back(std::move(body));
            return true;
        };
        Limits limits;
        limits.max_body = 1024;
        limits.timeout = std::chrono::milliseconds(50);
        std::vector<std::string> targets;
        targets.push_back("/waits-for-its-caller");
        // An empty function means nobody reports the outer caller as gone. When the handler sees
        // gone() turn true, that can only come from the batch giving up on it.
        std::function<bool()> no_caller;
        co_await quelvaron::http::batch::run_targets(h, Targets(targets), std::nullopt, keep, no_caller, limits);
        EXPECT_EQ(out.size(), 1u);
        EXPECT_EQ(out.at(0), std::nullopt);
        auto ex = co_await boost::asio::this_coro::executor;
        // run_targets() returns after about 50 ms, while the handler may still be asleep in its 10
        // ms poll. The loop has to keep turning until the handler has noted what it saw, or the
        // flag would be read too early.
        while (!g_waited) {
            boost::asio::steady_timer t(ex, std::chrono::milliseconds(10));
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        co_return g_saw_gone;
    };
    EXPECT_TRUE(run(task(app())));
}

// A body that gives its first piece and then nothing more (an upstream that
// stops sending half way): the sub-request given up on cancels it at once,
// and the piece it was waiting for ends, instead of waiting for ever and
// keeping what the body holds.
struct Stalls : BodyStream {
    // Null until the second call of next(), so cancel() has to check it before use.
    std::shared_ptr<boost::asio::steady_timer> timer;
    bool first = true;
    int cancels = 0;
    bool resumed = false;
    Task<std::optional<std::string>> next() override {
        if (first) {
            first = false;
            co_return std::string("[1,");
        }
        timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                            std::chrono::hours(1));
        // as_tuple delivers the cancellation as an error code and not as an exception, so
        // `resumed` is set in either case before the throw below.
        auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        resumed = true;
        if (ec) throw std::runtime_error("cancelled");
        co_return std::string("2]");
    }
    void cancel() override {
        ++cancels;
        // Cancelling the timer completes the pending wait with an error, which wakes next() and
        // lets its coroutine end and free its frame.
        if (timer) timer->cancel();
    }
};

TEST(BatchRun, ABodyThatStopsHalfWayIsCancelledWhenGivenUpOn) {
    // Shared between the test, the route and the response, so its counters can still be read after
    // the batch has dropped the stream.
    auto stalls = std::make_shared<Stalls>();
    Router r;
    r.get("/stalls", [stalls](Request) -> Task<Response> {
        Response res(200);
        res.headers.add("content-type", "application/json");
        res.stream = stalls;
        co_return res;
    });
    r.get("/json", [](Request) -> Task<Response> { co_return Response(200, "{\"a\":1}", "application/json"); });
    Handler h = std::move(r).into_handler();
    auto task = [](Handler h, std::shared_ptr<Stalls> stalls) -> Task<std::vector<std::optional<std::string>>> {
        std::vector<std::optional<std::string>> out;
        auto keep = [&out](std::optional<std::string> body) {
            out.push_back(std::move(body));
            return true;
        };
        Limits limits;
        // The cap keeps its default here. With just four bytes sent, the time limit is what ends
        // this target.
        limits.timeout = std::chrono::milliseconds(50);
        std::vector<std::string> targets{"/stalls", "/json"};
        co_await quelvaron::http::batch::run_targets(h, Targets(targets), std::nullopt, keep, {}, limits);
        // The sub-task ends on the loop once its piece has ended.
        auto ex = co_await boost::asio::this_coro::executor;
        // Waits a minute at most, so if the piece never ends the checks after the run fail and the
        // test does not hang.
        for (int i = 0; i < 6000 && !stalls->resumed; ++i) {
            boost::asio::steady_timer t(ex, std::chrono::milliseconds(10));
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        co_return out;
    };
    auto out = run(task(h, stalls));
    ASSERT_EQ(out.size(), 2u);
    // The first piece, "[1,", had already arrived, but a partial body is thrown away and not
    // handed on; the next target then runs as usual.
    EXPECT_EQ(out[0], std::nullopt);
    EXPECT_EQ(out[1], "{\"a\":1}");
    EXPECT_EQ(stalls->cancels, 1);
    EXPECT_TRUE(stalls->resumed);
}

TEST(BatchRun, OnlyTheCredentialTravels) {
    Handler h = app();
    g_calls = 0;
    auto out = bodies(h, {"/headers?x=1", "/headers"}, std::string("Bearer t0k"));
    ASSERT_EQ(out.size(), 2u);
    // The comparison covers the whole text, so it also proves that no other header is sent along.
    // The query reaches the handler as part of the target.
    EXPECT_EQ(out[0], "authorization: Bearer t0k\ntarget /headers?x=1 method GET");
    EXPECT_EQ(out[1], "authorization: Bearer t0k\ntarget /headers method GET");
    auto anon = bodies(h, {"/headers"}, std::nullopt);
    EXPECT_EQ(anon[0], "target /headers method GET");
    EXPECT_EQ(g_calls, 3);  // a target listed twice runs twice
}

TEST(BatchTargets, ReadLikeAListOfStrings) {
    // The compact list gives what a std::vector<std::string> gives, errors included.
    for (std::string json : {"[]", "[\"/a\",\"\",\"/b?c=\\u00e9\"]", " [\"/x\"] ", "[1]", "{}", "[\"/a\",]", "[\"/a\"",
                             "null", "[\"/a\"] x", "[[\"/a\"]]"}) {
        auto compact = lib::record::from_json<Targets>(json);
        auto plain = lib::record::from_json<std::vector<std::string>>(json);
        ASSERT_EQ(compact.ok(), plain.ok()) << json;
        if (!plain) {
            EXPECT_EQ(compact.error().message(), plain.error().message()) << json;
            // On a refusal there is no list to look at, so the comparison ends with the message.
            continue;
        }
        ASSERT_EQ(compact->size(), plain->size()) << json;
        for (std::size_t i = 0; i < plain->size(); ++i) EXPECT_EQ((*compact)[i], (*plain)[i]) << json;
    }
    // In order: an empty array, an array of "/a" and "", an array holding the integer 1, an empty
    // map, and an array that announces two elements but ends after the first.
    for (std::string mp : {std::string("\x90", 1), std::string("\x92\xa2/a\xa0", 5), std::string("\x91\x01", 2),
                           std::string("\x80", 1), std::string("\x92\xa2/a", 4)}) {
        auto compact = lib::record::from_msgpack<Targets>(mp);
        auto plain = lib::record::from_msgpack<std::vector<std::string>>(mp);
        ASSERT_EQ(compact.ok(), plain.ok());
        if (!plain) {
            EXPECT_EQ(compact.error().message(), plain.error().message());
            continue;
        }
        ASSERT_EQ(compact->size(), plain->size());
        for (std::size_t i = 0; i < plain->size(); ++i) EXPECT_EQ((*compact)[i], (*plain)[i]);
    }
}

TEST(BatchAnswer, EntriesAsTheEncoderWritesTheListAndABoundOnTheWhole) {
    using quelvaron::http::BodyFormat;
    // Chosen to show that entries are parsed and written again, not copied: spaces and an escape
    // that need not survive, member order, an integer at the 64-bit limit, a missing body, and
    // HTML, which is not JSON and so becomes null.
    const std::vector<std::optional<std::string>> entries = {
        std::string("{\"b\": 1, \"a\": [true, null, 1.5, -2]}"), std::nullopt, std::string("<html>"),
        std::string(" \"\\u00e9\" "), std::string("18446744073709551615")};
    std::vector<lib::json::Value> values;
    for (const auto& e : entries) {
        auto v = e ? lib::json::parse(*e) : lib::Result<lib::json::Value>(lib::fail("none"));
        // Builds the reference list: a missing body and one that does not parse both end as a
        // default Value, which stands for null.
        values.push_back(v ? std::move(*v) : lib::json::Value());
    }
    for (auto format : {BodyFormat::Json, BodyFormat::MessagePack}) {
        // The number of entries is given up front because a MessagePack array states its length
        // before its elements.
        AnswerList list(format, entries.size());
        for (const auto& e : entries) EXPECT_TRUE(list.add(e));
        auto whole = format == BodyFormat::Json ? lib::record::to_json(values) : lib::record::to_msgpack(values);
        ASSERT_TRUE(whole.ok());
        // finish() takes the list as an rvalue, so it is the last call on it.
        EXPECT_EQ(std::move(list).finish(), *whole);
    }
    // The bound counts the whole list, closing bracket included: "[1,22]" is 6 bytes.
    AnswerList json(BodyFormat::Json, 3, 6);
    EXPECT_TRUE(json.add(std::string("1")));
    EXPECT_TRUE(json.add(std::string("22")));
    EXPECT_FALSE(json.add(std::string("3")));  // "[1,22,3]" would be 8
    EXPECT_FALSE(json.add(std::nullopt));
    // Refused entries leave no trace, not even a comma, and the result is still a complete list of
    // those that fitted.
    EXPECT_EQ(std::move(json).finish(), "[1,22]");
    // One byte of array header and one for each small integer make exactly 3; another entry would
    // need a fourth byte.
    AnswerList mp(BodyFormat::MessagePack, 2, 3);  // header, two fixints
    EXPECT_TRUE(mp.add(std::string("1")));
    EXPECT_TRUE(mp.add(std::string("2")));
    EXPECT_FALSE(mp.add(std::string("3")));
}

TEST(BatchRun, StopsAtTheNextTargetOnceTheCallerHasGoneOrTheAnswerIsFull) {
    Handler h = app();
    g_calls = 0;
    std::vector<std::string> many(10, "/headers");
    int asked = 0;
    // Asked before each target: the first three answers are false and the fourth is true, so three
    // handlers run and the fourth target is not started.
    auto gone = [&asked] { return ++asked > 3; };
    auto count = [](std::optional<std::string>) { return true; };
    EXPECT_EQ(run(quelvaron::http::batch::run_targets(h, Targets(many), std::nullopt, count, gone)), Stop::Gone);
    EXPECT_EQ(g_calls, 3);

    g_calls = 0;
    int entries = 0;
    // The third entry is refused. That ends the batch with Full, although seven targets are left.
    auto full_after_two = [&entries](std::optional<std::string>) { return ++entries <= 2; };
    EXPECT_EQ(run(quelvaron::http::batch::run_targets(h, Targets(many), std::nullopt, full_after_two)), Stop::Full);
    EXPECT_EQ(g_calls, 3);  // the third ran, its entry did not fit, nothing after it
}

TEST(BatchRun, OtherWorkOfTheLoopRunsBetweenTargets) {
    // Targets that answer at once would otherwise keep the loop to themselves.
    Handler h = app();
    std::vector<std::string> many(50, "/json");
    boost::asio::io_context ctx;
    int turns = 0;
    bool done = false;
    // Starts as a value the test does not expect, so Done at the end proves that the batch ran
    // through and stored its result.
    Stop stop = Stop::Gone;
    // State comes in as pointer parameters and not as captures, because the coroutine runs later
    // from ctx.run(); the variables pointed to live in the test until that returns.
    auto other = [](int* turns, bool* done) -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        while (!*done) {
            ++*turns;
            // Posting puts this coroutine at the back of the loop's queue, so each turn gives
            // other ready work a chance and is counted once.
            co_await boost::asio::post(ex, boost::asio::use_awaitable);
        }
    };
    auto batch = [](Handler h, std::vector<std::string> targets, Stop* stop, bool* done) -> Task<void> {
        auto keep = [](std::optional<std::string>) { return true; };
        *stop = co_await quelvaron::http::batch::run_targets(h, Targets(targets), std::nullopt, keep);
        *done = true;
    };
    boost::asio::co_spawn(ctx, other(&turns, &done), boost::asio::detached);
    boost::asio::co_spawn(ctx, batch(h, many, &stop, &done), boost::asio::detached);
    // Returns when both coroutines have ended: the batch sets `done`, and the counting loop sees
    // it on its next turn and stops.
    ctx.run();
    EXPECT_EQ(stop, Stop::Done);
    // With 50 targets this asks for at least one turn of the other work per target on average. A
    // batch that never yielded would leave the count near one.
    EXPECT_GE(turns, 50);
}

}  // namespace
