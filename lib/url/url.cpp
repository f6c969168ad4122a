/*
 * Parses an absolute URL into its components and a normalized text, using a state machine in the
 * manner of the WHATWG URL standard but without a base URL. Url::parse trims and cleans the input
 * and hands it to a Parser, whose run() walks the bytes, fills a Url and has serialize() build
 * href_ last. Hosts go through parse_host, which sorts them into IPv6, opaque, IPv4 or domain. A
 * failure comes back in the Result, so a half-filled Url does not reach the caller.
 */
#include "lib/url/url.hpp"

#include "lib/text/form.hpp"

#include <boost/url/ipv6_address.hpp>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

namespace lib::url {

namespace {

// Input bytes are widened through unsigned char to 0..255 before they are compared with this, so
// the byte 0xFF cannot be taken for the end.
constexpr int kEof = -1;

// These tests cover ASCII alone and do not depend on the locale. They take an int so that kEof can
// be passed, for which they answer false.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Requires is_hex(c): whatever is neither a digit nor a lower-case letter is treated as "A" to
// "F".
int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// ------------------------------------------------------------ percent-encoding

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Apart from Fragment, the sets grow by nesting: SpecialQuery and Path both extend Query, and
// Userinfo extends Path. A character added to `query` or `path` therefore also changes the sets
// built on it.
bool in_set(unsigned char c, Set set) {
    if (c < 0x20 || c > 0x7E) return true;  // C0 controls, DEL and every non-ASCII byte
    if (set == Set::C0) return false;
    // Fragment stands outside that chain: it has the backtick, which Query lacks, but not "#".
    if (set == Set::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    if (set == Set::Query) return query;
    if (set == Set::SpecialQuery) return query || c == '\'';
    bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
    if (set == Set::Path) return path;
    return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}

// "%" is in none of the sets, so escapes already present in the input pass through unchanged and
// are not escaped twice.
void append_encoded(std::string& out, char ch, Set set) {
    if (in_set(static_cast<unsigned char>(ch), set))
        lib::text::append_percent_escape(out, ch);
    else
        out += ch;
}

// ------------------------------------------------------------ hosts

bool forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Applied to domains after percent-decoding, where a remaining "%" is no longer an escape. Opaque
// hosts are checked with forbidden_host alone and keep their escapes.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// An IPv4 number: decimal, "0x"/"0X" hexadecimal or "0"-prefixed octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // The hexadecimal prefix has to be tried first, since "0x" also begins with "0". The size
    // checks leave a lone "0" decimal.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    // A bare "0x" counts as zero, whereas an empty part was refused above.
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char ch : s) {
        int d;
        // A digit outside the radix refuses the whole part: "09" is read as octal, and 9 is not
        // below 8.
        if (radix == 16 && is_hex(ch))
            d = hex_value(ch);
        else if (is_digit(ch) && ch - '0' < radix)
            d = ch - '0';
        else
            return std::nullopt;
        // v is at most 2^40 before this step, so multiplying by 16 and adding a digit stays far
        // below 2^64, however long the part is.
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (v > (std::uint64_t{1} << 40)) v = std::uint64_t{1} << 40;  // saturate: far beyond any valid value
    }
    return v;
}

// Gives at least one part, even for empty text, so callers may use back() at once. "a." gives "a"
// and an empty part. The parts are views into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides whether a host has to be an IPv4 address. When this holds and parse_ipv4 then fails,
// parse_host rejects the host instead of treating it as a domain.
bool ends_in_number(std::string_view s) {
    auto parts = split_dots(s);
    // One trailing dot is ignored, so "1.2.3.4." is still numeric.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    // Needed beside ipv4_number, which refuses "09" as bad octal: all digits still counts as a
    // number here, so "a.09" cannot pass as a domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
    return ipv4_number(last).has_value();
}

// Accepts one to four parts, the last one filling all the bytes the others leave open. "127.1"
// gives the numbers 127 and 1, then 1 + (127 << 24), which is written as 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // Between one and four numbers exist at this point. Four leave 8 bits for the last, a limit of
    // 256; a single one has 32 bits, a limit of 2^32.
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    // Number i belongs in byte i counted from the left. The last number was kept below `limit`, so
    // the additions cannot carry into these bytes.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
           "." + std::to_string(v & 255);
}

