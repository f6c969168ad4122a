/*
 * Tests the line layout, the filter rules and the installed logger. Layout tests pass fixed times
 * to format_line() under a chosen time zone, and filter tests parse specs without installing
 * anything. The tests that capture output swap in a logger with reinstall_for_tests(), point it at
 * pipes or a full device, then read back what arrived. The logger is process-wide, so each of them
 * installs its own settings before logging.
 */
#include "lib/log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <thread>

using namespace lib::log;
using namespace std::chrono;

namespace {

// Builds the time from calendar fields in UTC, independent of TZ, so the expected text depends
// only on the zone a test selects. The date is not checked for validity.
Clock::time_point at_utc(int y, int mo, int d, int h, int mi, int s, int ms) {
    auto days = sys_days(year_month_day(year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))));
    return Clock::time_point(days + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms));
}

// Sets TZ for one scope and puts the former value back at its end. tzset() follows each change
// because localtime_r may otherwise keep using the zone loaded earlier.
class TzGuard {
public:
    explicit TzGuard(const char* tz) {
        // Copied into a string, since setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TzGuard() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // No value means TZ was unset, which the destructor must tell apart from an empty setting.
    std::optional<std::string> old_;
};

// A pipe whose read end collects what the logger writes.
struct Pipe {
    // Both ends belong to this object. The logger only borrows `w`, so nothing may be logged
    // through it after the Pipe is gone.
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
        ::fcntl(r, F_SETFL, O_NONBLOCK);
    }
    ~Pipe() {
        ::close(r);
        ::close(w);
    }
    // The read end is non-blocking, so reading stops once the pipe is empty instead of waiting for
    // a writer. Each call returns only what arrived since the last one.
    std::string drain() const {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(r, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

// Removes the time stamp (everything up to the first space after the
// milliseconds) from each line, leaving "LEVEL target: message".
std::string strip_times(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        // 10 for the date, 1 space, 8 for the time, 4 for the milliseconds with their dot and 1
        // space make 24.
        out += line.substr(24) + "\n";  // "YYYY-MM-DD HH:MM:SS.mmm "
        pos = nl + 1;
    }
    return out;
}

}  // namespace

TEST(LogLayout, PlainAndStyledLines) {
    TzGuard tz("UTC");
    auto t = at_utc(2024, 3, 5, 6, 7, 8, 9);
    EXPECT_EQ(format_line(false, t, Level::Info, "quelvaron::http", "HTTP Server listening on 0.0.0.0:7220"),
              "2024-03-05 06:07:08.009  INFO quelvaron::http: HTTP Server listening on 0.0.0.0:7220\n");
    // An empty message still leaves the space after the colon, and zero milliseconds still take
    // three digits.
    EXPECT_EQ(format_line(false, at_utc(2024, 12, 31, 23, 59, 59, 0), Level::Error, "t", ""),
              "2024-12-31 23:59:59.000 ERROR t: \n");
    EXPECT_EQ(format_line(false, at_utc(2000, 1, 1, 0, 0, 0, 999), Level::Warn, "a::b", "m"),
              "2000-01-01 00:00:00.999  WARN a::b: m\n");
    // The dimmed part takes in the colon after the target, while the message itself is unstyled.
    EXPECT_EQ(format_line(true, t, Level::Error, "quelvaron::config", "x"),
              "\x1b[2m2024-03-05 06:07:08.009\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mquelvaron::config:\x1b[0m x\n");

    const std::pair<Level, const char*> colours[] = {
        {Level::Error, "\x1b[31mERROR"}, {Level::Warn, "\x1b[33m WARN"}, {Level::Info, "\x1b[32m INFO"},
        {Level::Debug, "\x1b[34mDEBUG"}, {Level::Trace, "\x1b[35mTRACE"}};
    // The padding space of " WARN" and " INFO" comes after the colour code, so it lies inside the
    // coloured span.
    for (auto [level, text] : colours) {
        EXPECT_NE(format_line(true, t, level, "t", "m").find(text), std::string::npos) << text;
    }
}

TEST(LogLayout, NoColorTurnsStylingOffOnlyWithText) {
    EXPECT_TRUE(styled_for_no_color(nullptr));
    EXPECT_TRUE(styled_for_no_color(""));
    EXPECT_FALSE(styled_for_no_color("1"));
    // A two-byte UTF-8 character is valid text and turns styling off, so the test is not limited
    // to ASCII.
    EXPECT_FALSE(styled_for_no_color("\xc3\xa9"));
    // Bytes that are not valid UTF-8 count as an unset variable.
    EXPECT_TRUE(styled_for_no_color("\xff"));
    EXPECT_TRUE(styled_for_no_color("1\xc3"));
}

// The same instant is shown in two zones, which proves that local time is used and that the date
// moves with it: 23:30 plus 2:30 is 02:00 on the next day.
TEST(LogLayout, LocalTimeFollowsTz) {
    auto t = at_utc(2024, 3, 5, 23, 30, 0, 250);
    {
        TzGuard tz("XYZ-02:30");  // two and a half hours east of UTC
        EXPECT_EQ(format_line(false, t, Level::Debug, "t", "m"), "2024-03-06 02:00:00.250 DEBUG t: m\n");
    }
    {
        // In a POSIX TZ value a plus sign means west of UTC, so 23:30 becomes 18:30 on the same
        // day.
        TzGuard tz("ABC+5");
        EXPECT_EQ(format_line(false, t, Level::Trace, "t", "m"), "2024-03-05 18:30:00.250 TRACE t: m\n");
    }
}

TEST(LogFilter, Levels) {
    // The whole text must match: "05" is neither a single digit nor a name, and the space in "
    // info" is not trimmed.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"off", 0}, {"OFF", 0}, {"error", 1}, {"Warn", 2}, {"INFO", 3}, {"dEbUg", 4}, {"trace", 5},
        {"0", 0},   {"5", 5},   {"6", std::nullopt}, {"", std::nullopt}, {"information", std::nullopt},
        {"05", std::nullopt}, {" info", std::nullopt}};
    for (auto& [text, want] : cases) EXPECT_EQ(parse_level(text), want) << text;
}

