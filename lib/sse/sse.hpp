#pragma once
// Server-sent events: a parser for the "text/event-stream" format as web
// browsers read it, and a writer for the frames this service sends.
//
// Parser: bytes go in as they arrive, in chunks of any size; each blank line
// completes an event.
//
//   lib::sse::Parser parser(1 << 20);
//   std::vector<lib::sse::Event> events;
//   if (auto r = parser.feed(chunk, events); !r) { /* line or event too long */ }
//   for (auto& e : events) use(e.data);
//
// - The stream is UTF-8: a byte sequence that is not valid UTF-8 becomes
//   U+FFFD (one per maximal invalid part, as browsers decode), and one byte
//   order mark at the very start of the stream is dropped.
// - Lines end with LF, CR or CR LF; a CR ending one chunk and an LF starting
//   the next are one line end.
// - A line starting with ":" is a comment. Otherwise the field name runs up to
//   the first ":" (the whole line when there is none) and the value follows it,
//   less one leading space. Fields: "event" sets the event's type, "data"
//   adds a line to its data, "id" sets the last event id (a value holding
//   U+0000 is ignored), "retry" with only ASCII digits sets the reconnection
//   time. Other fields are ignored.
// - A blank line dispatches the event: the data lines joined with LF, the
//   type ("message" unless an "event" field named another) and the last event
//   id (which stays until an "id" field changes it, also across events). An
//   event whose data is empty (no "data" field) is not dispatched; its type is
//   dropped.
// - At the end of the stream (finish) an unfinished line or event is dropped.
// - Memory is bounded by `limit`: a line longer than it, or an event whose
//   data and type together grow past it, is an error, and the parser takes no
//   more input after it.
//
// Writer: one event as "id: ID", then one "data: LINE" per line of the data,
// then a blank line; every line ends with LF. A keep-alive is ":" and a blank line.
#include "lib/error/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib::sse {

namespace errors {
inline constexpr std::string_view kLineTooLong = "event-stream line longer than the limit";
inline constexpr std::string_view kEventTooLong = "event-stream event larger than the limit";
inline constexpr std::string_view kInvalidId = "event id holds CR, LF or NUL";
}  // namespace errors

struct Event {
    std::string type;  // "message" unless an "event" field named another
    std::string data;  // the data lines joined by LF
    std::string id;    // the last event id when the event was dispatched

    friend bool operator==(const Event&, const Event&) = default;
};

class Parser {
public:
    // `limit`: the longest line, and the most data plus type one event may
    // gather, in bytes (after UTF-8 decoding).
    explicit Parser(std::size_t limit);

    // Reads the next bytes of the stream and appends the events they complete
    // to `out`. An error (the limit) stays: every later call gives it again.
    Result<void> feed(std::string_view bytes, std::vector<Event>& out);

    // The end of the stream: an unfinished line and an undispatched event are dropped.
    void finish();

    // The last event id set by an "id" field, "" before any.
    const std::string& last_event_id() const noexcept { return id_; }
    // The reconnection time in milliseconds from the last valid "retry" field.
    std::optional<std::uint64_t> retry() const noexcept { return retry_; }

private:
    void decode(std::string_view bytes);
    void emit(std::uint32_t cp);
    Result<void> lines(std::vector<Event>& out);
    Result<void> line(std::string_view l, std::vector<Event>& out);

    std::size_t limit_;
    std::string decoded_;  // the current chunk after UTF-8 decoding (reused)
    std::string line_;     // the part of a line that began in an earlier chunk
    std::string data_;
    std::string type_;
    std::string id_buffer_;
    std::string id_;
    std::optional<std::uint64_t> retry_;
    std::optional<Error> failed_;
    // UTF-8 decoder state.
    std::uint32_t cp_ = 0;
    std::uint8_t needed_ = 0, seen_ = 0, lower_ = 0x80, upper_ = 0xBF;
    bool started_ = false;  // a first code point was decoded (BOM handled)
    bool after_cr_ = false;  // the last character was a CR ending a line
};

// The event frame of `id` and `data`. Lines of the data are split at LF, and
// also at CR and CR LF (a CR cannot be sent inside a data line). An id holding
// CR, LF or NUL cannot be sent: error kInvalidId, nothing appended.
Result<void> append_event(std::string& out, std::string_view id, std::string_view data);
Result<std::string> event_frame(std::string_view id, std::string_view data);
// Whether `id` can be written as an event id.
bool valid_id(std::string_view id) noexcept;

inline constexpr std::string_view kKeepAlive = ":\n\n";

}  // namespace lib::sse