// Eight 16-bit pieces in lower-case hexadecimal; the first longest run of two
// or more zero pieces becomes "::".
std::string serialize_ipv6(const std::array<unsigned char, 16>& bytes) {
    std::array<unsigned, 8> pieces{};
    // The bytes are in network order, high byte first: 0x20 and 0x01 make 0x2001.
    for (int i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    // Starting at length 1 means a run has to be longer than that to win, so a single zero piece
    // is written as "0".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        // Strictly greater keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
        // [2001:db8::1:0:0:1].
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && pieces[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // After an earlier piece one colon is already written, so a second completes "::"; at
            // the very start both are needed.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        unsigned v = pieces[i];
        // The body runs before the test, so a zero piece outside the shortened run still gives one
        // digit.
        do {
            hex.insert(hex.begin(), digits[v & 15]);
            v >>= 4;
        } while (v != 0);
        out += hex;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Domain to ASCII (no strict checks): an ASCII domain with no "xn--" label is
// only lower-cased; anything else goes through IDNA mapping and Punycode.
Result<std::string> domain_to_ascii(const std::string& domain) {
    // A label starting with "xn--" claims to be Punycode already, so the domain goes to libidn2
    // even when it is pure ASCII.
    bool has_xn = false;
    for (auto label : split_dots(domain))
        if (label.size() >= 4 && iequals(label.substr(0, 4), "xn--")) has_xn = true;
    if (is_ascii(domain) && !has_xn) {
        if (domain.empty()) return fail(std::string(errors::kIdna));
        return to_lower(domain);
    }
    // libidn2 reads a C string: an escaped NUL would silently end the domain
    // there, so refuse it here as the forbidden character it is.
    if (domain.find('\0') != std::string::npos) return fail(std::string(errors::kInvalidDomainCharacter));
    char* out = nullptr;
    // Nontransitional processing gives "ß" an encoding of its own instead of mapping it to "ss".
    int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) {
        // Labels that only fail the DNS length or hyphen rules are still accepted.
        return fail(std::string(errors::kIdna));
    }
    // Copied first, because idn2_free releases the buffer that libidn2 allocated.
    std::string result(out);
    idn2_free(out);
    // IDNA mapping drops some characters, such as the soft hyphen, so an empty result is checked
    // for separately.
    if (result.empty()) return fail(std::string(errors::kIdna));
    return to_lower(result);
}

// A host in its final spelling. For IPv6 the text includes the brackets, so serialize() can append
// it as it is.
struct Host {
    HostKind kind = HostKind::None;
    std::string text;
};

// `opaque` is true for schemes that are not special; their hosts are escaped but neither decoded
// nor read as IPv4. Brackets are checked before that, so an IPv6 address is recognized under both
// kinds of scheme.
Result<Host> parse_host(std::string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return fail(std::string(errors::kInvalidIpv6));
        auto inner = input.substr(1, input.size() - 2);
        auto r = boost::urls::parse_ipv6_address(boost::core::string_view(inner.data(), inner.size()));
        if (!r) return fail(std::string(errors::kInvalidIpv6));
        auto b = r->to_bytes();
        std::array<unsigned char, 16> bytes{};
        std::copy(b.begin(), b.end(), bytes.begin());
        // Writing the address anew from its bytes gives equal addresses one spelling:
        // "[0:0:0:0:0:0:0:1]" becomes "[::1]".
        return Host{HostKind::Ipv6, serialize_ipv6(bytes)};
    }
    if (opaque) {
        for (char c : input) {
            if (forbidden_host(static_cast<unsigned char>(c))) return fail(std::string(errors::kInvalidDomainCharacter));
        }
        std::string out;
        for (char c : input) append_encoded(out, c, Set::C0);
        return Host{HostKind::Opaque, out};
    }
    // Decoding comes first so that the later checks see the real characters: "ex%41mple.com" ends
    // as "example.com".
    std::string domain = lib::text::percent_decode(input);
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii.failure();
    // Checked on the result, because decoding can bring in characters the raw host did not show:
    // "a%2Fb" becomes "a/b" and is refused.
    for (char c : *ascii)
        if (forbidden_domain(static_cast<unsigned char>(c))) return fail(std::string(errors::kInvalidDomainCharacter));
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return fail(std::string(errors::kInvalidIpv4));
        return Host{HostKind::Ipv4, serialize_ipv4(*v4)};
    }
    return Host{HostKind::Domain, std::move(*ascii)};
}

