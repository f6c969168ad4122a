/*
 * Checks the event-stream parser against a table of streams and the writer by exact frames that
 * are then parsed again. The helper parse() drives one parser over an input in pieces of a chosen
 * size, ends the stream and gathers what came out. The table test repeats each stream with
 * different chunk ends and expects equal results, which exercises the state the parser carries
 * between calls. The limit test works on parsers directly, since parse() expects each feed to
 * succeed.
 */
#include "lib/sse/sse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using lib::sse::Event;
using lib::sse::Parser;
using namespace std::string_literals;

struct Parsed {
    std::vector<Event> events;
    std::string last_id;
    std::optional<std::uint64_t> retry;
};

// Feeds `input` in pieces of `piece` bytes (0: whole), then ends the stream.
Parsed parse(std::string_view input, std::size_t piece = 0, std::size_t limit = 1 << 16) {
    Parser p(limit);
    Parsed out;
    // One more than the size makes a single piece of the input and keeps the step above zero when
    // the input is empty; in that case the loop does not run and nothing is fed.
    if (piece == 0) piece = input.size() + 1;
    for (std::size_t i = 0; i < input.size(); i += piece) {
        auto r = p.feed(input.substr(i, piece), out.events);
        EXPECT_TRUE(r) << r.error().message();
    }
    // The id and the retry time are read after the end of the stream, so the cases also show that
    // finish() keeps them.
    p.finish();
    out.last_id = p.last_event_id();
    out.retry = p.retry();
    return out;
}

// The arguments are in another order than the members of Event (type, data, id), so that the
// common case needs the data alone.
Event msg(std::string data, std::string id = "", std::string type = "message") {
    return Event{std::move(type), std::move(data), std::move(id)};
}

// The defaults are expectations too: a case that names no id or retry time requires that none was
// set.
struct Case {
    std::string name;
    std::string input;
    std::vector<Event> events;
    std::string last_id = "";
    std::optional<std::uint64_t> retry = std::nullopt;
};

