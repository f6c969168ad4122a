// HTTP/1.1 request framing on arbitrary bytes: never crashes, never takes
// more than it was given, refuses a head past the header limit, answers only
// 400, 431 or 501 when it refuses, and gives the same body bytes whether they
// come at once or one byte at a time (only the 431 of a line or trailer
// section that must be held whole may depend on that).
#include "lib/http/h1_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using lib::http::detail::H1Parser;
using State = H1Parser::Step::State;

constexpr std::uint32_t kLimit = 512;

struct Outcome {
    State state;
    int status = 0;
    std::string body;
};

// Feeds `rest` in pieces of at most `piece` bytes, as a connection would.
Outcome body_of(H1Parser& p, std::string_view rest, std::size_t piece) {
    Outcome out{State::NeedMore};
    std::string pending;
    while (!rest.empty() || !pending.empty()) {
        std::size_t take = std::min(piece, rest.size());
        pending.append(rest.substr(0, take));
        rest.remove_prefix(take);
        auto step = p.parse_body(pending, out.body);
        if (step.consumed > pending.size()) std::abort();
        pending.erase(0, step.consumed);
        if (step.state != State::NeedMore) {
            out.state = step.state;
            out.status = step.status;
            return out;
        }
        if (take == 0 && step.consumed == 0) break;  // no more input, nothing more to take
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    H1Parser p(kLimit);
    lib::http::Request req;
    auto head = p.parse_head(in, req);
    if (head.state == State::NeedMore) {
        if (in.size() >= kLimit || head.consumed != 0) std::abort();
        return 0;
    }
    if (head.state == State::Failed) {
        if (head.status != 400 && head.status != 431 && head.status != 501) std::abort();
        return 0;
    }
    if (head.consumed > in.size() || head.consumed > kLimit) std::abort();
    if (req.version >= 11 && !req.headers.get("host")) std::abort();
    std::string_view rest = in.substr(head.consumed);
    if (!p.has_body()) return 0;

    auto whole = body_of(p, rest, rest.size() + 1);
    H1Parser again(kLimit);
    lib::http::Request req2;
    if (again.parse_head(in, req2).state != State::Done) std::abort();
    auto bytewise = body_of(again, rest, 1);
    for (const auto* o : {&whole, &bytewise})
        if (o->state == State::Failed && o->status != 400 && o->status != 431) std::abort();
    if (whole.state != bytewise.state) {
        // Only the bound on what must be held at once (a chunk line, the
        // trailer section) may depend on how the bytes arrive: raw bytes
        // count there, parsed ones in the running total.
        if (whole.status != 431 && bytewise.status != 431) std::abort();
        return 0;
    }
    if (whole.state == State::Failed) return 0;
    if (whole.body != bytewise.body) std::abort();
    if (whole.state == State::Done) {
        if (p.body_received() != whole.body.size()) std::abort();
        if (auto len = p.declared_length(); len && *len != whole.body.size()) std::abort();
    }
    return 0;
}
