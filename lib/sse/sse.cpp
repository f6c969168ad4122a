/*
 * Turns a byte stream into server-sent events and writes events as frames. On the way in, feed()
 * decodes a chunk to clean UTF-8, lines() cuts that text at line ends, and line() applies one
 * field or, on a blank line, dispatches the gathered event. Whatever a chunk leaves open (a
 * character, a line, an event, a CR that may belong to a CR LF) stays in members until the next
 * call, so chunks must be fed in stream order. The first error is stored and ends the parsing. The
 * writer keeps no state and splits data at the same line ends the parser knows.
 */
#include "lib/sse/sse.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace lib::sse {

Parser::Parser(std::size_t limit) : limit_(limit) {}

// Appends one code point to decoded_ as UTF-8. U+20AC, for example, takes the three-byte branch:
// 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C, giving E2 82 AC.
void Parser::emit(std::uint32_t cp) {
    if (!started_) {
        // Set by the first code point whatever it is, so a second U+FEFF, or one later in the
        // stream, passes as text.
        started_ = true;
        if (cp == 0xFEFF) return;  // the byte order mark at the start
    }
    if (cp < 0x80) {
        decoded_ += static_cast<char>(cp);
    } else if (cp < 0x800) {
        decoded_ += static_cast<char>(0xC0 | (cp >> 6));
        decoded_ += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        decoded_ += static_cast<char>(0xE0 | (cp >> 12));
        decoded_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        decoded_ += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        decoded_ += static_cast<char>(0xF0 | (cp >> 18));
        decoded_ += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        decoded_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        decoded_ += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-8 decoding with replacement, byte by byte so that a character may be
// split across chunks: each maximal invalid part becomes one U+FFFD, and the
// byte that ended it is read again.
void Parser::decode(std::string_view bytes) {
    decoded_.clear();
    constexpr std::uint32_t kReplacement = 0xFFFD;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (needed_ == 0) {
            ++i;
            if (b < 0x80) {
                // The very first character has to go through emit() so that started_ is set; after
                // that ASCII can be appended directly.
                if (started_) {
                    decoded_ += static_cast<char>(b);
                } else {
                    emit(b);
                }
            } else if (b >= 0xC2 && b <= 0xDF) {
                // 0xC0 and 0xC1 are left out of the range: they could only start overlong forms of
                // ASCII, so they are replaced like any invalid byte.
                needed_ = 1;
                cp_ = b & 0x1Fu;
            } else if (b >= 0xE0 && b <= 0xEF) {
                // The bounds narrow the next byte only. After E0, anything below A0 would be an
                // overlong form; after ED, anything above 9F would be a surrogate.
                if (b == 0xE0) lower_ = 0xA0;
                if (b == 0xED) upper_ = 0x9F;
                needed_ = 2;
                cp_ = b & 0x0Fu;
            } else if (b >= 0xF0 && b <= 0xF4) {
                // After F0, a byte below 90 would be overlong; after F4, one above 8F would pass
                // U+10FFFF.
                if (b == 0xF0) lower_ = 0x90;
                if (b == 0xF4) upper_ = 0x8F;
                needed_ = 3;
                cp_ = b & 0x07u;
            } else {
                emit(kReplacement);
            }
            continue;
        }
        if (b < lower_ || b > upper_) {
            // The state is reset before the byte is read again, so the next pass takes it as a
            // start byte and moves on. In E2 82 0A the LF thus gives one U+FFFD and still ends its
            // line.
            cp_ = needed_ = seen_ = 0;
            lower_ = 0x80;
            upper_ = 0xBF;
            emit(kReplacement);
            continue;  // the byte is read again
        }
        ++i;
        lower_ = 0x80;
        upper_ = 0xBF;
        cp_ = (cp_ << 6) | (b & 0x3Fu);
        if (++seen_ != needed_) continue;
        emit(cp_);
        cp_ = needed_ = seen_ = 0;
    }
}

// Events completed before the error in the same chunk stay in `out`.
Result<void> Parser::feed(std::string_view bytes, std::vector<Event>& out) {
    if (failed_) return fail(*failed_);
    decode(bytes);
    auto r = lines(out);
    if (!r) {
        failed_ = r.error();
        line_.clear();
        data_.clear();
        type_.clear();
    }
    return r;
}

Result<void> Parser::lines(std::vector<Event>& out) {
    std::string_view text = decoded_;
    std::size_t i = 0;
    // Text can be empty when the chunk ended inside a character; the flag then waits for the next
    // chunk.
    if (after_cr_ && !text.empty()) {
        if (text[0] == '\n') i = 1;
        after_cr_ = false;
    }
    while (i < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", i);
        if (end == std::string_view::npos) {
            // The limit is checked before the append, so line_ never grows past it, even for a
            // line that has no end.
            if (line_.size() + (text.size() - i) > limit_) return fail(std::string(errors::kLineTooLong));
            line_.append(text.substr(i));
            break;
        }
        std::string_view l = text.substr(i, end - i);
        if (!line_.empty()) {
            if (line_.size() + l.size() > limit_) return fail(std::string(errors::kLineTooLong));
            line_.append(l);
            // `l` now views line_, so line_ may be cleared only after line() has returned. A line
            // that lies within one chunk is viewed in decoded_ without a copy.
            l = line_;
        } else if (l.size() > limit_) {
            return fail(std::string(errors::kLineTooLong));
        }
        auto r = line(l, out);
        line_.clear();
        if (!r) return r;
        i = end + 1;
        if (text[end] == '\r') {
            // The line is handled at once and not held back until the next chunk shows whether an
            // LF follows.
            if (i == text.size()) {
                after_cr_ = true;
            } else if (text[i] == '\n') {
                ++i;
            }
        }
    }
    return {};
}

Result<void> Parser::line(std::string_view l, std::vector<Event>& out) {
    if (l.empty()) {
        // The id takes effect at the blank line, also when the event has no data and is dropped.
        id_ = id_buffer_;
        // A "data" field adds at least an LF, so empty here means there was none; a bare "data"
        // line still dispatches an event with empty data.
        if (data_.empty()) {
            type_.clear();
            return {};
        }
        data_.pop_back();  // the LF after the last data line
        out.push_back(Event{type_.empty() ? std::string("message") : std::move(type_), std::move(data_), id_});
        // The strings may have been moved from, which leaves their content unspecified, so they
        // are cleared explicitly.
        data_.clear();
        type_.clear();
        return {};
    }
    if (l.front() == ':') return {};
    std::string_view name = l, value;
    if (auto colon = l.find(':'); colon != std::string_view::npos) {
        name = l.substr(0, colon);
        value = l.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (name == "data") {
        if (data_.size() + value.size() + 1 + type_.size() > limit_) return fail(std::string(errors::kEventTooLong));
        data_.append(value);
        data_ += '\n';
    } else if (name == "event") {
        // The new type replaces the old one, so the old one's size does not count.
        if (data_.size() + value.size() > limit_) return fail(std::string(errors::kEventTooLong));
        type_.assign(value);
    } else if (name == "id") {
        if (value.find('\0') == std::string_view::npos) id_buffer_.assign(value);
    } else if (name == "retry") {
        // all_of is true for an empty value, hence the separate check.
        if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            std::uint64_t v = 0;
            constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
            for (char c : value) {
                const auto d = static_cast<std::uint64_t>(c - '0');
                // The test is v * 10 + d > kMax rearranged so that it cannot overflow. Once v is
                // kMax it stays there.
                v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
            }
            retry_ = v;
        }
    }
    return {};
}

// The last id and the retry time are kept, so they can be read after the end of the stream.
void Parser::finish() {
    line_.clear();
    data_.clear();
    type_.clear();
    cp_ = needed_ = seen_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
    after_cr_ = false;
}

// The length is given because the set holds a NUL, where a plain literal would end.
bool valid_id(std::string_view id) noexcept { return id.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

Result<void> append_event(std::string& out, std::string_view id, std::string_view data) {
    // Checked before the first write, so `out` is unchanged on failure.
    if (!valid_id(id)) return fail(std::string(errors::kInvalidId));
    // The labels and line ends of a one-line event take 13 bytes; further data lines may make the
    // string grow.
    out.reserve(out.size() + id.size() + data.size() + 16);
    out += "id: ";
    out += id;
    out += '\n';
    std::size_t i = 0;
    // Runs once for empty data and once more after a final line end, so "a\n" becomes "a" and an
    // empty line and is read back as "a\n".
    for (;;) {
        const std::size_t end = data.find_first_of("\r\n", i);
        out += "data: ";
        out += data.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        out += '\n';
        if (end == std::string_view::npos) break;
        i = end + 1;
        if (data[end] == '\r' && i < data.size() && data[i] == '\n') ++i;
    }
    out += '\n';
    return {};
}

Result<std::string> event_frame(std::string_view id, std::string_view data) {
    std::string out;
    if (auto r = append_event(out, id, data); !r) return std::move(r).failure();
    return out;
}

}  // namespace lib::sse
