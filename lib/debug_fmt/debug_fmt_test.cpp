/*
 * Checks the debug text writer from both ends: the escaping of single quoted texts, and the layout
 * of nested groups. One builder routine drives both the pretty and the compact test, so the two
 * expected texts describe the same sequence of calls and differ only in style. The remaining tests
 * cover empty groups, values written without a surrounding group, and calls made in the wrong
 * order, which must throw std::logic_error. A Writer carries its nesting state from call to call,
 * so the cases start from a fresh one.
 */
#include "lib/debug_fmt/debug_fmt.hpp"

#include <gtest/gtest.h>

#include <stdexcept>


using lib::debug_fmt::Style;
using lib::debug_fmt::Writer;

TEST(DebugFmtQuoted, EscapeTable) {
    struct Case {
        // Held as std::string rather than const char* because one input contains a NUL byte; that
        // row passes the length 7 explicitly, since the plain constructor would stop after "nul".
        std::string in, out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text /:@?&=", R"("plain text /:@?&=")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"t\tr\rn\n", R"("t\tr\rn\n")"},
        {std::string("nul\0end", 7), R"("nul\0end")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},                          // C1 control
        {"no\xc2\xa0" "break", R"("no\u{a0}break")"},         // no-break space
        {"\xe2\x80\x8b\xe2\x80\x8d", R"("\u{200b}\u{200d}")"},  // zero-width space and joiner (format)
        {"\xef\xbb\xbf", R"("\u{feff}")"},                    // byte order mark (format)
        {"\xee\x80\x80", R"("\u{e000}")"},                    // private use
        {"\xf3\xb0\x80\x80", R"("\u{f0000}")"},               // supplementary private use
        {"\xcd\xb8", R"("\u{378}")"},                         // unassigned
        {"e\xcc\x81", R"("e\u{301}")"},                       // combining acute accent
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},  // line and paragraph separators
        {"\xe3\x80\x80", R"("\u{3000}")"},                    // ideographic space
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
        {"'single'", R"("'single'")"},
        {"\xff" "a\xc3", R"("\u{fffd}a\u{fffd}")"},            // not UTF-8
        {"\xed\xa0\x80", R"("\u{fffd}\u{fffd}\u{fffd}")"},    // encoded surrogate
        {"\xc0\xaf", R"("\u{fffd}\u{fffd}")"},                // overlong
    };
    // The expected text is streamed so that a failure names its row.
    for (const auto& c : cases) EXPECT_EQ(lib::debug_fmt::quoted(c.in), c.out) << c.out;
}

namespace {
// The shape of a settings record with nested groups of every kind.
void write_sample(Writer& w) {
    // The order of calls is the order of the output, and each end() closes the innermost open
    // group. An added or removed end() would shift the closing of the groups around it, and both
    // expected texts below depend on this exact sequence.
    w.begin_record("Config");
    w.field("tables");
    w.begin_map();
    w.key("posts");
    w.quoted("public");
    w.end();
    w.field("proxies");
    w.begin_map();
    // The quote inside the key shows that map keys are escaped like quoted values; it comes out as
    // "up\"stream".
    w.key("up\"stream");
    w.begin_record("Proxy");
    w.field("url");
    w.quoted("http://127.0.0.1:9");
    w.field("auth_path");
    w.none();
    w.field("password");
    w.begin_some();
    // A bare word, so the stars appear without quotes inside Some( ).
    w.word("********");
    w.end();
    w.field("access_controls");
    w.begin_list();
    w.begin_tuple();
    w.quoted("/*");
    w.quoted("GET,POST");
    w.quoted("noauth");
    // Closes the tuple; the next end() closes the list around it.
    w.end();
    w.end();
    w.field("sse");
    // An empty list in the middle of a record must stay on its field's line as "[]" even in the
    // pretty form.
    w.begin_list();
    w.end();
    // Closes the Proxy record, and the next end() closes the proxies map, which brings the writer
    // back to the fields of Config.
    w.end();
    w.end();
    w.field("values");
    w.begin_list();
    w.quoted("A");
    w.quoted("B");
    w.end();
    w.field("flag");
    w.boolean(true);
    w.field("n");
    w.integer(-3);
    w.end();
}
}  // namespace

