#pragma once
// Absolute URLs as web browsers read them (the WHATWG URL standard's basic
// parser without a base URL): special schemes (http, https, ws, wss, ftp,
// file) get a parsed host (domains lower-cased and converted to ASCII, IPv4
// numbers in any of the accepted forms, IPv6 addresses) and drop their
// default port; other schemes keep an opaque host and path.
//
//   auto u = lib::url::Url::parse("postgres://user:pw@[::1]:5433/db?schema=app");
//   u->host()  == "[::1]"    u->port() == 5433    u->path() == "/db"
//   u->query_pairs()          -> {{"schema", "app"}}
//
// Parse failures carry one of the texts in `errors` below.
#include "lib/error/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib::url {

namespace errors {
inline constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kInvalidPort = "invalid port number";
inline constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kIdna = "invalid international domain name";
inline constexpr std::string_view kTooLong = "URLs more than 4 GB are not supported";
}  // namespace errors

enum class HostKind {
    None,    // no host at all ("mailto:x", "localhost:5432")
    Empty,   // an empty host ("file:///x", "foo:///x")
    Domain,  // a domain of a special scheme (ASCII, lower-cased)
    Ipv4,
    Ipv6,
    Opaque,  // the host of a non-special scheme, percent-encoded as written
};

// The default port of a special scheme: 80 http and ws, 443 https and wss, 21 ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

class Url {
public:
    // Parses an absolute URL (leading and trailing C0 controls and spaces are
    // ignored, tabs and newlines anywhere are removed).
    static Result<Url> parse(std::string_view input);

    // The serialised URL.
    const std::string& href() const noexcept { return href_; }
    // Lower-case, without ":".
    const std::string& scheme() const noexcept { return scheme_; }
    bool special() const noexcept;

    // User-info as serialised: percent-escapes kept; empty when absent.
    const std::string& username() const noexcept { return username_; }
    const std::string& password() const noexcept { return password_; }

    HostKind host_kind() const noexcept { return host_kind_; }
    bool has_host() const noexcept { return host_kind_ != HostKind::None; }
    // The host as serialised (an IPv6 address in brackets); none when the URL has no host.
    std::optional<std::string_view> host() const;

    // The port written in the URL, unless it is the scheme's default port.
    std::optional<std::uint16_t> port() const noexcept { return port_; }
    // port(), else the scheme's default port.
    std::optional<std::uint16_t> port_or_known_default() const;

    // The path as serialised ("/a/b", "" for none; for a URL with an opaque
    // path, such as "mailto:x", the text after the scheme).
    const std::string& path() const noexcept { return path_; }
    bool has_opaque_path() const noexcept { return opaque_path_; }

    // Without the leading "?" / "#"; none when absent, "" when empty.
    const std::optional<std::string>& query() const noexcept { return query_; }
    const std::optional<std::string>& fragment() const noexcept { return fragment_; }

    // The query read as application/x-www-form-urlencoded pairs
    // (lib::text::parse_form).
    std::vector<std::pair<std::string, std::string>> query_pairs() const;

private:
    friend class Parser;
    void serialize();

    std::string href_;
    std::string scheme_;
    std::string username_;
    std::string password_;
    HostKind host_kind_ = HostKind::None;
    std::string host_;
    std::optional<std::uint16_t> port_;
    std::string path_;
    bool opaque_path_ = false;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace lib::url