// Every case is read whole, one byte at a time, and split in two at every
// offset: the result must not depend on where the chunks end.
TEST(SseParser, EventStreamCases) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Some literals are split in two, as in "a\xFF" "b", because a hexadecimal escape would take
    // the letter after it as a further digit. The suffix `s` keeps a NUL inside the string. The
    // number of replacements follows the decoder: E2 82 is a valid beginning and gives one, C0 AF
    // are two bytes that cannot start a character, and in ED A0 80 the A0 is out of range after
    // ED, so the three bytes fail one by one. A second byte order mark becomes part of the field
    // name, which is then unknown, so that stream has no event.
    const std::vector<Case> cases = {
        {"one event", "data: hello\n\n", {msg("hello")}},
        {"lines joined by LF", "data: a\ndata: b\ndata: c\n\n", {msg("a\nb\nc")}},
        {"CR line ends", "data: a\rdata: b\r\r", {msg("a\nb")}},
        {"CRLF line ends", "data: a\r\ndata: b\r\n\r\n", {msg("a\nb")}},
        {"mixed line ends", "data: a\r\n\rdata: b\n\r\n", {msg("a"), msg("b")}},
        {"CR CR is two line ends", "data: a\r\rdata: b\n\n", {msg("a"), msg("b")}},
        {"comments", ": hello\n:\ndata: x\n: between\n\n", {msg("x")}},
        {"no space after colon", "data:x\n\n", {msg("x")}},
        {"only one space removed", "data:  x\n\n", {msg(" x")}},
        {"colon in value", "data: a:b\n\n", {msg("a:b")}},
        {"field without colon", "data\n\n", {msg("")}},
        {"empty data line", "data:\ndata:\n\n", {msg("\n")}},
        {"event type", "event: add\ndata: 1\n\n", {msg("1", "", "add")}},
        {"empty event type", "event\ndata: 1\n\n", {msg("1")}},
        {"type of an event without data is dropped", "event: x\n\ndata: y\n\n", {msg("y")}},
        {"blank lines alone dispatch nothing", "\n\n\r\n\r", {}},
        {"id kept across events", "id: 7\ndata: a\n\ndata: b\n\n", {msg("a", "7"), msg("b", "7")}, "7"},
        {"empty id resets", "id: 7\ndata: a\n\nid\ndata: b\n\n", {msg("a", "7"), msg("b", "")}, ""},
        {"id with NUL ignored", "id: 1\n\nid: a\0b\ndata: x\n\n"s, {msg("x", "1")}, "1"},
        {"id set by an event without data", "id: 9\n\n", {}, "9"},
        {"id of an unfinished event is not yet the last id", "id: 9\ndata: x\n", {}, ""},
        {"retry", "retry: 3000\n", {}, "", 3000},
        {"retry with other characters ignored", "retry: 3000\nretry: 30x\nretry:\nretry: -1\n", {}, "", 3000},
        {"retry saturates", "retry: 99999999999999999999999\n", {}, "", 18446744073709551615u},
        {"unknown and miscased fields ignored", "foo: bar\nData: x\ndata : y\n\n", {}},
        {"byte order mark at the start", "\xEF\xBB\xBF" "data: x\n\n", {msg("x")}},
        {"only one byte order mark dropped", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: x\n\n", {}},
        {"byte order mark elsewhere kept", "data: \xEF\xBB\xBFx\n\n", {msg("\xEF\xBB\xBFx")}},
        {"UTF-8 passes", "data: caf\xC3\xA9 \xF0\x9F\x98\x80\n\n", {msg("caf\xC3\xA9 \xF0\x9F\x98\x80")}},
        {"invalid byte", "data: a\xFF" "b\n\n", {msg("a" + fffd + "b")}},
        {"truncated sequence", "data: \xE2\x82\n\n", {msg(fffd)}},
        {"overlong form", "data: \xC0\xAF\n\n", {msg(fffd + fffd)}},
        {"surrogate", "data: \xED\xA0\x80\n\n", {msg(fffd + fffd + fffd)}},
        {"unfinished event dropped at the end", "data: x\n\ndata: y\n", {msg("x")}},
        {"unended line dropped at the end", "data: x\n\ndata: y", {msg("x")}},
        {"NUL in data kept", "data: a\0b\n\n"s, {msg("a\0b"s)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An input of n bytes is read n + 1 times: whole, byte by byte, and once for each of the n
        // - 1 inner cuts. The 8 bytes of "data:x\n\n" give 9 runs.
        std::vector<Parsed> runs = {parse(c.input), parse(c.input, 1)};
        // The cut runs from 1 to one before the end, so neither piece is empty. It falls inside
        // multi-byte characters and between CR and LF as well.
        for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
            Parser p(1 << 16);
            Parsed two;
            // Both calls append to the same vector, so an event finished by the first piece must
            // still be there after the second.
            ASSERT_TRUE(p.feed(std::string_view(c.input).substr(0, cut), two.events));
            ASSERT_TRUE(p.feed(std::string_view(c.input).substr(cut), two.events));
            p.finish();
            two.last_id = p.last_event_id();
            two.retry = p.retry();
            runs.push_back(std::move(two));
        }
        for (const Parsed& r : runs) {
            EXPECT_EQ(r.events, c.events);
            EXPECT_EQ(r.last_id, c.last_id);
            EXPECT_EQ(r.retry, c.retry);
        }
    }
}

// Three ways to pass the limit: a finished line that is too long, a line that never finishes, and
// an event made of lines that are short enough by themselves.
TEST(SseParser, LinesAndEventsPastTheLimitAreErrors) {
    std::vector<Event> events;
    {
        // The limit counts the whole line with its field name but not the line end: "data: 12" has
        // 8 bytes and passes, "data: 123" has 9 and fails.
        Parser p(8);
        ASSERT_TRUE(p.feed("data: 12\n\n", events));  // 8 bytes: at the limit
        auto r = p.feed("data: 123\n\n", events);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), lib::sse::errors::kLineTooLong);
        // This line would fit the limit, so the failure comes from the stored error.
        auto again = p.feed("data: x\n\n", events);  // the error stays
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), lib::sse::errors::kLineTooLong);
        // The event from before the error is kept and the refused feeds add none.
        EXPECT_EQ(events.size(), 1u);
    }
    {
        // A line that never ends, arriving in small pieces.
        Parser p(64);
        bool failed = false;
        // Each call adds 4 bytes to the held line: 16 calls reach 64, which is allowed, and the
        // 17th fails. The bound of 100 only ends the loop should the limit never apply.
        for (int i = 0; i < 100 && !failed; ++i) failed = !p.feed("xxxx", events);
        EXPECT_TRUE(failed);
    }
    {
        // Many short data lines: the event grows past the limit.
        Parser p(32);
        // "data: abcd" is 10 bytes, well within the line limit, and adds 5 to the event with its
        // LF. Six lines make 30; the seventh would make 35, past 32, so the error must be the one
        // for events.
        bool failed = false;
        for (int i = 0; i < 100 && !failed; ++i) {
            auto r = p.feed("data: abcd\n", events);
            if (!r) {
                failed = true;
                EXPECT_EQ(r.error().message(), lib::sse::errors::kEventTooLong);
            }
        }
        EXPECT_TRUE(failed);
    }
}

