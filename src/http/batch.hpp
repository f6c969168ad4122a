#pragma once
// PUT /batch: many GET reads in one request.
//
// PUT /batch takes a list of request targets and answers, in the same order,
// the JSON value each GET answered, or null. The GETs run one after another
// through the finished router (http::ROUTER) inside the process, carrying
// only the caller's "authorization" header, so each meets exactly the routes
// and checks an outside GET would meet.
//
// An entry is null when its answer body is not exactly one JSON value, and
// also when: the target is not one the HTTP layer takes as a request target;
// the answer is an event stream ("text/event-stream"); its body exceeds
// kMaxSubBody; or the answer (head and body) has not completed within
// kSubTimeout. The batch goes on with the next target in every case.
//
// Memory stays bounded: each sub-answer becomes its entry as soon as it is
// in and its body is released; the whole answer is at most kMaxAnswer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/message.hpp"
#include "lib/json/read.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "src/http/to_response.hpp"

namespace quelvaron::http::batch {

inline constexpr std::size_t kMaxSubBody = std::size_t{64} << 20;
inline constexpr std::chrono::milliseconds kSubTimeout{30'000};

struct Limits {
    std::size_t max_body = kMaxSubBody;
    std::chrono::milliseconds timeout = kSubTimeout;
};

// The sub-request for one target: GET, HTTP/1.1, empty body, and only an
// "authorization" header holding `credential` when there is one. Nothing when
// the target is not a request target the HTTP layer takes: empty, longer than
// 65534 bytes, holding a byte below 0x21 or DEL (0x7F), or neither a path starting
// with "/" nor an absolute URL ("scheme://authority[/path][?query]", taken as
// its path and query). A fragment ("#...") is dropped.
std::optional<lib::http::Request> sub_request(std::string_view target, const std::optional<std::string>& credential);

// The caller's credential: the first "authorization" value when every byte
// is TAB or 0x20..0x7E (an empty value counts), else nothing.
std::optional<std::string> credential_of(const lib::http::Headers& headers);

// Dispatches `sub` through `router` and reads the answer's body whole, within
// the limits. Nothing when the answer is an event stream, too large, not
// complete in time, or failed (the handler threw or its body broke off). On
// time-out the sub-request is abandoned: its stream is cancelled at its next
// chunk and its result dropped.
lib::http::Task<std::optional<std::string>> run_one(lib::http::Handler router, lib::http::Request sub,
                                                    Limits limits = {});

// The list of targets as the request body gives it, held in one buffer: a
// list of millions of short targets costs their bytes and four bytes each,
// not a string object each. Read from a list of strings, in JSON or
// MessagePack, with the answers a std::vector<std::string> would get.
class Targets {
public:
    Targets() = default;
    explicit Targets(const std::vector<std::string>& targets);

    std::size_t size() const noexcept { return ends_.size(); }
    std::string_view operator[](std::size_t i) const noexcept;
    void push_back(std::string_view target);

private:
    std::string bytes_;
    std::vector<std::uint32_t> ends_;
};
bool record_read_json(lib::json::Reader& r, Targets& targets);
bool record_read_msgpack(lib::msgpack::Reader& r, Targets& targets);

// Why run_targets ended.
enum class Stop {
    Done,  // every target ran
    Full,  // on_entry refused an entry: the answer would be too large
    Gone,  // the caller has gone
};

// Runs the sub-requests for `targets` one at a time. Each sub-answer's body
// (or nothing, see run_one) goes to `on_entry` as soon as it is in and is
// released afterwards; an entry refused ends the run. Before each target the
// run ends when `gone` (when set) says the caller has gone, and otherwise lets
// the other work of its event loop go first.
lib::http::Task<Stop> run_targets(lib::http::Handler router, Targets targets, std::optional<std::string> credential,
                                  std::function<bool(std::optional<std::string>)> on_entry,
                                  std::function<bool()> gone = {}, Limits limits = {});

// Largest answer of a batch, before its content coding: past it the batch
// answers 413 with a plain-text message and runs no further target.
inline constexpr std::size_t kMaxAnswer = std::size_t{64} << 20;

// The answer's list, written entry by entry in its format: each sub-answer
// body read as one JSON value (null when it is not one), as the response
// encoder would write the list whole.
class AnswerList {
public:
    AnswerList(BodyFormat format, std::size_t count, std::size_t max_bytes = kMaxAnswer);
    // Appends the entry for one sub-answer; false, and nothing appended, when
    // the list would grow past max_bytes.
    bool add(const std::optional<std::string>& body);
    // The list; nothing when it cannot be written.
    std::optional<std::string> finish() &&;

private:
    BodyFormat format_;
    std::size_t max_bytes_;
    std::string out_;
    bool failed_ = false;
};

// PUT /batch: the body (JSON or MessagePack, optionally compressed) is a list
// of request targets; the answer, through the response encoder's
// negotiation, the list of their JSON values (null where unusable). A body
// that is not a list of strings gets the decoder's answer and runs nothing.
// A list whose answer would pass kMaxAnswer is answered 413 (plain text);
// when the caller goes away (its connection closes, its HTTP/2 stream is
// reset) the batch stops at its next target.
lib::http::Task<lib::http::Response> handler(lib::http::Request req);

}  // namespace quelvaron::http::batch
