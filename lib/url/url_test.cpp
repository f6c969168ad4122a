/*
 * Checks Url::parse against two tables, one pairing inputs with the exact serialised URL and parts
 * they must give, the other pairing inputs with the exact error text they must fail with. Single
 * tests then cover user-info, default ports, queries and oversized input. Every table row becomes
 * its own gtest case: the INSTANTIATE macros feed the rows to a fixture, and the TEST_P body reads
 * its row through GetParam. The table bodies first assert success or failure, and only then read
 * the value or the error. The tests share no mutable state, so they can run in any order.
 */
#include "lib/url/url.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <optional>
#include <string>

namespace {

using lib::url::HostKind;
using lib::url::Url;

// Readable, stable test names: the input with bytes outside printable ASCII escaped.
std::string printable(std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (char ch : s) {
        // Plain char may be signed, in which case 0xC3 would be negative and c >> 4 below would
        // index before the digits array. As unsigned char it gives 12 and 3, so "\xc3" is written.
        auto c = static_cast<unsigned char>(ch);
        // The range starts at 0x21, so a space is escaped too and stays visible as \x20. The
        // backslash is escaped as \x5c, which keeps literal backslashes in the input distinct from
        // the escapes added here.
        if (c >= 0x21 && c < 0x7F && c != '\\') {
            out += ch;
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out.empty() ? "(empty)" : out;
}

// One accepted input with what each accessor must return. A host of nullopt means the URL has
// none, while "" means a host that is present but empty; a port of nullopt also covers a written
// port that is the scheme's default.
struct Good {
    std::string input;
    std::string href;
    HostKind kind;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string path;
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Good. Without it gtest would fall back to dumping the struct's raw bytes, which include pointers
// that differ between runs.
void PrintTo(const Good& g, std::ostream* os) { *os << printable(g.input); }

class UrlParses : public ::testing::TestWithParam<Good> {};

TEST_P(UrlParses, AsBrowsersDo) {
    const auto& g = GetParam();
    auto u = Url::parse(g.input);
    // ASSERT rather than EXPECT: it returns from the body on failure, so the lines below never
    // dereference a Result that holds an error.
    ASSERT_TRUE(u) << g.input << ": " << u.error().message();
    EXPECT_EQ(u->href(), g.href) << g.input;
    EXPECT_EQ(u->host_kind(), g.kind) << g.input;
    EXPECT_EQ(u->host(), g.host) << g.input;
    EXPECT_EQ(u->port(), g.port) << g.input;
    EXPECT_EQ(u->path(), g.path) << g.input;
}

using std::nullopt;
const auto D = HostKind::Domain;
const auto O = HostKind::Opaque;

INSTANTIATE_TEST_SUITE_P(
    Table, UrlParses,
    ::testing::Values(
        // Non-special schemes keep host and path as written.
        Good{"postgres://user:pw@localhost:5432/quelvaron", "postgres://user:pw@localhost:5432/quelvaron", O,
             "localhost", 5432, "/quelvaron"},
        Good{"postgres://127.0.0.1/db", "postgres://127.0.0.1/db", O, "127.0.0.1", nullopt, "/db"},
        Good{"postgres://Host/DB", "postgres://Host/DB", O, "Host", nullopt, "/DB"},
        Good{"postgres://h//db", "postgres://h//db", O, "h", nullopt, "//db"},
        Good{"postgres://[::1]:5433/db", "postgres://[::1]:5433/db", HostKind::Ipv6, "[::1]", 5433, "/db"},
        Good{"foo://", "foo://", HostKind::Empty, "", nullopt, ""},
        Good{"foo:/x/../y", "foo:/y", HostKind::None, nullopt, nullopt, "/y"},
        // "host:port" without a scheme: the name is the scheme, the rest an opaque path.
        Good{"localhost:5432", "localhost:5432", HostKind::None, nullopt, nullopt, "5432"},
        Good{"mailto:a@b", "mailto:a@b", HostKind::None, nullopt, nullopt, "a@b"},
        // Special schemes: lower-cased domains, default ports dropped, dot segments resolved.
        Good{"HTTP://Example.COM:80/a/../b/./c", "http://example.com/b/c", D, "example.com", nullopt, "/b/c"},
        Good{"https://h:443", "https://h/", D, "h", nullopt, "/"},
        Good{"https://h:8443", "https://h:8443/", D, "h", 8443, "/"},
        Good{"http://h:443/", "http://h:443/", D, "h", 443, "/"},
        Good{"ws://h:80/x", "ws://h/x", D, "h", nullopt, "/x"},
        Good{"wss://h:443/x", "wss://h/x", D, "h", nullopt, "/x"},
        Good{"ftp://h:21/", "ftp://h/", D, "h", nullopt, "/"},
        Good{"http://h:/", "http://h/", D, "h", nullopt, "/"},
        Good{"http://h:0080/", "http://h/", D, "h", nullopt, "/"},
        Good{"http:h", "http://h/", D, "h", nullopt, "/"},
        Good{"http:\\\\h\\a\\b", "http://h/a/b", D, "h", nullopt, "/a/b"},
        Good{"http://h/%2e%2E/x/.%2e/y", "http://h/y", D, "h", nullopt, "/y"},
        Good{"  http://h/ \t", "http://h/", D, "h", nullopt, "/"},
        Good{"ht\ttp://h\n/", "http://h/", D, "h", nullopt, "/"},
        Good{"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f", D, "h", nullopt, "/a%20b"},
        Good{"http://h/?a='b'", "http://h/?a=%27b%27", D, "h", nullopt, "/"},
        Good{"foo://h/?a='b'", "foo://h/?a='b'", O, "h", nullopt, "/"},
        Good{"http://h/\xC3\xA9", "http://h/%C3%A9", D, "h", nullopt, "/%C3%A9"},
        // IPv4 in every accepted notation, IPv6 compressed.
        Good{"http://0x7f.1/", "http://127.0.0.1/", HostKind::Ipv4, "127.0.0.1", nullopt, "/"},
        Good{"http://2130706433/", "http://127.0.0.1/", HostKind::Ipv4, "127.0.0.1", nullopt, "/"},
        Good{"http://017700000001./", "http://127.0.0.1/", HostKind::Ipv4, "127.0.0.1", nullopt, "/"},
        Good{"http://1.2.3.4:5432", "http://1.2.3.4:5432/", HostKind::Ipv4, "1.2.3.4", 5432, "/"},
        Good{"http://[::1]:5433/", "http://[::1]:5433/", HostKind::Ipv6, "[::1]", 5433, "/"},
        Good{"http://[0:0:0:0:0:FFFF:1.2.3.4]/", "http://[::ffff:102:304]/", HostKind::Ipv6, "[::ffff:102:304]",
             nullopt, "/"},
        Good{"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", HostKind::Ipv6, "[2001:db8::1:0:0:1]",
             nullopt, "/"},
        Good{"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", HostKind::Ipv6, "[1::2:0:0:3:0]", nullopt, "/"},
        Good{"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/", HostKind::Ipv6, "[1:2:3:4:5:6:7:8]",
             nullopt, "/"},
        // International domain names.
        Good{"https://B\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/", D, "xn--bcher-kva.example",
             nullopt, "/"},
        Good{"http://\xC3\x89XAMPLE.\xD0\xA0\xD0\xA4/", "http://xn--xample-9ua.xn--p1ai/", D,
             "xn--xample-9ua.xn--p1ai", nullopt, "/"},
        Good{"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/", D, "xn--fa-hia.de", nullopt, "/"},
        Good{"http://XN--FA-HIA.de/", "http://xn--fa-hia.de/", D, "xn--fa-hia.de", nullopt, "/"},
        Good{"http://a%42c/", "http://abc/", D, "abc", nullopt, "/"},
        // file URLs.
        Good{"file:///etc/passwd", "file:///etc/passwd", HostKind::Empty, "", nullopt, "/etc/passwd"},
        Good{"file://localhost/x", "file:///x", HostKind::Empty, "", nullopt, "/x"},
        Good{"file://Server/share", "file://server/share", D, "server", nullopt, "/share"},
        Good{"file:///C|/x/../..", "file:///C:/", HostKind::Empty, "", nullopt, "/C:/"}));

// One refused input with its error text. The view is not a copy, so it must refer to static
// storage, as the constants in lib::url::errors do.
struct Bad {
    std::string input;
    std::string_view error;
};

void PrintTo(const Bad& b, std::ostream* os) { *os << printable(b.input); }

class UrlRefuses : public ::testing::TestWithParam<Bad> {};

TEST_P(UrlRefuses, WithTheParsersText) {
    auto u = Url::parse(GetParam().input);
    // The streamed text is evaluated only when the assertion fails, which is when u holds a value,
    // so u->href() is not reached for an error.
    ASSERT_FALSE(u) << GetParam().input << " parsed as " << u->href();
    EXPECT_EQ(u.error().message(), GetParam().error) << GetParam().input;
}

namespace e = lib::url::errors;

INSTANTIATE_TEST_SUITE_P(
    Table, UrlRefuses,
    ::testing::Values(Bad{"", e::kRelativeWithoutBase}, Bad{"   ", e::kRelativeWithoutBase},
                      Bad{"1.2.3.4:5432", e::kRelativeWithoutBase}, Bad{"/path", e::kRelativeWithoutBase},
                      Bad{"localhost", e::kRelativeWithoutBase}, Bad{"a b://h/", e::kRelativeWithoutBase},
                      Bad{"http://", e::kEmptyHost}, Bad{"http://:80/", e::kEmptyHost},
                      Bad{"http://user@/", e::kEmptyHost}, Bad{"postgres://user@", e::kEmptyHost},
                      Bad{"postgres://:5432/db", e::kEmptyHost}, Bad{"http://h:65536/", e::kInvalidPort},
                      Bad{"http://h:99999999999999999999/", e::kInvalidPort}, Bad{"http://h:12a/", e::kInvalidPort},
                      Bad{"postgres://h:-1/db", e::kInvalidPort}, Bad{"http://256.0.0.1/", e::kInvalidIpv4},
                      Bad{"http://1.2.3.09/", e::kInvalidIpv4}, Bad{"http://1.2.3.4.5/", e::kInvalidIpv4},
                      Bad{"http://4294967296/", e::kInvalidIpv4}, Bad{"http://foo.0x/", e::kInvalidIpv4},
                      Bad{"http://[::1/", e::kInvalidIpv6}, Bad{"http://[:::1]/", e::kInvalidIpv6},
                      Bad{"http://[1.2.3.4]/", e::kInvalidIpv6}, Bad{"postgres://[::1%25eth0]/", e::kInvalidIpv6},
                      Bad{"http://a b/", e::kInvalidDomainCharacter},
                      Bad{"http://a%20b/", e::kInvalidDomainCharacter},
                      Bad{"http://a<b/", e::kInvalidDomainCharacter}, Bad{"http://a%/", e::kInvalidDomainCharacter},
                      Bad{"postgres://a b/db", e::kInvalidDomainCharacter},
                      Bad{"postgres://a^b/db", e::kInvalidDomainCharacter}, Bad{"http://%FF/", e::kIdna},
                      Bad{"http://a\xFF" "b/", e::kIdna},
                      // An escaped NUL in an international domain must not cut the host short.
                      Bad{"http://127.0.0.1%00\xC3\xBC.example/", e::kInvalidDomainCharacter},
                      Bad{"http://\xC3\xBC%00.example/", e::kInvalidDomainCharacter}));

TEST(Url, UserInfoIsKeptAsSerialised) {
    auto u = Url::parse("postgres://us%20er:p%40ss@h/db");
    ASSERT_TRUE(u);
    // The escapes come back undecoded, so a caller that needs the real user name or password has
    // to decode them itself.
    EXPECT_EQ(u->username(), "us%20er");
    EXPECT_EQ(u->password(), "p%40ss");

    // A second "@" belongs to the password; characters outside the set are escaped.
    u = Url::parse("http://user:p@ss w@h/");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->username(), "user");
    // The last "@" ends the user-info and the first ":" splits it: "user:p@ss w" gives the
    // password "p@ss w", whose "@" becomes %40 and space %20.
    EXPECT_EQ(u->password(), "p%40ss%20w");
    EXPECT_EQ(u->href(), "http://user:p%40ss%20w@h/");

    // An empty password is no password.
    u = Url::parse("http://user:@h/");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->password(), "");
    EXPECT_EQ(u->href(), "http://user@h/");
}

TEST(Url, PortOrKnownDefault) {
    // The temporary Url lives until the end of the statement, and the optional is returned by
    // value, so nothing dangles.
    EXPECT_EQ(Url::parse("https://h/")->port_or_known_default(), 443);
    // The written 80 is dropped by the parser as the default, so port() is empty and the answer
    // comes from the scheme; 81 in the next line is kept and wins.
    EXPECT_EQ(Url::parse("http://h:80/")->port_or_known_default(), 80);
    EXPECT_EQ(Url::parse("http://h:81/")->port_or_known_default(), 81);
    EXPECT_EQ(Url::parse("ftp://h/")->port_or_known_default(), 21);
    EXPECT_EQ(Url::parse("postgres://h/")->port_or_known_default(), std::nullopt);
    EXPECT_EQ(lib::url::default_port("wss"), 443);
    // A special scheme need not have a default port: file has none, so callers must handle nullopt
    // here as well.
    EXPECT_EQ(lib::url::default_port("file"), std::nullopt);
}

TEST(Url, QueryAndFragment) {
    auto u = Url::parse("postgres://h/db?schema=a+b&x=%41&schema=c&&k&=v#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->query(), "schema=a+b&x=%41&schema=c&&k&=v");
    EXPECT_EQ(u->fragment(), "frag");
    using P = std::pair<std::string, std::string>;
    // Traced in order: "+" becomes a space, %41 becomes "A", the second schema is kept as a
    // duplicate, the empty piece between "&&" is skipped, "k" gets an empty value and "=v" an
    // empty name. The outer parentheses stop the macro from splitting its arguments at the commas
    // inside the braces.
    EXPECT_EQ(u->query_pairs(), (std::vector<P>{{"schema", "a b"}, {"x", "A"}, {"schema", "c"}, {"k", ""}, {"", "v"}}));

    u = Url::parse("http://h/p");
    EXPECT_EQ(u->query(), std::nullopt);
    EXPECT_EQ(u->fragment(), std::nullopt);
    EXPECT_TRUE(u->query_pairs().empty());
    // A bare "?" or "#" counts as present but empty, unlike the nullopt above, so code that tests
    // for presence must not test for emptiness.
    u = Url::parse("http://h/p?#");
    EXPECT_EQ(u->query(), "");
    EXPECT_EQ(u->fragment(), "");
}

TEST(Url, InputsOver4GiBAreRefusedUnread) {
    // One byte above 4 GiB. The shift needs a 64-bit std::size_t.
    std::size_t size = (std::size_t{1} << 32) + 1;
    // An anonymous mapping with MAP_NORESERVE takes address space without committing 4 GiB of
    // memory or swap. Its pages would read as zeros if touched.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
    // The length is passed explicitly because the mapping holds no text to measure. The mapping is
    // released before the assertions, since a failed ASSERT returns at once and would leave it in
    // place.
    auto u = Url::parse(std::string_view(static_cast<const char*>(p), size));
    ::munmap(p, size);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), e::kTooLong);
}

}  // namespace
