#pragma once
// The debug form of values: records, maps, lists, tuples, optional values,
// bare words and quoted text. The pretty (multi-line) form indents by four
// spaces per level:
//
//   Env {
//       http_port: "7220",
//       use_https: false,
//       tags: [
//           "a",
//       ],
//       empty: {},
//   }
//
// A group opens at the end of the line where its value starts; each item sits
// on its own line one level deeper followed by ","; the group closes on its own
// line at the opening line's indentation. Empty maps, lists and tuples print as
// "{}", "[]" and "()"; a record without members prints as its bare name.
// The compact form puts everything on one line: `Env { a: "x", b: [1, 2] }`.
//
// Builder use:
//
//   Writer w;
//   w.begin_record("Env");
//   w.field("http_port"); w.quoted(v);
//   w.field("use_https"); w.boolean(b);
//   w.end();
//   std::string text = w.take();
//
// Inside a record each item starts with field(); inside a map with key();
// inside a list, tuple or Some each value is one item. The writer checks the nesting and throws std::logic_error
// on misuse (a value where a field name is due, end() without a group, ...).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lib::debug_fmt {

// Appends `text` as a quoted text: between double quotes, with \" \\ \t \r \n
// \0, and \u{X} (lowercase hex, no leading zeros) for other control
// characters, non-printable characters and combining marks. Bytes that are not
// valid UTF-8 are written as \u{fffd}.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// Whether a code point is written escaped as \u{X} (never true for ", \ or the
// four characters with a short escape, which are escaped anyway).
bool needs_unicode_escape(char32_t cp);

enum class Style { Pretty, Compact };

class Writer {
public:
    explicit Writer(Style style = Style::Pretty) : style_(style) {}

    // Groups.
    void begin_record(std::string_view name);
    void begin_map();
    void begin_list();
    void begin_tuple();
    void begin_some();
    void end();

    // Item starters.
    void field(std::string_view name);  // record member: `name: `
    void key(std::string_view key);     // map entry with a text key: `"key": `

    // Values.
    void quoted(std::string_view text);
    void word(std::string_view bare);  // written as given (numbers, enum names, ...)
    void boolean(bool b) { word(b ? "true" : "false"); }
    void none() { word("None"); }
    void integer(std::int64_t v);
    void unsigned_integer(std::uint64_t v);

    // The text written so far; complete once every group is closed.
    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }
    bool complete() const { return stack_.empty() && wrote_top_; }

private:
    enum class Kind { Record, Map, List, Tuple, Some };
    struct Group {
        Kind kind;
        std::size_t items = 0;
        bool value_due = false;  // record/map: a field or key was written, its value is due
    };

    void before_value();
    void after_value();
    void open(Kind kind, std::string_view opener);
    void start_item(Group& g);
    void newline(std::size_t depth);

    Style style_;
    std::string out_;
    std::vector<Group> stack_;
    bool wrote_top_ = false;
};

}  // namespace lib::debug_fmt
