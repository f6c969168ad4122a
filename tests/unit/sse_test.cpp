// The event relay's pieces: the frame of a relayed message, one client's
// stream (events, keep-alive, lag, a client leaving), sources that cannot be
// relayed, and relays whose request cannot be prepared.
#include "src/sse/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/runtime/runtime.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/upstream.hpp"

namespace {

using namespace std::chrono_literals;
namespace sse = quelvaron::sse;
using lib::runtime::Task;
using Frames = std::vector<std::optional<std::string>>;

// The body is split at each line feed and every piece gets its own "data: " line, then a blank
// line ends the event. "a\nb\n\nc" has four pieces, the third of them empty; a client joins them
// with line feeds and gets the original text back. An empty body still gives one data line,
// without which a client would not fire an event.
TEST(Sse, AMessageIsFramedOnceWithOneDataLinePerLine) {
    EXPECT_EQ(sse::SseMessage::make("shop/orders", "one").frame, "id: shop/orders\ndata: one\n\n");
    EXPECT_EQ(sse::SseMessage::make("s//x", "a\nb\n\nc").frame, "id: s//x\ndata: a\ndata: b\ndata: \ndata: c\n\n");
    EXPECT_EQ(sse::SseMessage::make("s/x", "").frame, "id: s/x\ndata: \n\n");
}

// `n` frames of a client's stream, read on the runtime.
Frames read_frames(std::shared_ptr<lib::http::BodyStream> stream, int n) {
    // Stream and count are parameters and not captures, so they live in the coroutine's own frame
    // across each suspension.
    return lib::runtime::block_on([](std::shared_ptr<lib::http::BodyStream> s, int count) -> Task<Frames> {
        Frames out;
        // An ended stream is recorded as nullopt and does not stop the loop, so the result has
        // exactly `count` elements.
        for (int i = 0; i < count; ++i) out.push_back(co_await s->next());
        co_return out;
    }(std::move(stream), n));
}

TEST(Sse, AClientStreamGivesEventsInOrderThenKeepAlivesOnSilence) {
    lib::broadcast::Sender<sse::SseMessage> tx(sse::kCapacity);
    // The subscription has to come before the sends, because a message sent while nobody listens
    // is dropped.
    auto stream = sse::event_stream(tx.subscribe(), 30ms);
    tx.send(sse::SseMessage::make("a/x", "1"));
    tx.send(sse::SseMessage::make("b/y", "2"));
    // The first two reads find messages waiting. The third finds none, and after 30 ms of silence
    // yields ":\n\n", a comment line in the event stream format that clients ignore.
    EXPECT_EQ(read_frames(stream, 3), (Frames{"id: a/x\ndata: 1\n\n", "id: b/y\ndata: 2\n\n", ":\n\n"}));
}

TEST(Sse, ALaggingClientIsToldNothingAndGoesOnWithTheOldestHeld) {
    qvn_test::LogCapture log("quelvaron::sse=trace");
    lib::broadcast::Sender<sse::SseMessage> tx(sse::kCapacity);
    // With a keep-alive of one hour, no ":" frame can slip in among the expected ones.
    auto stream = sse::event_stream(tx.subscribe(), 1h);
    // All 130 messages are sent before the first read. The channel holds the newest 128, so 0 and
    // 1 are overwritten and reading resumes at 2.
    for (int i = 0; i < 130; ++i) tx.send(sse::SseMessage::make("s/e", std::to_string(i)));
    auto frames = read_frames(stream, 2);
    EXPECT_EQ(frames, (Frames{"id: s/e\ndata: 2\n\n", "id: s/e\ndata: 3\n\n"}));
    // The gap is told to the log alone; the frames above go from 2 to 3 with no sign of it.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"SSE stream lagged, skipped 2 messages"}));
}

TEST(Sse, AClientLeavingEndsTheWaitingStreamAndItsPlaceInTheChannel) {
    lib::broadcast::Sender<sse::SseMessage> tx(sse::kCapacity);
    auto stream = sse::event_stream(tx.subscribe(), 1h);
    EXPECT_EQ(tx.receiver_count(), 1u);
    auto out = lib::runtime::block_on([](std::shared_ptr<lib::http::BodyStream> s) -> Task<std::optional<std::string>> {
        // The stream is passed as a parameter because this lambda object is gone once the
        // statement ends, while the spawned task is still asleep. A capture would dangle by the
        // time cancel is called.
        lib::runtime::spawn([](std::shared_ptr<lib::http::BodyStream> s) -> Task<void> {
            // The delay gives `next` time to be waiting already. No message is sent and the
            // keep-alive is an hour away, so the cancel is what ends the wait.
            co_await lib::runtime::sleep(20ms);
            s->cancel();  // the server's call when the client has gone
        }(s));
        co_return co_await s->next();
    }(stream));
    EXPECT_EQ(out, std::nullopt);
    // Ending the stream is not what this checks: the receiver count is read after the handle is
    // released, when the place in the channel must be free again.
    stream.reset();
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_EQ(tx.send(sse::SseMessage::make("s/e", "lost")), 0u);  // nobody listening: dropped
}

TEST(Sse, ASourceWhoseNameCannotBeAnEventIdIsNotStarted) {
    qvn_test::LogCapture log("quelvaron::sse=error");
    quelvaron::config::Proxy p;
    p.url = "http://127.0.0.1:9";
    // The id line of a frame carries the source name, and a CR or LF in it would end that line
    // early. Both names here are refused, each with its own log line.
    p.sse = {"ok\nno", "fine\r"};
    sse::start_relays("shop", p);
    quelvaron::config::Proxy q;
    q.url = "http://x";
    q.sse = {"e"};
    // The explicit length of 8 keeps the NUL inside the name. The source "e" is fine by itself,
    // but the proxy's name goes into the event id too, so it is held to the same rule.
    sse::start_relays(std::string("bad\0name", 8), q);
    // The names are logged in escaped form, so a line feed in one cannot split the log line. The
    // messages are there as soon as the calls return.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "SSE Error: the event source \"ok\\nno\" of proxy \"shop\" is not relayed: its name holds CR, LF or "
                  "NUL, which an event id cannot carry",
                  "SSE Error: the event source \"fine\\r\" of proxy \"shop\" is not relayed: its name holds CR, LF "
                  "or NUL, which an event id cannot carry",
                  "SSE Error: the event source \"e\" of proxy \"bad\\0name\" is not relayed: its name holds CR, LF "
                  "or NUL, which an event id cannot carry",
              }));
}

