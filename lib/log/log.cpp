/*
 * Turns a filter text into directives, decides which events they admit, and writes the admitted
 * ones as whole lines. The installed logger sits behind an atomic pointer that readers load
 * without a lock, so a logger is never freed once it has been published. Installing stores the
 * pointer first, then raises the generation and the maximum level, which makes call sites drop
 * their cached verdicts. Log lines and printed blocks go out under one mutex.
 */
#include "lib/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <regex>

#include "lib/text/utf8.hpp"

namespace lib::log {

// ---------------------------------------------------------------- levels

std::string_view level_label(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only for a value outside the enumerators; five characters keep the columns aligned.
    return "?????";
}

namespace {

// Folds ASCII capitals in `a` only, so `b` must already be lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::optional<int> parse_level(std::string_view text) {
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return text[0] - '0';
    // The position in this table is the level number, so the order must match Level, with "off" at
    // 0.
    static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
    for (int i = 0; i <= 5; ++i) {
        if (iequals(text, names[i])) return i;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- filter

namespace {

// Bytes from 0x80 up are admitted so that multi-byte UTF-8 characters pass whole. Space, "." and
// "/" are not, which makes a piece such as "a/b" invalid.
bool target_char(char c) {
    auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || u >= 0x80;
}

// Splits at "," outside square brackets.
std::vector<std::string_view> split_pieces(std::string_view spec) {
    // The views point into `spec`. "[s{a=1,b=2}]=info,warn" gives two pieces, because the first
    // comma is at depth 1. An unclosed "[" keeps the depth above zero and takes the rest of the
    // text into its piece.
    std::vector<std::string_view> out;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < spec.size(); ++i) {
        char c = spec[i];
        if (c == '[') {
            ++depth;
        } else if (c == ']') {
            // A stray "]" must not drive the depth below zero, or later commas would stop
            // separating.
            if (depth > 0) --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(spec.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last piece has no comma after it; an empty spec therefore yields one empty piece, which
    // Filter::parse skips.
    out.push_back(spec.substr(start));
    return out;
}

struct ParseError {
    std::string reason;
};

// Reads the inside of a span selector: NAME, optionally {FIELD[=VALUE],...}.
std::optional<ParseError> parse_span(std::string_view inside, Directive& d) {
    // Set before anything can fail. On an error the caller discards the half-filled directive, so
    // nothing here is undone.
    d.has_span = true;
    std::size_t brace = inside.find('{');
    d.span_name = std::string(inside.substr(0, brace));
    if (brace == std::string_view::npos) {
        if (d.span_name.find('}') != std::string::npos) return ParseError{"invalid filter directive"};
        return std::nullopt;
    }
    std::string_view rest = inside.substr(brace + 1);
    // The closing brace must be the last character: "s{a=1}x" is refused here.
    if (rest.empty() || rest.back() != '}') return ParseError{"invalid filter directive"};
    std::string_view fields = rest.substr(0, rest.size() - 1);
    // With the outer braces gone, no others may remain, not even inside a value.
    if (fields.find_first_of("{}") != std::string_view::npos) return ParseError{"invalid filter directive"};
    if (fields.empty()) return std::nullopt;
    std::size_t start = 0;
    for (;;) {
        // One field per round. "a=1,b" gives `a` with pattern "1" and `b` with no pattern; a
        // trailing comma leads to an empty name and an error.
        std::size_t comma = fields.find(',', start);
        std::string_view f = fields.substr(start, comma == std::string_view::npos ? comma : comma - start);
        std::size_t eq = f.find('=');
        FieldMatch m;
        m.name = std::string(f.substr(0, eq));
        if (m.name.empty()) return ParseError{"invalid field filter: empty field name"};
        if (eq != std::string_view::npos) {
            m.pattern = std::string(f.substr(eq + 1));
            try {
                // Compiled only to find syntax errors now; the directive keeps the text, not the
                // compiled expression.
                std::regex check(*m.pattern);
            } catch (const std::regex_error& e) {
                return ParseError{std::string("invalid field filter: ") + e.what()};
            }
        }
        d.fields.push_back(std::move(m));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return std::nullopt;
}

std::optional<ParseError> parse_directive(std::string_view piece, Directive& d) {
    // A bare level is tried first, so "info" or "3" alone is never a target, whereas "info=debug"
    // does name a target.
    if (auto level = parse_level(piece)) {
        d.level = *level;
        return std::nullopt;
    }
    const ParseError invalid{"invalid filter directive"};
    std::size_t i = 0;
    bool seen_target = false, seen_span = false;
    // Reads at most one target and one span selector, in either order, up to the first "=".
    // "t[s]t2" fails on its second target.
    while (i < piece.size() && piece[i] != '=') {
        if (piece[i] == '[') {
            if (seen_span) return invalid;
            std::size_t close = piece.find(']', i + 1);
            if (close == std::string_view::npos) return invalid;
            if (auto err = parse_span(piece.substr(i + 1, close - i - 1), d)) return err;
            seen_span = true;
            i = close + 1;
        } else if (target_char(piece[i])) {
            if (seen_target) return invalid;
            std::size_t j = i;
            while (j < piece.size() && target_char(piece[j])) ++j;
            d.target = std::string(piece.substr(i, j - i));
            seen_target = true;
            i = j;
        } else {
            return invalid;
        }
    }
    // Something must stand before "=", so "=info" is refused.
    if (!seen_target && !seen_span) return invalid;
    if (i < piece.size()) {  // "=" and an optional level
        std::string_view level = piece.substr(i + 1);
        if (level.empty()) {
            // "db=" means every level, the same as "db", which keeps the default level of
            // Directive.
            d.level = static_cast<int>(Level::Trace);
        } else if (auto l = parse_level(level)) {
            // The level is all the text after the first "=", so "a=info=debug" looks up
            // "info=debug" and fails.
            d.level = *l;
        } else {
            return invalid;
        }
    }
    return std::nullopt;
}

}  // namespace

// A bad piece costs only itself: its directive is dropped and parsing goes on. `complaints` may be
// null, in which case the reasons are lost.
Filter Filter::parse(std::string_view spec, std::vector<std::string>* complaints) {
    Filter f;
    for (std::string_view piece : split_pieces(spec)) {
        if (piece.empty()) continue;
        Directive d;
        if (auto err = parse_directive(piece, d)) {
            if (complaints) {
                complaints->push_back("ignoring `" + std::string(piece) + "`: " + err->reason);
            }
            continue;
        }
        f.directives_.push_back(std::move(d));
    }
    // "off" counts as a directive, so it does not bring in this default; an empty spec or one with
    // only invalid pieces does.
    if (f.directives_.empty()) {
        Directive d;
        d.level = static_cast<int>(Level::Error);
        f.directives_.push_back(std::move(d));
    }
    // Span directives count here although enabled() skips them, so the maximum is an upper bound:
    // "[s]=trace,error" gives 5.
    for (const auto& d : f.directives_) f.max_level_ = std::max(f.max_level_, d.level);
    return f;
}

// Ranks the matching directives and lets the best one decide alone. For "quelvaron::http" under
// "quelvaron=error,quelvaron::http=trace" the ranks are 2+9=11 and 2+15=17, so trace applies. With
// no match the event is refused, even an error.
bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    std::size_t best_rank = 0;
    for (const auto& d : directives_) {
        if (d.has_span) continue;  // only events inside a matching span
        std::size_t rank;
        if (!d.target) {
            rank = 1;
        } else if (target.starts_with(*d.target)) {
            rank = 2 + d.target->size();
        } else {
            continue;
        }
        // Using >= rather than > lets the later of two equal directives win.
        if (rank >= best_rank) {
            best = &d;
            best_rank = rank;
        }
    }
    return best != nullptr && static_cast<int>(level) <= best->level;
}

// ---------------------------------------------------------------- line layout

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
    }
    return "";
}

void append_time(std::string& out, Clock::time_point time) {
    using namespace std::chrono;
    auto since = time.time_since_epoch();
    // floor rounds down before the epoch as well, which keeps the milliseconds in 0 to 999: -1 ms
    // becomes second -1 plus 999 ms. A truncating cast would give a negative remainder and wrong
    // digits.
    auto secs = floor<seconds>(since);
    auto millis = duration_cast<milliseconds>(since - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    char buf[64];
    std::size_t n = 0;
    if (localtime_r(&t, &tm) != nullptr) n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // Covers both a failed conversion and a failed strftime, after which `buf` must not be read.
    if (n == 0) {
        out += "<unknown time>";
        return;
    }
    out.append(buf, n);
    char ms[8];
    ms[0] = '.';
    // Each digit is picked out so that leading zeros stay: 9 gives ".009".
    ms[1] = static_cast<char>('0' + millis / 100);
    ms[2] = static_cast<char>('0' + millis / 10 % 10);
    ms[3] = static_cast<char>('0' + millis % 10);
    out.append(ms, 4);
}

}  // namespace

std::string format_line(bool ansi, Clock::time_point time, Level level, std::string_view target,
                        std::string_view message) {
    std::string out;
    // A plain line adds 33 bytes to target and message, so it fits; the escape codes of a styled
    // one raise that to 58, and the string may have to grow.
    out.reserve(48 + target.size() + message.size());
    if (ansi) out += kDim;
    append_time(out, time);
    if (ansi) out += kReset;
    out += ' ';
    if (ansi) out += level_colour(level);
    out += level_label(level);
    if (ansi) out += kReset;
    out += ' ';
    if (ansi) out += kDim;
    out += target;
    out += ':';
    if (ansi) out += kReset;
    out += ' ';
    out += message;
    out += '\n';
    return out;
}

// ---------------------------------------------------------------- installed logger

namespace {

struct Logger {
    Settings settings;
};

// Null until the first install. Readers keep the raw pointer while they write, which is why a
// replaced logger is left allocated.
std::atomic<Logger*> g_logger{nullptr};
std::mutex g_out_mutex;  // one write per line under this lock

// Writes all of `text` to `fd`; false with errno set on failure.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Call only after g_logger holds the new logger. A call site that sees the new generation then
// also sees that logger, and cannot cache the old filter's verdict under the new number.
void publish(Logger* logger) {
    detail::g_generation.fetch_add(1);
    detail::g_max_level.store(logger->settings.filter.max_level());
}

void write_line(const Settings& s, std::string_view line) {
    std::lock_guard lock(g_out_mutex);
    if (!write_all(s.out_fd, line)) {
        std::string report = "failed to write log line to standard output: ";
        report += std::strerror(errno);
        report += '\n';
        // The result is ignored: if this fails too, there is nowhere left to report it.
        write_all(s.err_fd, report);
    }
}

}  // namespace

lib::Result<void> install(Settings settings) {
    auto* logger = new Logger{std::move(settings)};
    Logger* expected = nullptr;
    // Of several concurrent calls only one can swap out the null pointer; the others free their
    // own unpublished logger and fail.
    if (!g_logger.compare_exchange_strong(expected, logger)) {
        delete logger;
        return lib::fail(lib::Error("Unable to install global subscriber",
                                    lib::Error("a global logger has already been installed")));
    }
    // localtime_r is not required to read TZ itself, so the zone is loaded here.
    tzset();
    publish(logger);
    return {};
}

void reinstall_for_tests(Settings settings) {
    // The previous logger may still be in use by another thread: it is kept.
    auto* logger = new Logger{std::move(settings)};
    g_logger.store(logger);
    tzset();
    publish(logger);
}

bool styled_for_no_color(const char* no_color) noexcept {
    if (no_color == nullptr || *no_color == '\0') return true;
    return !lib::text::is_utf8(no_color);
}

lib::Result<void> install_from_env(const char* filter_var) {
    const char* no_color = std::getenv("NO_COLOR");
    const char* spec = std::getenv(filter_var);
    // A value that is not valid text counts as empty: the default applies.
    if (spec != nullptr && !lib::text::is_utf8(spec)) spec = nullptr;
    std::vector<std::string> complaints;
    Settings s;
    s.ansi = styled_for_no_color(no_color);
    s.filter = Filter::parse(spec ? spec : "", &complaints);
    // Written straight to descriptor 2 before installing, so the complaints appear even when
    // install() fails.
    for (auto& c : complaints) {
        c += '\n';
        write_all(2, c);
    }
    return install(std::move(s));
}

bool write_stdout(std::string_view text) {
    Logger* l = g_logger.load(std::memory_order_acquire);
    std::lock_guard lock(g_out_mutex);
    // Without a logger the text goes to descriptor 1.
    return write_all(l ? l->settings.out_fd : 1, text);
}

bool enabled(Level level, std::string_view target) {
    // The cheap global bound comes first; it is 0 before any install, so each level is refused.
    if (static_cast<int>(level) > max_level()) return false;
    Logger* l = g_logger.load(std::memory_order_acquire);
    return l != nullptr && l->settings.filter.enabled(level, target);
}

void log(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level, target)) return;
    // Loaded again after the check. If the logger was replaced in between, the line goes to the
    // new one; the pointer never returns to null.
    Logger* l = g_logger.load(std::memory_order_acquire);
    write_line(l->settings, format_line(l->settings.ansi, Clock::now(), level, target, message));
}

// Asks the filter once per generation and site. At generation 2 an admitted site stores 2*4+1=9;
// later 9>>2 is 2 and 9&3 is 1. The initial 0 reads as generation 0, which never matches at first
// because counting starts at 1.
bool CallSite::enabled() const {
    // The generation is read before the logger. In the other order, an old filter's verdict could
    // be stored under the new generation and stay.
    std::uint64_t gen = detail::g_generation.load(std::memory_order_acquire);
    std::uint64_t cached = cache_.load(std::memory_order_relaxed);
    if ((cached >> 2) == gen) return (cached & 3) == 1;
    Logger* l = g_logger.load(std::memory_order_acquire);
    if (l == nullptr) return false;
    bool verdict = l->settings.filter.enabled(level_, target_);
    cache_.store(gen * 4 + (verdict ? 1 : 2), std::memory_order_relaxed);
    return verdict;
}

// Does not consult the filter: the macro has already asked the site, and the message is already
// built.
void emit(const CallSite& site, std::string_view message) {
    Logger* l = g_logger.load(std::memory_order_acquire);
    if (l == nullptr) return;
    write_line(l->settings,
               format_line(l->settings.ansi, Clock::now(), site.level(), site.target(), message));
}

}  // namespace lib::log