// Compares exact lower-case names; the parser lower-cases the scheme before storing it.
bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Input may write the drive with "|". The path state turns that into ":", which is why shorten()
// can use the stricter test below.
bool windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// Path segments keep their escapes while being parsed, so the escaped spellings of a dot have to
// be recognized here.
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::special() const noexcept { return is_special_scheme(scheme_); }

std::optional<std::string_view> Url::host() const {
    if (host_kind_ == HostKind::None) return std::nullopt;
    return std::string_view(host_);
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
    if (port_) return port_;
    return default_port(scheme_);
}

// query_ is stored escaped and without the "?"; parse_form decodes it, which includes reading "+"
// as a blank.
std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
    if (!query_) return {};
    return lib::text::parse_form(*query_);
}

// Holds the cleaned input and the Url being built. For a single run() only, as that moves the
// finished Url out.
class Parser {
public:
    explicit Parser(std::string input) : s_(std::move(input)) {}

    // Takes one byte per round, plus a round for kEof at the end. A state that wants the next
    // state to see the same byte does --p, which the loop's ++p cancels; ++p inside a state skips
    // a byte it has already peeked at. `buffer` gathers the current part and has to be empty when
    // the next part begins, except where the drive letter is handed over.
    Result<Url> run() {
        enum class St {
            SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority,
            Authority, Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
        };
        St state = St::SchemeStart;
        std::string buffer;
        bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
        // Segments stay separate until the end, so that ".." can remove a whole one.
        std::vector<std::string> path;
        std::size_t n = s_.size();

        for (std::size_t p = 0;; ++p) {
            int c = p < n ? static_cast<unsigned char>(s_[p]) : kEof;
            // Everything after the current byte. At the end p equals n, and the test keeps substr
            // from being called beyond the size, which would throw.
            auto remaining = [&]() -> std::string_view {
                return p + 1 <= n ? std::string_view(s_).substr(p + 1) : std::string_view();
            };
            switch (state) {
                case St::SchemeStart:
                    if (is_alpha(c)) {
                        buffer += lower(static_cast<char>(c));
                        state = St::Scheme;
                    } else {
                        return fail(std::string(errors::kRelativeWithoutBase));
                    }
                    break;
                case St::Scheme:
                    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                        buffer += lower(static_cast<char>(c));
                    } else if (c == ':') {
                        // Stored before the branches below, since special() reads scheme_.
                        url_.scheme_ = buffer;
                        buffer.clear();
                        if (url_.scheme_ == "file") {
                            state = St::File;
                        } else if (url_.special()) {
                            state = St::SpecialAuthoritySlashes;
                        } else if (!remaining().empty() && remaining()[0] == '/') {
                            state = St::PathOrAuthority;
                            // Steps over the slash just peeked at, so the next state starts on the
                            // byte after it.
                            ++p;
                        } else {
                            // No slash after the colon, as in "mailto:a": the rest is one string
                            // without segments, and ".." has no meaning in it.
                            url_.opaque_path_ = true;
                            state = St::OpaquePath;
                        }
                    } else {
                        // Not a scheme after all: a relative URL, which needs a base.
                        return fail(std::string(errors::kRelativeWithoutBase));
                    }
                    break;
                case St::SpecialAuthoritySlashes:
                    if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
                        state = St::SpecialAuthorityIgnoreSlashes;
                        ++p;
                    } else {
                        state = St::SpecialAuthorityIgnoreSlashes;
                        --p;
                    }
                    break;
                case St::SpecialAuthorityIgnoreSlashes:
                    if (c != '/' && c != '\\') {
                        state = St::Authority;
                        --p;
                    }
                    break;
                case St::PathOrAuthority:
                    if (c == '/') {
                        state = St::Authority;
                    } else {
                        state = St::Path;
                        --p;
                    }
                    break;
                case St::Authority:
                    if (c == '@') {
                        // Another "@" shows that the previous one belonged to the user
                        // information, so it is put back escaped: "a@b@h" gives the user name
                        // "a%40b" and the host "h".
                        if (at_sign_seen) buffer.insert(0, "%40");
                        at_sign_seen = true;
                        for (char b : buffer) {
                            // The first colon separates user name and password and is dropped.
                            // Later ones fall through and are escaped as "%3A" in the password.
                            if (b == ':' && !password_token_seen) {
                                password_token_seen = true;
                                continue;
                            }
                            append_encoded(password_token_seen ? url_.password_ : url_.username_, b, Set::Userinfo);
                        }
                        buffer.clear();
                    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special() && c == '\\')) {
                        if (at_sign_seen && buffer.empty()) return fail(std::string(errors::kEmptyHost));
                        // No further "@" came, so the buffered text is host and port. Going back
                        // by its length plus one makes ++p land on its first byte, and the host
                        // state reads it again.
                        p -= buffer.size() + 1;
                        buffer.clear();
                        state = St::Host;
                    } else {
                        buffer += static_cast<char>(c);
                    }
                    break;
                case St::Host:
                    // Colons inside brackets belong to an IPv6 address and do not start a port.
                    if (c == ':' && !inside_brackets) {
                        if (buffer.empty()) return fail(std::string(errors::kEmptyHost));
                        auto host = parse_host(buffer, !url_.special());
                        if (!host) return host.failure();
                        set_host(std::move(*host));
                        buffer.clear();
                        state = St::Port;
                    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special() && c == '\\')) {
                        // The delimiter is left for the path-start state, which decides between
                        // path, query and fragment.
                        --p;
                        if (url_.special() && buffer.empty()) return fail(std::string(errors::kEmptyHost));
                        if (buffer.empty()) {
                            set_host(Host{HostKind::Empty, ""});
                        } else {
                            auto host = parse_host(buffer, !url_.special());
                            if (!host) return host.failure();
                            set_host(std::move(*host));
                        }
                        buffer.clear();
                        state = St::PathStart;
                    } else {
                        if (c == '[') inside_brackets = true;
                        if (c == ']') inside_brackets = false;
                        buffer += static_cast<char>(c);
                    }
                    break;
                case St::Port:
                    if (is_digit(c)) {
                        buffer += static_cast<char>(c);
                    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special() && c == '\\')) {
                        if (!buffer.empty()) {
                            std::uint32_t port = 0;
                            for (char d : buffer) {
                                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                                // Tested after every digit, so port stays small enough that the
                                // next multiplication cannot overflow, however many digits follow.
                                if (port > 65535) return fail(std::string(errors::kInvalidPort));
                            }
                            // A scheme without a default compares unequal to every number, so its
                            // port is always stored. With no digits after the colon port_ stays
                            // unset.
                            if (default_port(url_.scheme_) != static_cast<std::uint16_t>(port))
                                url_.port_ = static_cast<std::uint16_t>(port);
                            buffer.clear();
                        }
                        state = St::PathStart;
                        --p;
                    } else {
                        return fail(std::string(errors::kInvalidPort));
                    }
                    break;
                case St::File:
                    set_host(Host{HostKind::Empty, ""});
                    if (c == '/' || c == '\\') {
                        state = St::FileSlash;
                    } else {
                        state = St::Path;
                        --p;
                    }
                    break;
                case St::FileSlash:
                    if (c == '/' || c == '\\') {
                        state = St::FileHost;
                    } else {
                        state = St::Path;
                        --p;
                    }
                    break;
                case St::FileHost:
                    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                        --p;
                        if (windows_drive_letter(buffer)) {
                            state = St::Path;  // the buffer becomes the first path segment
                        } else if (buffer.empty()) {
                            set_host(Host{HostKind::Empty, ""});
                            state = St::PathStart;
                        } else {
                            auto host = parse_host(buffer, false);
                            if (!host) return host.failure();
                            // "localhost" means the same as no host in a file URL, so both end in
                            // the same form.
                            if (host->text == "localhost") host = Host{HostKind::Empty, ""};
                            set_host(std::move(*host));
                            buffer.clear();
                            state = St::PathStart;
                        }
                    } else {
                        buffer += static_cast<char>(c);
                    }
                    break;
                case St::PathStart:
                    if (url_.special()) {
                        state = St::Path;
                        if (c != '/' && c != '\\') --p;
                    } else if (c == '?') {
                        url_.query_ = "";
                        state = St::Query;
                    } else if (c == '#') {
                        url_.fragment_ = "";
                        state = St::Fragment;
                    } else if (c != kEof) {
                        state = St::Path;
                        if (c != '/') --p;
                    }
                    break;
                case St::Path:
                    if (c == kEof || c == '/' || (url_.special() && c == '\\') || c == '?' || c == '#') {
                        bool slash = c == '/' || (url_.special() && c == '\\');
                        if (double_dot(buffer)) {
                            shorten(path);
                            // A final ".." leaves a directory, so an empty segment supplies the
                            // closing slash: "/a/b/.." becomes "/a/". When a slash follows, the
                            // next segment supplies it.
                            if (!slash) path.emplace_back();
                        } else if (single_dot(buffer) && !slash) {
                            // A final "." likewise ends in a slash, "/a/." becoming "/a/"; a "."
                            // followed by a slash falls through both branches and vanishes.
                            path.emplace_back();
                        } else if (!single_dot(buffer)) {
                            // Only the first segment of a file path can be a drive, and "C|" is
                            // stored as "C:".
                            if (url_.scheme_ == "file" && path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
                            path.push_back(buffer);
                        }
                        buffer.clear();
                        if (c == '?') {
                            url_.query_ = "";
                            state = St::Query;
                        } else if (c == '#') {
                            url_.fragment_ = "";
                            state = St::Fragment;
                        }
                    } else {
                        // Escaped on entry, so the segments compared and stored above are already
                        // in their final form.
                        append_encoded(buffer, static_cast<char>(c), Set::Path);
                    }
                    break;
                case St::OpaquePath:
                    if (c == '?') {
                        url_.query_ = "";
                        state = St::Query;
                    } else if (c == '#') {
                        url_.fragment_ = "";
                        state = St::Fragment;
                    } else if (c != kEof) {
                        // Written straight to path_, past the segment list, and only controls and
                        // non-ASCII bytes are escaped.
                        append_encoded(url_.path_, static_cast<char>(c), Set::C0);
                    }
                    break;
                case St::Query:
                    if (c == kEof || c == '#') {
                        // Special schemes also escape the apostrophe in their queries.
                        Set set = url_.special() ? Set::SpecialQuery : Set::Query;
                        for (char b : buffer) append_encoded(*url_.query_, b, set);
                        buffer.clear();
                        if (c == '#') {
                            url_.fragment_ = "";
                            state = St::Fragment;
                        }
                    } else {
                        buffer += static_cast<char>(c);
                    }
                    break;
                case St::Fragment:
                    if (c != kEof) append_encoded(*url_.fragment_, static_cast<char>(c), Set::Fragment);
                    break;
            }
            // A state that did --p on kEof leaves p below n, so the loop goes round once more and
            // the new state sees the end too.
            if (c == kEof && p >= n) break;  // at the end and not sent back to look at it again
        }

        // An opaque path is already in path_ and must not be overwritten by the empty segment
        // list.
        if (!url_.opaque_path_) {
            url_.path_.clear();
            for (const auto& seg : path) url_.path_ += "/" + seg;
        }
        url_.serialize();
        return std::move(url_);
    }