TEST(DebugFmtWriter, PrettyNestedGroups) {
    Writer w;
    write_sample(w);
    // Holds only if write_sample closed as many groups as it opened.
    EXPECT_TRUE(w.complete());
    EXPECT_EQ(w.str(),
              "Config {\n"
              "    tables: {\n"
              "        \"posts\": \"public\",\n"
              "    },\n"
              "    proxies: {\n"
              "        \"up\\\"stream\": Proxy {\n"
              "            url: \"http://127.0.0.1:9\",\n"
              "            auth_path: None,\n"
              "            password: Some(\n"
              "                ********,\n"
              "            ),\n"
              "            access_controls: [\n"
              "                (\n"
              "                    \"/*\",\n"
              "                    \"GET,POST\",\n"
              "                    \"noauth\",\n"
              "                ),\n"
              "            ],\n"
              "            sse: [],\n"
              "        },\n"
              "    },\n"
              "    values: [\n"
              "        \"A\",\n"
              "        \"B\",\n"
              "    ],\n"
              "    flag: true,\n"
              "    n: -3,\n"
              "}");
}

TEST(DebugFmtWriter, CompactNestedGroups) {
    Writer w(Style::Compact);
    write_sample(w);
    // Records have a space inside their braces and maps have none, which explains "[] }}": the
    // empty list, then " }" for Proxy, then "}" for the map. No comma follows a last item here,
    // unlike in the pretty form.
    EXPECT_EQ(w.str(),
              "Config { tables: {\"posts\": \"public\"}, proxies: {\"up\\\"stream\": Proxy { url: "
              "\"http://127.0.0.1:9\", auth_path: None, password: Some(********), access_controls: "
              "[(\"/*\", \"GET,POST\", \"noauth\")], sse: [] }}, values: [\"A\", \"B\"], flag: true, n: -3 }");
}

TEST(DebugFmtWriter, EmptyGroupsAndTopLevelValues) {
    struct Case {
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*build)(Writer&);
        const char* pretty;
    };
    const Case cases[] = {
        {[](Writer& w) { w.begin_map(); w.end(); }, "{}"},
        {[](Writer& w) { w.begin_list(); w.end(); }, "[]"},
        {[](Writer& w) { w.begin_tuple(); w.end(); }, "()"},
        {[](Writer& w) { w.begin_record("Unit"); w.end(); }, "Unit"},
        {[](Writer& w) { w.quoted("x\n"); }, "\"x\\n\""},
        {[](Writer& w) { w.none(); }, "None"},
        {[](Writer& w) { w.begin_some(); w.quoted("v"); w.end(); }, "Some(\n    \"v\",\n)"},
        {[](Writer& w) { w.begin_list(); w.begin_map(); w.end(); w.begin_list(); w.end(); w.end(); },
         "[\n    {},\n    [],\n]"},
    };
    for (const auto& c : cases) {
        // A new writer per case, since a second top-level value in the same one would throw.
        Writer w;
        c.build(w);
        EXPECT_EQ(w.str(), c.pretty);
        EXPECT_TRUE(w.complete());
    }
}

TEST(DebugFmtWriter, MisuseThrows) {
    {
        Writer w;
        w.begin_record("R");
        // A record expects field() before a value.
        EXPECT_THROW(w.quoted("no field"), std::logic_error);
    }
    {
        Writer w;
        w.begin_map();
        EXPECT_THROW(w.field("f"), std::logic_error);
        // This must succeed after the refused field(), so a rejected call leaves the map usable.
        w.key("k");
        EXPECT_THROW(w.end(), std::logic_error);  // value due
    }
    {
        Writer w;
        EXPECT_THROW(w.end(), std::logic_error);
        // The refused end() does not count as output, so the first top-level value is still
        // accepted.
        w.none();
        EXPECT_THROW(w.none(), std::logic_error);  // second top-level value
    }
    {
        Writer w;
        w.begin_some();
        // Some takes exactly one value: closing it with none throws here, and adding a second
        // throws below.
        EXPECT_THROW(w.end(), std::logic_error);
        w.word("1");
        EXPECT_THROW(w.word("2"), std::logic_error);
    }
    {
        Writer w;
        w.begin_list();
        EXPECT_FALSE(w.complete());
    }
}