TEST(LogFilter, MatchingTable) {
    struct Case {
        const char* spec;
        Level level;
        const char* target;
        bool admitted;
    };
    // The rows follow the ranks in Filter::enabled(). In "quelvaron=off,info" the target directive
    // has rank 11 against 1 for the bare level, so its level 0 refuses even an error. Swapping two
    // directives changes the verdict only when their ranks are equal.
    const Case cases[] = {
        // Default: only errors, from every target.
        {"", Level::Error, "quelvaron::config", true},
        {"", Level::Warn, "quelvaron::config", false},
        {"", Level::Error, "hyper::proto", true},
        // Bare level.
        {"info", Level::Info, "quelvaron::http", true},
        {"info", Level::Debug, "quelvaron::http", false},
        {"3", Level::Info, "x", true},
        {"off", Level::Error, "x", false},
        {"0", Level::Error, "x", false},
        // Target directives hide other targets entirely.
        {"quelvaron=debug", Level::Debug, "quelvaron::db", true},
        {"quelvaron=debug", Level::Error, "h2::codec", false},
        {"quelvaron=debug", Level::Trace, "quelvaron::db", false},
        // Without a level, or with "=" and nothing, every level.
        {"quelvaron::db", Level::Trace, "quelvaron::db", true},
        {"quelvaron::db=", Level::Trace, "quelvaron::db::pool", true},
        // Plain prefix matching.
        {"quelvaron::h=info", Level::Info, "quelvaron::http", true},
        {"quelvaron::https=info", Level::Info, "quelvaron::http", false},
        // Most specific wins: longer prefix over shorter, target over bare level.
        {"quelvaron=error,quelvaron::http=trace", Level::Trace, "quelvaron::http::www", true},
        {"quelvaron::http=trace,quelvaron=error", Level::Info, "quelvaron::db", false},
        {"quelvaron::http=trace,quelvaron=error", Level::Info, "quelvaron::http", true},
        {"trace,quelvaron=warn", Level::Info, "quelvaron::db", false},
        {"quelvaron=warn,trace", Level::Info, "quelvaron::db", false},
        {"quelvaron=warn,trace", Level::Info, "other", true},
        {"quelvaron=off,info", Level::Error, "quelvaron::db", false},
        // Equal directives: the later one decides.
        {"quelvaron=debug,quelvaron=warn", Level::Info, "quelvaron", false},
        {"warn,debug", Level::Debug, "x", true},
        // Span directives never match events outside spans.
        {"[request]=trace", Level::Error, "quelvaron::http", false},
        {"quelvaron[request]=trace", Level::Debug, "quelvaron::http", false},
        {"[request]=trace,warn", Level::Warn, "quelvaron::http", true},
        // Invalid pieces are skipped; the rest applies.
        {"nonsense=loud,quelvaron=info", Level::Info, "quelvaron::http", true},
        {"nonsense=loud", Level::Error, "x", true},
        {"nonsense=loud", Level::Warn, "x", false},
        {",,info,,", Level::Info, "x", true},
    };
    for (const auto& c : cases) {
        // Parsed without a complaint list, so this also covers the null pointer default.
        EXPECT_EQ(Filter::parse(c.spec).enabled(c.level, c.target), c.admitted)
            << c.spec << " / " << level_label(c.level) << " / " << c.target;
    }
}