TEST(SseWriter, Frames) {
    struct W {
        std::string id, data, frame;
    };
    // Empty data still writes one data line, as an event without any would not be dispatched. In "
    // lead" two spaces follow the colon, the writer's and the data's own, and a reader removes
    // just one. An empty id is written too, which resets the last id on the reading side.
    const std::vector<W> cases = {
        {"shop/orders", "hello", "id: shop/orders\ndata: hello\n\n"},
        {"s", "a\nb\nc", "id: s\ndata: a\ndata: b\ndata: c\n\n"},
        {"s", "", "id: s\ndata: \n\n"},
        {"s", "a\n", "id: s\ndata: a\ndata: \n\n"},
        {"s", " lead", "id: s\ndata:  lead\n\n"},
        {"s", "a\rb\r\nc", "id: s\ndata: a\ndata: b\ndata: c\n\n"},
        {"", "x", "id: \ndata: x\n\n"},
    };
    for (const W& w : cases) {
        auto f = lib::sse::event_frame(w.id, w.data);
        ASSERT_TRUE(f);
        EXPECT_EQ(*f, w.frame);
        // What a client reads back.
        auto back = parse(*f);
        // Exactly one event: a line end in the data that was not split would end the event early
        // or lose part of it.
        ASSERT_EQ(back.events.size(), 1u) << w.frame;
        // The data comes back with its line ends turned into LF, so the expected text is changed
        // the same way: "a\rb\r\nc" is read back as "a\nb\nc".
        std::string want = w.data;
        // CR LF pairs have to go first; replacing single CRs before them would turn each pair into
        // two line ends. Every replacement removes a CR, so the loop ends.
        for (std::size_t i; (i = want.find("\r\n")) != std::string::npos;) want.replace(i, 2, "\n");
        for (auto& c : want) c = c == '\r' ? '\n' : c;
        EXPECT_EQ(back.events[0].data, want);
        EXPECT_EQ(back.events[0].id, w.id);
    }
    // A line end in an id would let the rest of it be read as a field of its own, and a reader
    // ignores an id with a NUL, so the writer refuses all three.
    for (std::string bad : {std::string("a\nb"), std::string("a\rb"), "a\0b"s}) {
        std::string out = "kept";
        auto r = lib::sse::append_event(out, bad, "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), lib::sse::errors::kInvalidId);
        // The text that was there before must be untouched, since a caller may be gathering
        // several frames in one string.
        EXPECT_EQ(out, "kept");
    }
    EXPECT_EQ(lib::sse::kKeepAlive, ":\n\n");
    // The keep-alive is an empty comment and a blank line; with no data gathered, the blank line
    // dispatches nothing.
    EXPECT_TRUE(parse(std::string(lib::sse::kKeepAlive)).events.empty());
}

}  // namespace
