/*
 * Writes nested values as debug text, in a compact or an indented style, with strings quoted and
 * escaped. Writer appends to its output as the calls arrive and keeps a stack of open groups.
 * Scalars and new groups pass through before_value(), which checks that a value may stand there,
 * and after_value() runs once the value is complete. In records and maps, field() or key() must
 * come before each value. Calls out of order throw std::logic_error.
 */
#include "lib/debug_fmt/debug_fmt.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "lib/text/utf8.hpp"

namespace lib::debug_fmt {

namespace {

// Both ends are inclusive.
struct Range {
    char32_t lo, hi;
};
// The binary search below needs these ranges sorted by lo and free of overlaps.
constexpr Range kEscaped[] = {
#include "lib/debug_fmt/escape_table.inc"
};

void append_hex_escape(std::string& out, char32_t cp) {
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
    (void)ec;
    out += "\\u{";
    out.append(buf, end);
    out += '}';
}

}  // namespace

// Finds the first range that starts after cp; only the one before it can contain cp. With ranges
// 5-9 and 20-30, cp 12 steps back to 5-9 and is rejected because 12 > 9.
bool needs_unicode_escape(char32_t cp) {
    auto it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), cp,
                               [](char32_t v, const Range& r) { return v < r.lo; });
    if (it == std::begin(kEscaped)) return false;
    --it;
    return cp <= it->hi;
}

void append_quoted(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        std::size_t len = lib::text::decode_utf8(text, i, cp);
        // A length of 0 means no character could be decoded at i. Skipping a single byte
        // guarantees progress and lets decoding resume at the next one.
        if (len == 0) {
            out += "\\u{fffd}";
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (cp >= 0x20 && cp < 0x7F) {
                    out += static_cast<char>(cp);
                } else if (needs_unicode_escape(cp)) {
                    append_hex_escape(out, cp);
                } else {
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
}

std::string quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

// ---------------------------------------------------------------- Writer

void Writer::newline(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 4, ' ');
}

// Writes what precedes an item and counts it. The brace of a record waits for the first field, so
// an empty record is just its name. Pretty style needs no comma here, as after_value() has already
// written it.
void Writer::start_item(Group& g) {
    if (style_ == Style::Pretty) {
        if (g.items == 0 && g.kind == Kind::Record) out_ += " {";
        newline(stack_.size());
    } else if (g.items == 0) {
        if (g.kind == Kind::Record) out_ += " { ";
    } else {
        out_ += ", ";
    }
    ++g.items;
}

void Writer::before_value() {
    if (stack_.empty()) {
        if (wrote_top_) throw std::logic_error("debug_fmt: second top-level value");
        return;
    }
    Group& g = stack_.back();
    switch (g.kind) {
        case Kind::Record:
        case Kind::Map:
            // field() or key() has already called start_item(), so only the pending mark is
            // cleared.
            if (!g.value_due) throw std::logic_error("debug_fmt: value without field or key");
            g.value_due = false;
            break;
        case Kind::Some:
            if (g.items != 0) throw std::logic_error("debug_fmt: Some holds one value");
            start_item(g);
            break;
        case Kind::List:
        case Kind::Tuple:
            start_item(g);
            break;
    }
}

void Writer::after_value() {
    if (stack_.empty()) {
        wrote_top_ = true;
    } else if (style_ == Style::Pretty) {
        out_ += ',';
    }
}

// before_value() must run before the push, while the top of the stack is still the parent.
void Writer::open(Kind kind, std::string_view opener) {
    before_value();
    out_ += opener;
    stack_.push_back(Group{kind});
}

void Writer::begin_record(std::string_view name) { open(Kind::Record, name); }
void Writer::begin_map() { open(Kind::Map, "{"); }
void Writer::begin_list() { open(Kind::List, "["); }
void Writer::begin_tuple() { open(Kind::Tuple, "("); }
void Writer::begin_some() { open(Kind::Some, "Some("); }

void Writer::end() {
    if (stack_.empty()) throw std::logic_error("debug_fmt: end() without an open group");
    // A copy, because pop_back() destroys the original while its kind and count are still needed.
    Group g = stack_.back();
    if (g.value_due) throw std::logic_error("debug_fmt: field or key without value");
    if (g.kind == Kind::Some && g.items != 1) throw std::logic_error("debug_fmt: Some without value");
    stack_.pop_back();
    char closer = 0;
    switch (g.kind) {
        case Kind::Record:
        case Kind::Map: closer = '}'; break;
        case Kind::List: closer = ']'; break;
        case Kind::Tuple:
        case Kind::Some: closer = ')'; break;
    }
    if (g.items == 0) {
        if (g.kind != Kind::Record) out_ += closer;
    } else if (style_ == Style::Pretty) {
        // The group is already popped, so the closer lines up with the line that opened it.
        newline(stack_.size());
        out_ += closer;
    } else {
        if (g.kind == Kind::Record) out_ += ' ';
        out_ += closer;
    }
    // The finished group is itself a value of its parent, or the one top-level value.
    after_value();
}

void Writer::field(std::string_view name) {
    // The value_due check also rejects a second field before the first has its value.
    if (stack_.empty() || stack_.back().kind != Kind::Record || stack_.back().value_due) {
        throw std::logic_error("debug_fmt: field() outside a record");
    }
    Group& g = stack_.back();
    start_item(g);
    out_ += name;
    out_ += ": ";
    g.value_due = true;
}

void Writer::key(std::string_view k) {
    if (stack_.empty() || stack_.back().kind != Kind::Map || stack_.back().value_due) {
        throw std::logic_error("debug_fmt: key() outside a map");
    }
    Group& g = stack_.back();
    start_item(g);
    append_quoted(out_, k);
    out_ += ": ";
    g.value_due = true;
}

void Writer::quoted(std::string_view text) {
    before_value();
    append_quoted(out_, text);
    after_value();
}

void Writer::word(std::string_view bare) {
    before_value();
    out_ += bare;
    after_value();
}

void Writer::integer(std::int64_t v) { word(std::to_string(v)); }
void Writer::unsigned_integer(std::uint64_t v) { word(std::to_string(v)); }

}  // namespace lib::debug_fmt