TEST(Sse, ARelayWhoseRequestCannotBePreparedEndsForGood) {
    qvn_test::LogCapture log("quelvaron::sse=error");
    qvn_test::Upstream up;
    // An upstream token that is no valid header value.
    up.queue_token_answers(R"([{"status": 200, "body": "{\"token\": \"a\\nb\"}"}])");
    quelvaron::config::Proxy with_token;
    with_token.url = up.url();
    with_token.username = "u";
    with_token.password = "p";
    quelvaron::config::Proxy without_token;  // no user name: "Bearer " alone
    // The colon is left out, so the text has no scheme and is parsed as a relative URL.
    without_token.url = "http//no-host";

    lib::runtime::block_on([](quelvaron::config::Proxy a, quelvaron::config::Proxy b, std::string url) -> Task<int> {
        // Both relays are awaited in turn, so a relay that kept retrying would hang the test here.
        // The order also fixes which log line belongs to which relay.
        co_await sse::relay("up", a, url, "up/events/x");
        co_await sse::relay("nohost", b, "http//no-host/e", "nohost/e");
        co_return 0;
    }(with_token, without_token, up.url("/events/x")));
    auto lines = log.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "SSE Error: InvalidHeaderValue");
    EXPECT_EQ(lines[1], "SSE Error: InvalidUrl(\"relative URL without a base\")");
    // The bad token is caught before any event stream is opened on the upstream.
    EXPECT_EQ(up.opened_streams("x"), 0);
}

// A token with any control character but a tab is no header value: the relay
// ends before it connects. Each token is followed by one holding a line feed,
// so that a relay that sent the first (to a port where nobody listens) goes
// on to end with the second.
TEST(Sse, ARelayEndsOnATokenHoldingAControlCharacter) {
    qvn_test::LogCapture log("quelvaron::sse=error");
    qvn_test::Upstream up;
    quelvaron::config::Proxy p;
    p.url = up.url();
    p.username = "u";
    p.password = "p";
    const std::string source = "http://127.0.0.1:" + std::to_string(qvn_test::free_port()) + "/events/x";
    // These are escapes that get decoded twice, as above, and end up as the bytes 01, 1B, 7F, 00
    // and CR.
    for (const char* token : {R"(a\\u0001b)", R"(a\\u001bb)", R"(a\\u007fb)", R"(\\u0000)", R"(a\\rb)"}) {
        SCOPED_TRACE(token);
        // A relay that ends on the first token leaves the second answer unused, so each round
        // begins with a reset.
        up.control("token", R"({"reset": true})");
        up.queue_token_answers(std::string(R"([{"status": 200, "body": "{\"token\": \")") + token +
                               R"(\"}"}, {"status": 200, "body": "{\"token\": \"a\\nb\"}"}])");
        // The capture spans all the rounds; remembering its size lets the check look at this
        // round's lines alone.
        const auto before = log.messages().size();
        lib::runtime::block_on([](quelvaron::config::Proxy proxy, std::string url) -> Task<int> {
            co_await sse::relay("up", proxy, url, "up/events/x");
            co_return 0;
        }(p, source));
        auto lines = log.messages();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
                  std::vector<std::string>{"SSE Error: InvalidHeaderValue"});
    }
}

}  // namespace
