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
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/message.hpp"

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
// 65534 bytes, holding a byte outside 0x21..0x7E, or neither a path starting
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

// The sub-answer bodies for `targets`, in order, one request at a time.
lib::http::Task<std::vector<std::optional<std::string>>> run_targets(lib::http::Handler router,
                                                                     std::vector<std::string> targets,
                                                                     std::optional<std::string> credential,
                                                                     Limits limits = {});

// PUT /batch: the body (JSON or MessagePack, optionally compressed) is a list
// of request targets; the answer, through the response encoder, the list of
// their JSON values (null where unusable). A body that is not a list of
// strings gets the decoder's answer and runs nothing.
lib::http::Task<lib::http::Response> handler(lib::http::Request req);

}  // namespace quelvaron::http::batch
