#pragma once
// Process-wide logging: one line per event on standard output,
//
//   2024-05-01 12:00:00.123  INFO quelvaron::http: HTTP Server listening on 0.0.0.0:7220
//
// filtered by level and target with directives such as
// "warn,quelvaron::db=debug,quelvaron::http" (see Filter).
//
// Call sites:
//
//   QVN_LOG_INFO("quelvaron::http", "HTTP Server listening on ", addr);
//   QVN_LOG_DEBUG("quelvaron::db", "query ", sql, " with ", n, " parameters");
//
// The arguments after the target are concatenated: text (anything convertible
// to std::string_view), char, bool, integers and floating-point numbers, and
// any type with an ADL-visible `void log_append(std::string&, const T&)`.
// A call site whose level the filter cannot admit costs one comparison against
// a process-wide atomic; its arguments are not evaluated and nothing is
// formatted. Events emitted before install() are dropped.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/error/error.hpp"

namespace lib::log {

// Numbered by verbosity so that a filter level L admits every event level <= L.
// Filter levels are 0 (off) to 5 (trace), as in the directive digits.
enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
inline constexpr int kOff = 0;

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
std::string_view level_label(Level level);

// Parses "trace", "debug", "info", "warn", "error", "off" in any case, or a
// digit "0" (off) to "5" (trace).
std::optional<int> parse_level(std::string_view text);

// ---------------------------------------------------------------- filter

struct FieldMatch {
    std::string name;
    std::optional<std::string> pattern;  // regular expression over the value's text (checked when parsed)
};

struct Directive {
    std::optional<std::string> target;  // a target prefix; none: every target
    bool has_span = false;              // span selector present
    std::string span_name;              // empty: any span
    std::vector<FieldMatch> fields;
    int level = static_cast<int>(Level::Trace);
};

// An ordered set of directives. Pieces are separated by "," (commas inside a
// span selector's brackets do not separate); empty pieces are skipped. Forms:
//   LEVEL                    every target
//   TARGET[=LEVEL]           targets beginning with TARGET; no level: all levels
//   [SPAN{FIELD=VALUE,...}]  before or after a TARGET, or alone, optionally =LEVEL
// Target prefixes consist of ASCII letters and digits, non-ASCII characters,
// "_", ":" and "-". Field values are regular expressions.
class Filter {
public:
    // Parses `spec`. For each piece that is skipped, one complaint (without a
    // newline) is appended to `complaints`: "ignoring `PIECE`: invalid filter
    // directive" or "ignoring `PIECE`: invalid field filter: CAUSE". With no
    // directive left, the single directive "error" applies.
    static Filter parse(std::string_view spec, std::vector<std::string>* complaints = nullptr);

    // The verdict for an event outside any span. The most specific matching
    // directive decides: a longer target prefix before a shorter one, a target
    // directive before a bare level, a later directive before an equal earlier
    // one. Span directives never match such an event.
    bool enabled(Level level, std::string_view target) const;

    // The most verbose level any directive admits (0 when all are "off").
    int max_level() const { return max_level_; }
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
    int max_level_ = 0;
};

// ---------------------------------------------------------------- output

struct Settings {
    Filter filter = Filter::parse("");
    bool ansi = true;
    int out_fd = 1;  // log lines
    int err_fd = 2;  // reports of failed writes
};

using Clock = std::chrono::system_clock;

// One complete line, newline included, as the installed logger writes it.
std::string format_line(bool ansi, Clock::time_point time, Level level, std::string_view target,
                        std::string_view message);

// Installs the process-wide logger. Fails with "Unable to install global
// subscriber" and a cause when one is already installed.
lib::Result<void> install(Settings settings);

// Whether lines are styled for a NO_COLOR value (nullptr: unset): styled unless
// it is set to a non-empty value that is valid UTF-8 text; a value of other
// bytes counts as unset, like an unreadable setting.
bool styled_for_no_color(const char* no_color) noexcept;

// Reads NO_COLOR and the filter variable `filter_var` once, writes a complaint
// line to standard error for each invalid directive, and installs the logger.
// A filter value that is not valid UTF-8 counts as empty.
lib::Result<void> install_from_env(const char* filter_var);

// Replaces the installed logger (tests only).
void reinstall_for_tests(Settings settings);

// Writes `text` to the log's output under the lock the log lines take, so that
// printed blocks and log lines never interleave. Returns false on failure.
bool write_stdout(std::string_view text);

// Library code without call-site macros: check, then hand over a message.
bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message);

// ---------------------------------------------------------------- call sites

namespace detail {
inline std::atomic<int> g_max_level{kOff};
inline std::atomic<std::uint32_t> g_generation{1};
}  // namespace detail

inline int max_level() noexcept { return detail::g_max_level.load(std::memory_order_relaxed); }

class CallSite {
public:
    constexpr CallSite(Level level, const char* target) : level_(level), target_(target) {}
    Level level() const { return level_; }
    std::string_view target() const { return target_; }
    // The cached verdict of the installed filter for this site.
    bool enabled() const;

private:
    Level level_;
    const char* target_;
    // generation * 4 + verdict (1 always, 2 never); 0: not yet asked.
    mutable std::atomic<std::uint64_t> cache_{0};
};

void emit(const CallSite& site, std::string_view message);

template <class T>
concept HasLogAppend = requires(std::string& out, const T& v) { log_append(out, v); };

template <class T>
void append_arg(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
        out += v;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out += std::string_view(v);
    } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    } else if constexpr (std::is_enum_v<T> && !HasLogAppend<T>) {
        append_arg(out, static_cast<std::underlying_type_t<T>>(v));
    } else {
        static_assert(HasLogAppend<T>, "no log_append(std::string&, const T&) for this type");
        log_append(out, v);
    }
}

template <class... Args>
std::string concat(const Args&... args) {
    std::string out;
    (append_arg(out, args), ...);
    return out;
}

}  // namespace lib::log

#define QVN_LOG_EVENT(LEVEL, TARGET, ...)                                                     \
    do {                                                                                      \
        if (static_cast<int>(LEVEL) <= ::lib::log::max_level()) {                             \
            static ::lib::log::CallSite qvn_log_site_{LEVEL, TARGET};                         \
            if (qvn_log_site_.enabled()) {                                                    \
                ::lib::log::emit(qvn_log_site_, ::lib::log::concat(__VA_ARGS__));             \
            }                                                                                 \
        }                                                                                     \
    } while (0)

#define QVN_LOG_ERROR(TARGET, ...) QVN_LOG_EVENT(::lib::log::Level::Error, TARGET, __VA_ARGS__)
#define QVN_LOG_WARN(TARGET, ...) QVN_LOG_EVENT(::lib::log::Level::Warn, TARGET, __VA_ARGS__)
#define QVN_LOG_INFO(TARGET, ...) QVN_LOG_EVENT(::lib::log::Level::Info, TARGET, __VA_ARGS__)
#define QVN_LOG_DEBUG(TARGET, ...) QVN_LOG_EVENT(::lib::log::Level::Debug, TARGET, __VA_ARGS__)
#define QVN_LOG_TRACE(TARGET, ...) QVN_LOG_EVENT(::lib::log::Level::Trace, TARGET, __VA_ARGS__)
