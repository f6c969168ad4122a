#include "lib/http/message.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace lib::http {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::optional<std::uint64_t> parse_content_length(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty() || v.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
    return n;
}

std::optional<std::string> origin_form(std::string_view target) {
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://" and the authority.
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0 || !alpha(target[0])) return std::nullopt;
    for (char c : target.substr(0, sep))
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    std::string_view rest = target.substr(sep + 3);
    auto end = rest.find_first_of("/?");
    if (end == 0 || rest.empty()) return std::nullopt;  // no authority
    std::string_view path_query = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (path_query.empty() || path_query.front() == '?') return "/" + std::string(path_query);
    return std::string(path_query);
}

std::string request_target(std::string_view target) {
    if (!target.empty() && target.front() == '/') return std::string(target.substr(0, target.find('#')));
    if (auto origin = origin_form(target.substr(0, target.find('#')))) return std::move(*origin);
    return std::string(target);
}

namespace {
// ASCII lower case, eight bytes at a time: a byte below 0x80 whose low
// seven bits lie in 'A'..'Z' gets 0x20 added; every other byte stays. Names
// of eight bytes or more end with the last eight bytes (lowering twice
// changes nothing), shorter ones go byte by byte.
void lower_word(char* at) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    std::uint64_t x;
    std::memcpy(&x, at, 8);
    const std::uint64_t low7 = x & ~kHighs;
    const std::uint64_t at_least_a = low7 + kOnes * (0x80 - 'A');  // high bit: low7 >= 'A'
    const std::uint64_t above_z = low7 + kOnes * (0x7F - 'Z');     // high bit: low7 > 'Z'
    const std::uint64_t upper = at_least_a & ~above_z & ~x & kHighs;
    if (upper == 0) return;
    x |= upper >> 2;
    std::memcpy(at, &x, 8);
}

// In place: the string is not moved (a short one would be copied each time).
void lower(std::string& s) {
    char* p = s.data();
    const std::size_t n = s.size();
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i)
            if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] + 32);
        return;
    }
    for (std::size_t i = 0; i + 8 <= n; i += 8) lower_word(p + i);
    if (n % 8 != 0) lower_word(p + n - 8);
}
}  // namespace

std::optional<std::string_view> Headers::get(std::string_view name) const {
    // Names are kept lower-case: a name asked for in lower case is found by
    // its bytes, without the case-blind comparison.
    for (const auto& f : fields_) {
        if (f.name.size() != name.size()) continue;
        if (std::string_view(f.name) == name || iequals(f.name, name)) return std::string_view(f.value);
    }
    return std::nullopt;
}

std::optional<std::string_view> Headers::get_visible(std::string_view name) const {
    auto v = get(name);
    if (!v) return v;
    for (unsigned char c : *v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return v;
}

void Headers::add(std::string name, std::string value) {
    // Requests and answers mostly carry a handful of fields: one allocation
    // instead of a growth step per field.
    if (fields_.capacity() == 0) fields_.reserve(8);
    Field& f = fields_.emplace_back();
    f.name = std::move(name);
    lower(f.name);
    f.value = std::move(value);
}

void Headers::append(std::string_view name, std::string_view value) {
    if (fields_.capacity() == 0) fields_.reserve(8);
    Field& f = fields_.emplace_back();
    f.name.assign(name);
    lower(f.name);
    f.value.assign(value);
}

void Headers::set(std::string name, std::string value) {
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

std::string_view Request::path() const {
    std::string_view t = target;
    auto q = t.find('?');
    return q == std::string_view::npos ? t : t.substr(0, q);
}

std::optional<std::string_view> Request::query() const {
    std::string_view t = target;
    auto q = t.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    return t.substr(q + 1);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

Response::Response(int s, std::string text_body, std::string content_type) : status(s), body(std::move(text_body)) {
    headers.add("content-type", std::move(content_type));
}

Response plain_text(int status, std::string text) {
    return Response(status, std::move(text), "text/plain; charset=utf-8");
}

std::string_view reason_phrase(int status) noexcept {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

namespace {

// Byte classes of header fields: 1 a token character (names), 2 a byte no
// value may hold (CR, LF, NUL).
constexpr std::array<std::uint8_t, 256> kFieldBytes = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = 1;
    for (int c = '0'; c <= '9'; ++c) t[c] = 1;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = 1;
    t['\r'] = t['\n'] = t[0] = 2;
    return t;
}();

}  // namespace

bool sendable_field(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (kFieldBytes[c] != 1) return false;
    // Eight bytes at a time while none of them is below 14 (CR, LF and NUL
    // all are); a block with such a byte, and the tail, byte by byte.
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    std::size_t i = 0;
    for (; i + 8 <= value.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, value.data() + i, 8);
        if (((x - kOnes * 14) & ~x & kHighs) != 0) break;
    }
    for (; i < value.size(); ++i)
        if (kFieldBytes[static_cast<unsigned char>(value[i])] == 2) return false;
    return true;
}

}  // namespace lib::http
