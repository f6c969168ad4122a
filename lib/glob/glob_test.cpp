/*
 * Tests the glob compiler and matcher mainly through tables of pattern, path and expected answer,
 * which one helper compiles and checks row by row. Separate tests compare exact error messages,
 * and others build large patterns in loops to exercise matching cost, heap scratch and deep
 * nesting. Patterns are C++ literals, so a backslash meant for the glob is written twice.
 */
#include "lib/glob/glob.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lib::glob::Glob;

struct Case {
    std::string pattern;
    std::string path;
    bool matches;
};

// A pattern that fails to compile ends this helper at once, leaving later rows unchecked, while a
// wrong match is reported and the loop goes on.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        auto g = Glob::compile(c.pattern);
        // The streamed message is evaluated just on failure, which matters because error() throws
        // when the Result holds a Glob.
        ASSERT_TRUE(g) << c.pattern << ": " << g.error().message();
        EXPECT_EQ(g->matches(c.path), c.matches) << "pattern " << c.pattern << " path " << c.path;
    }
}

TEST(Glob, SingleCharacterAndSegmentWildcards) {
    check({
        {"/stock/items", "/stock/items", true},
        {"/stock/items", "/stock/items/", false},
        {"/stock/items", "/Stock/items", false},
        {"", "", true},
        {"", "/", false},
        {"/a?c", "/abc", true},
        {"/a?c", "/ac", false},
        {"/a?c", "/a/c", false},
        {"/a?c", "/a\xC3\xA9" "c", true},  // one code point, two bytes
        {"/*", "/", true},
        {"/*", "/anything.here", true},
        {"/*", "/a/b", false},
        {"/*/items", "/stock/items", true},
        {"/*/items", "//items", true},
        {"/*/items", "/a/b/items", false},
        {"/a*b*c", "/abbbc", true},
        {"/a*b*c", "/ac", false},
        {"/*.js", "/app.min.js", true},
    });
}

TEST(Glob, DoubleStarCrossesSegmentsOnlyAsAWholeSegment) {
    check({
        {"**", "", true},
        {"**", "/a/b/c", true},
        {"/**", "/", true},
        {"/**", "/a/b", true},
        {"/admin/**", "/admin/", true},
        {"/admin/**", "/admin/users/7", true},
        {"/admin/**", "/admin", false},
        {"/admin/**", "/administrator/x", false},
        {"/a/**/b", "/a/b", true},
        {"/a/**/b", "/a/x/b", true},
        {"/a/**/b", "/a/x/y/b", true},
        {"/a/**/b", "/a/xb", false},
        {"**/x", "x", true},
        {"**/x", "/x", true},
        {"**/x", "/p/q/x", true},
        {"**/x", "/p/qx", false},
        {"/**/*.css", "/style.css", true},
        {"/**/*.css", "/a/b/style.css", true},
        // Inside a segment "**" is "*".
        {"/a**", "/abc", true},
        {"/a**", "/a/b", false},
        {"/**.js", "/x.js", true},
        {"/**.js", "/a/x.js", false},
        {"/a/**b", "/a/xb", true},
        {"/a/**b", "/a/x/b", false},
        {"/***/x", "/a/b/x", true},  // three stars are two
        // The edges of an alternative are the edges of its group.
        {"/{**,x}", "/a/b", true},
        {"/a/{b,**}", "/a/c/d", true},
        {"/{x,a**}", "/ab/c", false},
    });
}

TEST(Glob, CharacterSets) {
    // The first member is read before "]" may close the set, so "[]]" contains "]". A "-" forms a
    // range unless "]" follows it, so "[a-]" has two members. "/" is refused before negation
    // applies, which is why "[!x]" rejects it.
    check({
        {"/[abc]", "/b", true},
        {"/[abc]", "/d", false},
        {"/[a-c]x", "/bx", true},
        {"/[a-c]x", "/dx", false},
        {"/[!a-c]", "/d", true},
        {"/[!a-c]", "/a", false},
        {"/[^a-c]", "/d", true},
        {"/[^a-c]", "/b", false},
        {"/[0-9a-f][0-9a-f]", "/7e", true},
        {"/[]]", "/]", true},
        {"/[!]]", "/a", true},
        {"/[!]]", "/]", false},
        {"/[a-]", "/-", true},
        {"/[-a]", "/-", true},
        {"/[\\]x]", "/]", true},
        {"/[\\-]", "/-", true},
        {"/[*?{]", "/*", true},
        {"/[*?{]", "/x", false},
        {"/[\xC3\xA0-\xC3\xBF]", "/\xC3\xA9", true},  // a range of code points
        {"/[\xC3\xA0-\xC3\xBF]", "/e", false},
        // A set never matches "/".
        {"/a[/]b", "/a/b", false},
        {"/a[!x]b", "/a/b", false},
    });
}

TEST(Glob, Alternatives) {
    // "{}" is a group with one empty alternative, so "/x{}" behaves as "/x". In the nested rows
    // "/bd" fails because "d" must be followed by "e" or "f".
    check({
        {"/{users,groups}", "/users", true},
        {"/{users,groups}", "/groups", true},
        {"/{users,groups}", "/user", false},
        {"/{users,groups}", "/usersgroups", false},
        {"/api/{users/*,groups}/x", "/api/users/7/x", true},
        {"/api/{users/*,groups}/x", "/api/groups/x", true},
        {"/{a,b{c,d{e,f}}}", "/bdf", true},
        {"/{a,b{c,d{e,f}}}", "/bc", true},
        {"/{a,b{c,d{e,f}}}", "/bd", false},
        {"/x{,.json}", "/x", true},
        {"/x{,.json}", "/x.json", true},
        {"/x{}", "/x", true},
        {"/{[0-9],?[a-z]}", "/5", true},
        {"/{[0-9],?[a-z]}", "/5a", true},
        {"/a,b", "/a,b", true},  // a comma outside braces is itself
    });
}

