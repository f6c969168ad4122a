#pragma once
// Glob patterns for access-rule paths, compiled once and matched against a
// whole path ("/stock/items") many times.
//
//   auto g = lib::glob::Glob::compile("/api/{users,groups}/**");
//   g->matches("/api/users/7/roles")   -> true
//
// Syntax (characters are UTF-8 code points; a byte that is not part of valid
// UTF-8 counts as one character of its own, in patterns and paths alike):
//
//   ?        one character other than "/"
//   *        any run of characters other than "/", the empty run included
//   **       as a whole segment (see below): any run of characters, "/" included
//   [abc]    one character of the set; "a-z" is a range (by code point);
//   [!a-z]   "!" or "^" right after "[" matches one character outside the set
//   {a,b}    any one of the alternatives; alternatives may hold every form of
//            this table, other alternatives included; an alternative may be empty
//   \c       the character c itself (inside sets too)
//   !pat     a leading "!" negates the whole pattern; each further leading "!"
//            negates again ("\!" at the start is a literal "!")
//   other    itself, compared exactly (case-sensitive)
//
// Points the syntax above leaves open, decided as the common glob matchers
// (gitignore, globstar shells, minimatch, globset) do:
//
// - "**" is the cross-segment form only as a whole segment: at the start of
//   the pattern or right after "/", and at its end or right before "/". The
//   edges of an alternative count as the edges of the group around it, so
//   "/{**,x}/y" and "/a/{b,**}" qualify. Anywhere else ("/a**", "/**.js")
//   "**" means "*". Three or more "*" in a row are read as "**".
// - "**" followed by "/" also matches no segment at all: "/a/**/b" matches
//   "/a/b" and "/a/x/y/b"; "**/x" matches "x" and "/p/x".
// - A trailing "/**" matches the "/" and anything after it: "/a/**" matches
//   "/a/" and "/a/b/c", not "/a".
// - A set never matches "/", negated or not ("[!a]" is one character of a
//   segment, like "?"). "]" right after "[" (or "[!" / "[^") is a member; "-"
//   first or last is a member.
// - "," outside braces is an ordinary character.
// - These do not compile (the error says which and at what byte offset): an
//   unclosed "[" or "{", a "}" without its "{", a backslash ending the pattern,
//   a range whose ends are reversed ("[z-a]").
//
// Matching runs the compiled automaton over the path once: time proportional
// to the path's length times the pattern's size, whatever the pattern, and no
// allocation for patterns of up to kStackStates states (about that many
// characters).
#include "lib/error/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lib::glob {

class Glob {
public:
    // Patterns compiling to more states than this allocate scratch memory per match.
    static constexpr std::size_t kStackStates = 512;

    static Result<Glob> compile(std::string_view pattern);

    // True when the whole of `path` matches (after the leading "!"s are applied).
    bool matches(std::string_view path) const noexcept;

    const std::string& pattern() const noexcept { return pattern_; }

    struct State {
        enum Kind : std::uint8_t { Char, AnyInSegment, Any, Set, Split, Match };
        Kind kind = Split;
        std::uint32_t value = 0;  // Char: the code point; Set: index into sets_
        std::int32_t out = -1;
        std::int32_t out2 = -1;  // Split only
    };
    struct CharSet {
        std::uint32_t first = 0;  // into ranges_
        std::uint32_t count = 0;
        bool negated = false;
    };
    struct Range {
        std::uint32_t lo, hi;
    };

private:
    Glob() = default;
    template <class Scratch>
    bool run(std::string_view path, Scratch& scratch) const noexcept;
    bool step_accepts(const State& s, std::uint32_t c) const noexcept;

    std::string pattern_;
    std::vector<State> states_;
    std::vector<CharSet> sets_;
    std::vector<Range> ranges_;
    bool negated_ = false;
    friend class Compiler;
};

}  // namespace lib::glob
