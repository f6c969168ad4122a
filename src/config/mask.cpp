#include "src/config/mask.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "lib/text/form.hpp"

namespace quelvaron::config {

namespace {

constexpr auto npos = std::string_view::npos;

bool valid_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

bool contains_icase(std::string_view text, std::string_view word) {
    auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

// Appends `query` (without its "?") with the value of every "password" pair masked.
void append_masked_query(std::string& out, std::string_view query) {
    std::size_t start = 0;
    for (;;) {
        std::size_t amp = query.find('&', start);
        std::string_view pair = query.substr(start, amp == npos ? npos : amp - start);
        std::size_t eq = pair.find('=');
        if (eq != npos && lib::text::percent_decode(pair.substr(0, eq)) == "password") {
            out.append(pair.substr(0, eq + 1));
            out.append(MASK);
        } else {
            out.append(pair);
        }
        if (amp == npos) break;
        out += '&';
        start = amp + 1;
    }
}

// Whether the port part of an authority without user-info is a plain number
// (or absent), as it is in any well-formed host[:port].
bool plain_port(std::string_view hostport) {
    std::size_t from = 0;
    if (!hostport.empty() && hostport[0] == '[') {
        std::size_t close = hostport.find(']');
        if (close == npos) return false;
        from = close + 1;
    }
    std::size_t colon = hostport.find(':', from);
    if (colon == npos) return from == 0 || from == hostport.size();
    std::string_view port = hostport.substr(colon + 1);
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string mask_uri_password(std::string_view uri) {
    std::size_t sep = uri.find("://");
    if (sep == npos || !valid_scheme(uri.substr(0, sep))) {
        // Not a hierarchical URI: nothing can be located in it.
        if (uri.find('@') != npos || contains_icase(uri, "password")) return std::string(MASK);
        return std::string(uri);
    }
    std::size_t auth_begin = sep + 3;
    std::size_t auth_end = uri.find_first_of("/?#", auth_begin);
    if (auth_end == npos) auth_end = uri.size();
    std::string_view authority = uri.substr(auth_begin, auth_end - auth_begin);
    std::string_view rest = uri.substr(auth_end);
    std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());

    std::string out(uri.substr(0, auth_begin));
    std::size_t at = authority.find('@');
    if (at != npos) {
        if (authority.find('@', at + 1) != npos) return std::string(MASK);
        std::string_view userinfo = authority.substr(0, at);
        std::size_t colon = userinfo.find(':');
        if (colon == npos || colon + 1 == userinfo.size()) {
            out.append(userinfo);
        } else {
            out.append(userinfo.substr(0, colon + 1));
            out.append(MASK);
        }
        out.append(authority.substr(at));
    } else {
        // An "@" after an authority without one may be the end of a password
        // holding "/", "?" or "#" unencoded. The PostgreSQL client takes
        // everything before the first "@" that comes before any "/" as the
        // user-info, so "u:123?x@h" has the password "123?x" there, even though
        // "u:123" reads as a host and port here.
        if (rest.substr(0, path_end).find('@') != npos) return std::string(MASK);
        if (rest.substr(0, rest.find('/')).find('@') != npos) return std::string(MASK);
        if (rest.find('@') != npos && !plain_port(authority)) return std::string(MASK);
        out.append(authority);
    }

    out.append(rest.substr(0, path_end));
    std::string_view tail = rest.substr(path_end);
    if (!tail.empty() && tail[0] == '?') {
        std::size_t hash = tail.find('#');
        // The database client ends a query value only at "&": after a
        // "password" pair, a "#" and what follows belong to the password.
        if (hash != npos) {
            std::string_view before = tail.substr(1, hash - 1);
            std::size_t amp = before.rfind('&');
            std::string_view last = amp == npos ? before : before.substr(amp + 1);
            std::size_t eq = last.find('=');
            if (eq != npos && lib::text::percent_decode(last.substr(0, eq)) == "password") hash = npos;
        }
        out += '?';
        append_masked_query(out, tail.substr(1, hash == npos ? npos : hash - 1));
        if (hash != npos) out.append(tail.substr(hash));
    } else {
        out.append(tail);
    }
    return out;
}

namespace {

void replace_quoted(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string needle = "\"" + std::string(from) + "\"";
    std::string with = "\"" + std::string(to) + "\"";
    for (std::size_t at = text.find(needle); at != npos; at = text.find(needle, at + with.size())) {
        text.replace(at, needle.size(), with);
    }
}

void add_userinfo_password(std::vector<std::string_view>& out, std::string_view userinfo) {
    std::size_t colon = userinfo.find(':');
    if (colon != npos) out.push_back(userinfo.substr(colon + 1));
}

}  // namespace

std::string mask_uri_secrets_in(std::string_view text, std::string_view uri) {
    std::vector<std::string_view> secrets;
    std::size_t sep = uri.find("://");
    std::size_t auth_begin = sep == npos ? 0 : sep + 3;
    std::string_view after = uri.substr(auth_begin);
    // The database client's reading: up to the first "@" before any "/".
    std::size_t first_at = after.find_first_of("@/");
    if (first_at != npos && after[first_at] == '@') add_userinfo_password(secrets, after.substr(0, first_at));
    // The URL reading: up to the last "@" of the authority.
    std::string_view authority = after.substr(0, after.find_first_of("/?#"));
    std::size_t last_at = authority.rfind('@');
    if (last_at != npos) add_userinfo_password(secrets, authority.substr(0, last_at));
    // "password" query pairs, wherever a "?" or "&" may start one.
    std::size_t start = 0;
    while (start < uri.size()) {
        std::size_t end = uri.find_first_of("?&#", start);
        std::string_view pair = uri.substr(start, end == npos ? npos : end - start);
        std::size_t eq = pair.find('=');
        if (eq != npos && lib::text::percent_decode(pair.substr(0, eq)) == "password") {
            secrets.push_back(pair.substr(eq + 1));
            // The database client ends a query value only at "&": a "?" or
            // "#" inside it is part of the password it quotes.
            std::size_t value = start + eq + 1;
            std::size_t value_end = uri.find('&', value);
            secrets.push_back(uri.substr(value, value_end == npos ? npos : value_end - value));
        }
        if (end == npos) break;
        start = end + 1;
    }

    std::string out(text);
    replace_quoted(out, uri, mask_uri_password(uri));
    // Longer secrets first, so that one holding another is masked whole.
    std::sort(secrets.begin(), secrets.end(), [](auto a, auto b) { return a.size() > b.size(); });
    for (auto secret : secrets) replace_quoted(out, secret, MASK);
    return out;
}

}  // namespace quelvaron::config