TEST(Glob, EscapesAndNegation) {
    // Each leading "!" flips one flag, so an even number cancels out. A lone "!" leaves an empty
    // pattern, which matches just the empty path, and the negation turns that around.
    check({
        {"/a\\*", "/a*", true},
        {"/a\\*", "/ab", false},
        {"/\\?", "/?", true},
        {"/\\[x]", "/[x]", true},
        {"/\\{a,b\\}", "/{a,b}", true},
        {"/a\\\\b", "/a\\b", true},
        {"!/admin/**", "/admin/x", false},
        {"!/admin/**", "/public", true},
        {"!!/admin/**", "/admin/x", true},
        {"!!!/admin/**", "/admin/x", false},
        {"\\!/x", "!/x", true},
        {"\\!/x", "/x", false},
        {"/a!", "/a!", true},  // only leading "!"s negate
        {"!", "", false},
        {"!", "/", true},
    });
}

TEST(Glob, InvalidUtf8BytesAreCharactersOfTheirOwn) {
    // Byte 0xFF decodes to 0x110000 + 0xFF, above every code point, so it equals itself but no
    // real character.
    check({
        {"/?", "/\xFF", true},
        {"/??", "/\xC3", false},  // a lone lead byte is one character
        {"/\xFF", "/\xFF", true},
        {"/\xFF", "/\xFE", false},
        {"/[\xFF]", "/\xFF", true},
    });
}

TEST(Glob, PatternsThatDoNotCompile) {
    struct Bad {
        std::string pattern;
        std::string error;
    };
    // Offsets name where the faulty construct begins, not where reading stopped. In "/{a,{b}" the
    // inner group closes, leaving the "{" at byte 1; in "/[z-a]" byte 2 is the "z".
    const std::vector<Bad> bad = {
        {"/a[bc", "unclosed '[' at byte 2"},
        {"/a[", "unclosed '[' at byte 2"},
        {"/[]", "unclosed '[' at byte 1"},
        {"/[\\", "unclosed '[' at byte 1"},
        {"/{a,b", "unclosed '{' at byte 1"},
        {"/{a,{b}", "unclosed '{' at byte 1"},
        {"/a}", "'}' without its '{' at byte 2"},
        {"/a\\", "backslash at the end of the pattern at byte 2"},
        {"/[z-a]", "reversed range in '[' set at byte 2"},
    };
    for (const Bad& b : bad) {
        auto g = Glob::compile(b.pattern);
        // This must stay fatal, since error() below throws for a pattern that compiled.
        ASSERT_FALSE(g) << b.pattern;
        EXPECT_EQ(g.error().message(), b.error) << b.pattern;
    }
}

// Patterns that make backtracking matchers take exponential time finish in
// one pass here. (An exponential matcher would not finish these in a year.)
TEST(Glob, HostilePatternsStayPolynomial) {
    // The failing path is the costly one for backtracking, which would try every way of sharing
    // 5000 letters among the stars. Here each state is listed at most once per character.
    const std::string as(5000, 'a');
    std::string stars = "/";
    for (int i = 0; i < 40; ++i) stars += "*a";
    stars += "*b";
    check({{stars, "/" + as, false}, {stars, "/" + as + "b", true}});

    std::string globstars;
    // Every "**" also takes the "/" after it and may match nothing, so the 40 wildcards can divide
    // the path's segments in a huge number of ways.
    for (int i = 0; i < 40; ++i) globstars += "/**";
    globstars += "/b";
    std::string deep;
    for (int i = 0; i < 2000; ++i) deep += "/a";
    check({{globstars, deep, false}, {globstars, deep + "/b", true}});

    std::string alts = "/";
    // The repeated "a", the "aa" and the star overlap, so the same letters can be consumed through
    // many combinations of alternatives.
    for (int i = 0; i < 40; ++i) alts += "{a,a,aa,*}";
    alts += "b";
    check({{alts, "/" + as, false}});

    // A pattern too large for the scratch on the stack still matches.
    std::string big = "/";
    // Each group compiles to five states: two branch splits, two character steps and a join. With
    // the entry, "/" and the match state that is 300 × 5 + 3 = 1503, above kStackStates (512).
    for (int i = 0; i < 300; ++i) big += "{x,?}";
    auto g = Glob::compile(big);
    ASSERT_TRUE(g);
    // Both alternatives take exactly one character, so 300 letters fit and one more must fail.
    EXPECT_TRUE(g->matches("/" + std::string(300, 'q')));
    EXPECT_FALSE(g->matches("/" + std::string(301, 'q')));
}

TEST(Glob, DeeplyNestedAlternativesCompileWithoutRecursion) {
    std::string p = "/";
    // Open groups are kept in vectors and splits are followed with an explicit stack, so depth
    // uses heap memory rather than call frames.
    for (int i = 0; i < 100000; ++i) p += "{a,";
    p += "b";
    for (int i = 0; i < 100000; ++i) p += "}";
    auto g = Glob::compile(p);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->matches("/a"));
    EXPECT_TRUE(g->matches("/b"));
    // "a" is a complete alternative at its level, and what follows its group is just more closing
    // braces, so nothing can consume the "b".
    EXPECT_FALSE(g->matches("/ab"));
}

}  // namespace