TEST(LogFilter, MaxLevel) {
    EXPECT_EQ(Filter::parse("").max_level(), 1);
    // "off" is a directive of its own, so the default "error" is not added and the maximum stays
    // 0.
    EXPECT_EQ(Filter::parse("off").max_level(), 0);
    EXPECT_EQ(Filter::parse("warn,quelvaron::db=debug").max_level(), 4);
    // A target without a level admits every level, hence 5.
    EXPECT_EQ(Filter::parse("quelvaron").max_level(), 5);
    // The span directive raises the maximum although it admits no event outside a span. The
    // maximum only rules levels out; it does not promise that a line appears.
    EXPECT_EQ(Filter::parse("[span]=trace,error").max_level(), 5);
}

TEST(LogFilter, ComplaintsTable) {
    struct Case {
        const char* spec;
        std::vector<std::string> complaints;
        // Counts the default directive too, so a spec with nothing valid in it still has 1.
        std::size_t directives;
    };
    const Case cases[] = {
        {"info,quelvaron::db=debug,a_b-c:d", {}, 3},
        {",,", {}, 1},  // empty pieces: no complaint, default directive
        {"=info", {"ignoring `=info`: invalid filter directive"}, 1},
        {"quelvaron=loud,info", {"ignoring `quelvaron=loud`: invalid filter directive"}, 1},
        {"a b", {"ignoring `a b`: invalid filter directive"}, 1},
        {" info", {"ignoring ` info`: invalid filter directive"}, 1},
        {"a=info=debug", {"ignoring `a=info=debug`: invalid filter directive"}, 1},
        {"a/b,c.d", {"ignoring `a/b`: invalid filter directive", "ignoring `c.d`: invalid filter directive"}, 1},
        {"[unclosed", {"ignoring `[unclosed`: invalid filter directive"}, 1},
        {"t[s]t2", {"ignoring `t[s]t2`: invalid filter directive"}, 1},
        // Span selectors: before or after a target, or alone; fields in braces.
        {"[span]", {}, 1},
        {"t[span]=debug", {}, 1},
        {"[span]t=debug", {}, 1},
        {"[span{a=1,b=x.*}]=info,warn", {}, 2},
        {"[{a}]", {}, 1},
        {"[s]x[y]", {"ignoring `[s]x[y]`: invalid filter directive"}, 1},
        {"[s{a=1}x]", {"ignoring `[s{a=1}x]`: invalid filter directive"}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        auto f = Filter::parse(c.spec, &got);
        // Compares the full list, so the order of complaints must follow the order of the pieces.
        EXPECT_EQ(got, c.complaints) << c.spec;
        EXPECT_EQ(f.directives().size(), c.directives) << c.spec;
    }
    // A field value that is not a regular expression names the cause.
    std::vector<std::string> got;
    Filter::parse("[span{a=(}]", &got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("ignoring `[span{a=(}]`: invalid field filter: ")) << got[0];
    // Only the presence of a cause is checked, because its wording comes from the standard
    // library's regex_error.
    EXPECT_GT(got[0].size(), std::string("ignoring `[span{a=(}]`: invalid field filter: ").size());
}

TEST(LogArgs, Concatenation) {
    std::string s = "str";
    std::string_view sv = "view";
    // The large number is the maximum of a 64-bit unsigned integer and would print as -1 if it
    // passed through a signed type. The bools print as words because append_arg tests for bool
    // before the integral types.
    EXPECT_EQ(concat("a", s, sv, ' ', 42, -7, 18446744073709551615ull, true, false, 1.5),
              "astrview 42-718446744073709551615truefalse1.5");
    EXPECT_EQ(concat(), "");
}

namespace {
// Counts how often a log argument is evaluated, to show that refused events never build their
// message.
int g_evaluated = 0;
int counted() {
    ++g_evaluated;
    return 1;
}
}  // namespace

// Follows events through both checks of the macro, the global maximum and then the verdict of the
// call site, and afterwards replaces the filter while the same pipes stay in use.
TEST(LogInstalled, MacrosFilterAndWriteWholeLines) {
    TzGuard tz("UTC");
    Pipe out, err;
    Settings s;
    s.filter = Filter::parse("quelvaron::db=debug,warn");
    s.ansi = false;
    s.out_fd = out.w;
    s.err_fd = err.w;
    reinstall_for_tests(std::move(s));
    // The maximum comes from the "quelvaron::db=debug" directive, even though other targets stop
    // at warn.
    EXPECT_EQ(max_level(), 4);

    g_evaluated = 0;
    QVN_LOG_DEBUG("quelvaron::db", "select ", counted(), " row");
    // Trace is 5 and the maximum is 4, so the first comparison fails and the call site is never
    // asked.
    QVN_LOG_TRACE("quelvaron::db", "hidden ", counted());  // above the global maximum
    // Debug passes the global maximum here, so it is the verdict of the site that refuses: only
    // the bare "warn" matches this target.
    QVN_LOG_DEBUG("quelvaron::http", "hidden ", counted());  // cached verdict: never
    QVN_LOG_WARN("quelvaron::http", "shown");
    QVN_LOG_INFO("other", "hidden");
    QVN_LOG_ERROR("other", "e=", 3);
    // Just the first of the three calls holding counted() was admitted.
    EXPECT_EQ(g_evaluated, 1);
    EXPECT_EQ(strip_times(out.drain()),
              "DEBUG quelvaron::db: select 1 row\n"
              " WARN quelvaron::http: shown\n"
              "ERROR other: e=3\n");
    EXPECT_EQ(err.drain(), "");

    // A new filter: cached verdicts are asked again.
    Settings s2;
    s2.filter = Filter::parse("quelvaron::http=trace");
    s2.ansi = false;
    s2.out_fd = out.w;
    s2.err_fd = err.w;
    reinstall_for_tests(std::move(s2));
    // Both rounds share one static call site: the first asks the filter and stores the verdict,
    // the second reads it back.
    for (int i = 0; i < 2; ++i) QVN_LOG_DEBUG("quelvaron::http", "now ", i);
    EXPECT_EQ(strip_times(out.drain()), "DEBUG quelvaron::http: now 0\nDEBUG quelvaron::http: now 1\n");

    // Printed blocks share the output.
    EXPECT_TRUE(write_stdout("block\n"));
    // The earlier drain emptied the pipe, so the block stands alone, without time or level.
    EXPECT_EQ(out.drain(), "block\n");

    // The bridge for library code.
    EXPECT_TRUE(enabled(Level::Trace, "quelvaron::http::x"));
    // The only directive names another prefix, so nothing matches and even an error is refused.
    EXPECT_FALSE(enabled(Level::Error, "lib"));
    log(Level::Info, "quelvaron::http", "from library");
    EXPECT_EQ(strip_times(out.drain()), " INFO quelvaron::http: from library\n");
}

// Writing to /dev/full fails with "no space left", which stands in for a full disk. Each lost line
// gets its own report, and a failure does not stop later events from being tried.
TEST(LogInstalled, FailedWriteIsReportedOnStandardError) {
    Pipe err;
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    Settings s;
    s.filter = Filter::parse("info");
    s.ansi = false;
    s.out_fd = full;
    s.err_fd = err.w;
    reinstall_for_tests(std::move(s));
    QVN_LOG_INFO("quelvaron", "lost");
    QVN_LOG_INFO("quelvaron", "lost too");
    EXPECT_EQ(err.drain(),
              "failed to write log line to standard output: No space left on device\n"
              "failed to write log line to standard output: No space left on device\n");
    ::close(full);
}

// Four threads write 200 lines each through one call site, and every line read back must be whole.
// Lines from different threads may come in any order.
TEST(LogInstalled, ConcurrentLinesNeverMix) {
    // Nothing is read until the threads have joined, so the pipe must hold all the output. At 244
    // bytes a line, 800 lines make 195,200 bytes, more than the usual 64 KiB of a Linux pipe; with
    // that size the writers would block and join() would never return.
    Pipe out, err;
    ::fcntl(out.w, F_SETPIPE_SZ, 1 << 20);
    Settings s;
    s.filter = Filter::parse("info");
    s.ansi = false;
    s.out_fd = out.w;
    s.err_fd = err.w;
    reinstall_for_tests(std::move(s));
    const std::string payload(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) QVN_LOG_INFO("quelvaron", t, ":", payload);
        });
    }
    for (auto& th : threads) th.join();
    std::string text = out.drain();
    std::size_t lines = 0, pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string line = text.substr(pos, nl - pos);
        // The last 202 characters are the thread digit, a colon and the 200-character payload. The
        // two characters before the payload are taken from the line itself, since the thread is
        // not known in advance; a mixed line would break the fixed text around them.
        EXPECT_TRUE(line.ends_with(" INFO quelvaron: " + line.substr(line.size() - 202, 2) + payload)) << line;
        ++lines;
        pos = nl + 1;
    }
    // The count catches lines that were lost, which the check of each line cannot see.
    EXPECT_EQ(lines, 800u);
}

TEST(LogInstalled, SecondInstallFails) {
    Settings s;
    s.out_fd = -1;
    // The settings are passed by copy so that the second call gets the same ones. This call
    // succeeds only while no logger is set, so its result depends on what ran before in the
    // process and is not checked.
    auto first = install(s);
    auto second = install(s);
    // install() succeeds at most once per process; reinstall_for_tests does not count.
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "Unable to install global subscriber");
    // The single cause is the nested error saying that a logger is already installed.
    EXPECT_EQ(second.error().causes().size(), 1u);
    (void)first;
}
