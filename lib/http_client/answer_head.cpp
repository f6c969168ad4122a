#include "lib/http_client/answer_head.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace lib::http_client::detail {

namespace {

using namespace std::string_view_literals;

// RFC 9110 token characters.
constexpr std::array<bool, 256> kTchar = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : "!#$%&'*+-.^_`|~"sv) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

// What a field value or reason phrase may hold: HTAB, SP, visible ASCII and
// bytes from 0x80 up.
constexpr std::array<bool, 256> kText = [] {
    std::array<bool, 256> t{};
    t['\t'] = true;
    for (int c = 0x20; c < 0x7F; ++c) t[c] = true;
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
    return t;
}();

// Whether every byte of `v` is one kText allows: eight bytes at a time, the
// last eight overlapping the ones before (`readable`: how many bytes from
// the start of `v` may be read, at least its size; a value shorter than
// eight is read in one word when that many may be read, the bytes past it
// taken as a harmless 'a'). A word with a control byte (TAB included) or DEL
// sends the value through the table byte by byte.
bool text_bytes(std::string_view v, std::size_t readable) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    auto suspicious = [](std::uint64_t x) {
        const std::uint64_t del = x ^ (kOnes * 0x7F);
        return ((((x - kOnes * 0x20) & ~x) | ((del - kOnes) & ~del)) & kHighs) != 0;
    };
    auto by_table = [&] {
        for (unsigned char c : v)
            if (!kText[c]) return false;
        return true;
    };
    const std::size_t n = v.size();
    std::uint64_t x;
    if (n < 8) {
        if (std::endian::native != std::endian::little || readable < 8) return by_table();
        std::memcpy(&x, v.data(), 8);
        // Little-endian: the value's bytes are the low ones.
        const std::uint64_t keep = n == 0 ? 0 : ~std::uint64_t{0} >> (64 - 8 * n);
        x = (x & keep) | (kOnes * 'a' & ~keep);
        return !suspicious(x) || by_table();
    }
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::memcpy(&x, v.data() + i, 8);
        if (suspicious(x)) return by_table();
    }
    std::memcpy(&x, v.data() + n - 8, 8);
    return !suspicious(x) || by_table();
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Whether the token `name` is `lower_name` (lower-case letters and "-") in
// any case: a byte of a token that ORed with 0x20 gives a lower-case letter
// or "-" is that letter in either case, or "-".
bool named(std::string_view name, std::string_view lower_name) {
    if (name.size() != lower_name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if ((name[i] | 0x20) != lower_name[i]) return false;
    return true;
}

std::string_view trim(std::string_view v) {
    while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
    return v;
}

}  // namespace

HeadVerdict read_plain_head(std::string_view in, bool head_request, std::size_t max_bytes, AnswerHead& out) {
    constexpr std::string_view kPrefix = "HTTP/1."sv;
    if (in.substr(0, kPrefix.size()) != kPrefix.substr(0, std::min(in.size(), kPrefix.size()))) return HeadVerdict::Other;
    const std::size_t end = in.find("\r\n\r\n"sv);
    if (end == std::string_view::npos) return in.size() >= max_bytes ? HeadVerdict::Other : HeadVerdict::NeedMore;
    const std::size_t size = end + 4;
    if (size > max_bytes) return HeadVerdict::Other;
    std::string_view head = in.substr(0, end + 2);  // every line with its CRLF

    // Status line: "HTTP/1.1 200 OK".
    if (head.size() < 13 || (head[7] != '0' && head[7] != '1') || head[8] != ' ') return HeadVerdict::Other;
    const int version = head[7] == '1' ? 11 : 10;
    if (head[9] < '2' || head[9] > '9' || head[10] < '0' || head[10] > '9' || head[11] < '0' || head[11] > '9' ||
        head[12] != ' ')
        return HeadVerdict::Other;
    const int status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
    std::size_t eol = head.find('\r', 13);
    if (head[eol + 1] != '\n') return HeadVerdict::Other;
    const std::string_view reason = head.substr(13, eol - 13);
    for (unsigned char c : reason)
        if (!kText[c]) return HeadVerdict::Other;

    out = AnswerHead{};
    out.status = status;
    out.reason.assign(reason);
    out.version = version;
    out.size = size;
    bool has_length = false, close = false, keep_alive_token = false;
    std::uint64_t length = 0;
    for (std::size_t at = eol + 2; at < head.size();) {
        // "name:" then the value up to the line's CR, in one pass; any other
        // byte ends the line early and sends the head elsewhere.
        // The head ends with CRLF: the name's scan stops there at the latest.
        const unsigned char* const line = reinterpret_cast<const unsigned char*>(head.data()) + at;
        const unsigned char* c = line;
        while (kTchar[*c]) ++c;
        std::size_t i = at + static_cast<std::size_t>(c - line);
        if (i == at || head[i] != ':') return HeadVerdict::Other;
        const std::string_view name = head.substr(at, i - at);
        const std::size_t v = ++i;
        // A CR is always found.
        i = static_cast<std::size_t>(static_cast<const char*>(std::memchr(head.data() + v, '\r', head.size() - v)) -
                                     head.data());
        if (head[i + 1] != '\n' || !text_bytes(head.substr(v, i - v), in.size() - v)) return HeadVerdict::Other;
        at = i + 2;
        // Mostly one blank before the value and none after it.
        std::size_t from = v;
        if (from < i && head[from] == ' ') ++from;
        std::string_view value = head.substr(from, i - from);
        if (!value.empty() && (is_blank(value.front()) || is_blank(value.back()))) value = trim(value);
        switch (name.size()) {
            case 7:
                if (named(name, "upgrade")) return HeadVerdict::Other;
                break;
            case 10:
                if (named(name, "connection")) {
                    for (std::string_view rest = value; !rest.empty();) {
                        const std::size_t comma = rest.find(',');
                        const std::string_view token = trim(rest.substr(0, comma));
                        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                        if (token.empty()) continue;
                        for (unsigned char c : token)
                            if (!kTchar[c]) return HeadVerdict::Other;
                        if (named(token, "close"))
                            close = true;
                        else if (named(token, "keep-alive"))
                            keep_alive_token = true;
                        else if (named(token, "upgrade"))
                            return HeadVerdict::Other;
                    }
                }
                break;
            case 14:
                if (named(name, "content-length")) {
                    if (has_length || value.empty() || value.size() > 18) return HeadVerdict::Other;
                    for (char c : value) {
                        if (c < '0' || c > '9') return HeadVerdict::Other;
                        length = length * 10 + static_cast<std::uint64_t>(c - '0');
                    }
                    has_length = true;
                }
                break;
            case 16:
                if (named(name, "proxy-connection")) return HeadVerdict::Other;
                break;
            case 17:
                if (named(name, "transfer-encoding")) return HeadVerdict::Other;
                break;
            default:
                break;
        }
        out.headers.append(name, value);
    }
    if (close && keep_alive_token) return HeadVerdict::Other;
    const bool bodyless = head_request || status == 204 || status == 304;
    if (!bodyless && !has_length) return HeadVerdict::Other;  // delimited by the end of the connection
    out.body_length = bodyless ? 0 : length;
    out.keep_alive = version == 11 ? !close : keep_alive_token;
    return HeadVerdict::Done;
}

}  // namespace lib::http_client::detail