private:
    void set_host(Host h) {
        url_.host_kind_ = h.kind;
        url_.host_ = std::move(h.text);
    }

    void shorten(std::vector<std::string>& path) const {
        if (url_.scheme_ == "file" && path.size() == 1 && normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }

    std::string s_;
    Url url_;
};

// Rebuilds href_ from the parts, so it has to run after the last of them is set. An engaged but
// empty query or fragment keeps its "?" or "#".
void Url::serialize() {
    href_ = scheme_ + ":";
    if (host_kind_ != HostKind::None) {
        href_ += "//";
        if (!username_.empty() || !password_.empty()) {
            href_ += username_;
            if (!password_.empty()) href_ += ":" + password_;
            href_ += "@";
        }
        href_ += host_;
        if (port_) href_ += ":" + std::to_string(*port_);
    } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
        // For example, scheme "a" with path "//b" is written "a:/.//b"; without the "/." it would
        // be read back with the host "b".
        href_ += "/.";  // keeps "//" at the start of the path from reading as an authority
    }
    href_ += path_;
    if (query_) href_ += "?" + *query_;
    if (fragment_) href_ += "#" + *fragment_;
}

Result<Url> Url::parse(std::string_view input) {
    if (input.size() > std::numeric_limits<std::uint32_t>::max()) return fail(std::string(errors::kTooLong));
    auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!input.empty() && c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && c0_or_space(input.back())) input.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    return Parser(std::move(cleaned)).run();
}

}  // namespace lib::url
