// The event-stream parser on arbitrary bytes: the first byte picks the chunk
// size, the rest is the stream. Reading in chunks gives what reading it whole
// gives; event data is valid UTF-8; each event written back by the writer
// reads back the same.
#include "lib/sse/sse.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

struct Run {
    std::vector<lib::sse::Event> events;
    bool ok = true;
    std::string last_id;
};

Run parse(std::string_view in, std::size_t piece, std::size_t limit) {
    lib::sse::Parser p(limit);
    Run r;
    for (std::size_t i = 0; i < in.size() && r.ok; i += piece) r.ok = static_cast<bool>(p.feed(in.substr(i, piece), r.events));
    p.finish();
    r.last_id = p.last_event_id();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 17;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    constexpr std::size_t kLimit = 1024;
    Run whole = parse(in, in.size() + 1, kLimit);
    Run chunked = parse(in, piece, kLimit);
    if (whole.ok != chunked.ok) std::abort();
    if (!whole.ok) return 0;
    if (whole.events != chunked.events || whole.last_id != chunked.last_id) std::abort();
    for (const auto& e : whole.events) {
        if (!valid_utf8(e.data) || !valid_utf8(e.type) || !valid_utf8(e.id)) std::abort();
        auto frame = lib::sse::event_frame(e.id, e.data);
        if (!frame) std::abort();  // the parser never yields an id holding CR, LF or NUL
        Run back = parse(*frame, frame->size() + 1, 1 << 20);
        if (!back.ok || back.events.size() != 1 || back.events[0].data != e.data || back.events[0].id != e.id) std::abort();
    }
    return 0;
}
