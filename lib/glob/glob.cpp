// The pattern is read into tokens, then compiled into a Thompson automaton
// (character steps joined by two-way splits) that `matches` runs over the path
// with the set of live states: no backtracking, so no pattern can make a match
// take more than path length × automaton size steps.
#include "lib/glob/glob.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <utility>

namespace lib::glob {

namespace {

// One character of `s` at `i`: a code point of valid UTF-8, or 0x110000 + the
// byte for a byte that does not start a valid sequence. `len` gets its length.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t& len) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    len = 1;
    if (c < 0x80) return c;
    const std::size_t left = s.size() - i;
    const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        len = 2;
        return ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    }
    if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
        const std::uint32_t cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
            len = 3;
            return cp;
        }
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        const std::uint32_t cp =
            ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            len = 4;
            return cp;
        }
    }
    return 0x110000u + c;
}

constexpr std::uint32_t kSlash = '/';

}  // namespace

// Reads the pattern into tokens, then builds the automaton from them.
class Compiler {
public:
    explicit Compiler(std::string_view pattern) : p_(pattern) {}

    Result<Glob> run() {
        Glob g;
        g.pattern_ = std::string(p_);
        glob_ = &g;
        std::size_t i = 0;
        while (i < p_.size() && p_[i] == '!') {
            g.negated_ = !g.negated_;
            ++i;
        }
        if (auto r = tokenize(i); !r) return std::move(r).failure();
        build();
        return g;
    }

private:
    struct Token {
        enum Kind : std::uint8_t { Lit, One, Star, Stars, Set, Open, Sep, Close } kind;
        std::uint32_t value = 0;  // Lit: code point; Set: set index; Open/Sep/Close: the Open token's index
    };

    static Failure error(std::string what, std::size_t at) {
        return fail(what + " at byte " + std::to_string(at));
    }

    // One character of a set member or escape at `i`, advancing `i`.
    std::uint32_t take_char(std::size_t& i) const {
        std::size_t len = 1;
        const std::uint32_t c = decode(p_, i, len);
        i += len;
        return c;
    }

    Result<void> tokenize(std::size_t i) {
        std::vector<std::size_t> open;  // indices of unclosed Open tokens
        std::vector<std::size_t> open_at;
        while (i < p_.size()) {
            const char c = p_[i];
            switch (c) {
            case '\\':
                if (i + 1 == p_.size()) return error("backslash at the end of the pattern", i);
                ++i;
                toks_.push_back({Token::Lit, take_char(i)});
                break;
            case '?':
                toks_.push_back({Token::One});
                ++i;
                break;
            case '*': {
                std::size_t n = 0;
                while (i < p_.size() && p_[i] == '*') ++i, ++n;
                toks_.push_back({n == 1 ? Token::Star : Token::Stars});
                break;
            }
            case '[': {
                auto r = set(i);
                if (!r) return std::move(r).failure();
                break;
            }
            case '{':
                open.push_back(toks_.size());
                open_at.push_back(i);
                close_of_.resize(toks_.size() + 1, 0);
                toks_.push_back({Token::Open, static_cast<std::uint32_t>(toks_.size())});
                ++i;
                break;
            case ',':
                if (open.empty()) {
                    toks_.push_back({Token::Lit, ','});
                } else {
                    toks_.push_back({Token::Sep, static_cast<std::uint32_t>(open.back())});
                }
                ++i;
                break;
            case '}':
                if (open.empty()) return error("'}' without its '{'", i);
                close_of_[open.back()] = toks_.size();
                toks_.push_back({Token::Close, static_cast<std::uint32_t>(open.back())});
                open.pop_back();
                open_at.pop_back();
                ++i;
                break;
            default:
                toks_.push_back({Token::Lit, take_char(i)});
                break;
            }
        }
        if (!open.empty()) return error("unclosed '{'", open_at.back());
        return {};
    }

    // A set starting at the "[" at `i`; leaves `i` after its "]".
    Result<void> set(std::size_t& i) {
        const std::size_t start = i;
        ++i;
        Glob::CharSet cs;
        cs.first = static_cast<std::uint32_t>(glob_->ranges_.size());
        if (i < p_.size() && (p_[i] == '!' || p_[i] == '^')) {
            cs.negated = true;
            ++i;
        }
        bool first = true;
        for (;;) {
            if (i >= p_.size()) return error("unclosed '['", start);
            if (p_[i] == ']' && !first) {
                ++i;
                break;
            }
            first = false;
            const std::size_t member_at = i;
            auto member = [&]() -> Result<std::uint32_t> {
                if (p_[i] == '\\') {
                    ++i;
                    if (i >= p_.size()) return error("unclosed '['", start);
                }
                return take_char(i);
            };
            auto lo = member();
            if (!lo) return std::move(lo).failure();
            std::uint32_t hi = *lo;
            if (i + 1 < p_.size() && p_[i] == '-' && p_[i + 1] != ']') {
                ++i;
                auto h = member();
                if (!h) return std::move(h).failure();
                hi = *h;
                if (hi < *lo) return error("reversed range in '[' set", member_at);
            }
            glob_->ranges_.push_back({*lo, hi});
        }
        cs.count = static_cast<std::uint32_t>(glob_->ranges_.size()) - cs.first;
        toks_.push_back({Token::Set, static_cast<std::uint32_t>(glob_->sets_.size())});
        glob_->sets_.push_back(cs);
        return {};
    }

    bool is_slash(std::size_t t) const { return toks_[t].kind == Token::Lit && toks_[t].value == kSlash; }

    // Whether the token at `t` starts a segment: the pattern's start or a "/"
    // before it, looking through the starts of the alternatives around it.
    bool segment_starts_at(std::size_t t) const {
        for (;;) {
            if (t == 0) return true;
            const Token& prev = toks_[t - 1];
            if (prev.kind == Token::Open || prev.kind == Token::Sep) {
                t = prev.value;  // the group's "{"
                continue;
            }
            return is_slash(t - 1);
        }
    }

    // Whether the token at `t` ends a segment: the pattern's end or a "/"
    // after it, looking through the ends of the alternatives around it.
    bool segment_ends_at(std::size_t t) const {
        for (;;) {
            if (t + 1 == toks_.size()) return true;
            const Token& next = toks_[t + 1];
            if (next.kind == Token::Sep || next.kind == Token::Close) {
                t = close_of_[next.value];  // the group's "}"
                continue;
            }
            return is_slash(t + 1);
        }
    }

    using State = Glob::State;
    struct Hole {
        std::int32_t state;
        bool second;
    };

    std::int32_t emit(State s) {
        glob_->states_.push_back(s);
        return static_cast<std::int32_t>(glob_->states_.size() - 1);
    }
    // Points every open exit of what was built so far at `target`.
    void connect(std::int32_t target) {
        for (const Hole& h : holes_) {
            (h.second ? glob_->states_[h.state].out2 : glob_->states_[h.state].out) = target;
        }
        holes_.clear();
    }
    void step(State::Kind kind, std::uint32_t value = 0) {
        const std::int32_t s = emit({kind, value});
        connect(s);
        holes_ = {{s, false}};
    }
    // A loop over single characters of `kind` (zero or more of them).
    void loop(State::Kind kind) {
        const std::int32_t split = emit({State::Split});
        connect(split);
        const std::int32_t any = emit({kind, 0, split});
        glob_->states_[split].out = any;
        holes_ = {{split, true}};
    }

    void build() {
        struct Group {
            std::int32_t last_split;
            std::vector<Hole> ends;
        };
        std::vector<Group> groups;
        // State 0 is the entry.
        const std::int32_t entry = emit({State::Split});
        holes_ = {{entry, false}};
        for (std::size_t t = 0; t < toks_.size(); ++t) {
            const Token& tok = toks_[t];
            switch (tok.kind) {
            case Token::Lit:
                step(State::Char, tok.value);
                break;
            case Token::One:
                step(State::AnyInSegment);
                break;
            case Token::Set:
                step(State::Set, tok.value);
                break;
            case Token::Star:
                loop(State::AnyInSegment);
                break;
            case Token::Stars:
                if (!segment_starts_at(t) || !segment_ends_at(t)) {
                    loop(State::AnyInSegment);
                } else if (t + 1 < toks_.size() && is_slash(t + 1)) {
                    // "**/": nothing, or any run that ends in "/".
                    const std::int32_t skip = emit({State::Split});
                    connect(skip);
                    const std::int32_t split = emit({State::Split});
                    glob_->states_[skip].out = split;
                    const std::int32_t any = emit({State::Any, 0, split});
                    const std::int32_t slash = emit({State::Char, kSlash});
                    glob_->states_[split].out = any;
                    glob_->states_[split].out2 = slash;
                    holes_ = {{skip, true}, {slash, false}};
                    ++t;  // the "/" is taken
                } else {
                    loop(State::Any);
                }
                break;
            case Token::Open: {
                const std::int32_t split = emit({State::Split});
                connect(split);
                groups.push_back({split, {}});
                holes_ = {{split, false}};
                break;
            }
            case Token::Sep: {
                Group& g = groups.back();
                g.ends.insert(g.ends.end(), holes_.begin(), holes_.end());
                const std::int32_t split = emit({State::Split});
                glob_->states_[g.last_split].out2 = split;
                g.last_split = split;
                holes_ = {{split, false}};
                break;
            }
            case Token::Close: {
                Group& g = groups.back();
                g.ends.insert(g.ends.end(), holes_.begin(), holes_.end());
                // One exit for the whole group, so that the exits of nested
                // groups are not carried outwards level by level.
                holes_ = std::move(g.ends);
                groups.pop_back();
                const std::int32_t join = emit({State::Split});
                connect(join);
                holes_ = {{join, false}};
                break;
            }
            }
        }
        connect(emit({State::Match}));
    }

    std::string_view p_;
    Glob* glob_ = nullptr;
    std::vector<Token> toks_;
    std::vector<std::size_t> close_of_;  // by Open token index: its Close token
    std::vector<Hole> holes_;            // exits of the part built so far
};

Result<Glob> Glob::compile(std::string_view pattern) { return Compiler(pattern).run(); }

bool Glob::step_accepts(const State& s, std::uint32_t c) const noexcept {
    switch (s.kind) {
    case State::Char:
        return c == s.value;
    case State::AnyInSegment:
        return c != kSlash;
    case State::Any:
        return true;
    case State::Set: {
        if (c == kSlash) return false;
        const CharSet& cs = sets_[s.value];
        bool in = false;
        for (std::uint32_t k = cs.first; k < cs.first + cs.count; ++k) {
            if (c >= ranges_[k].lo && c <= ranges_[k].hi) {
                in = true;
                break;
            }
        }
        return in != cs.negated;
    }
    default:
        return false;
    }
}

namespace {

// Two lists of live states, a stack for following splits and a visit mark per state.
struct FixedScratch {
    std::array<std::int32_t, Glob::kStackStates> a, b, stack;
    std::array<std::uint32_t, Glob::kStackStates> mark;
    std::int32_t* list_a() { return a.data(); }
    std::int32_t* list_b() { return b.data(); }
    std::int32_t* stk() { return stack.data(); }
    std::uint32_t* marks() { return mark.data(); }
};

struct HeapScratch {
    explicit HeapScratch(std::size_t n)
        : a(new std::int32_t[n]), b(new std::int32_t[n]), stack(new std::int32_t[n]), mark(new std::uint32_t[n]) {}
    std::unique_ptr<std::int32_t[]> a, b, stack;
    std::unique_ptr<std::uint32_t[]> mark;
    std::int32_t* list_a() { return a.get(); }
    std::int32_t* list_b() { return b.get(); }
    std::int32_t* stk() { return stack.get(); }
    std::uint32_t* marks() { return mark.get(); }
};

}  // namespace

template <class Scratch>
bool Glob::run(std::string_view path, Scratch& scratch) const noexcept {
    const std::size_t n = states_.size();
    std::uint32_t* mark = scratch.marks();
    std::memset(mark, 0, n * sizeof(std::uint32_t));
    std::uint32_t gen = 1;
    std::int32_t* cur = scratch.list_a();
    std::int32_t* next = scratch.list_b();
    std::int32_t* stack = scratch.stk();
    std::size_t cur_n = 0, next_n = 0;

    // Adds `s` and every state reached from it through splits to `list`.
    auto add = [&](std::int32_t s, std::int32_t* list, std::size_t& list_n) {
        if (s < 0 || mark[s] == gen) return;
        std::size_t top = 0;
        mark[s] = gen;
        stack[top++] = s;
        while (top > 0) {
            const std::int32_t x = stack[--top];
            const State& st = states_[static_cast<std::size_t>(x)];
            if (st.kind == State::Split) {
                for (std::int32_t o : {st.out2, st.out}) {
                    if (o >= 0 && mark[o] != gen) {
                        mark[o] = gen;
                        stack[top++] = o;
                    }
                }
            } else {
                list[list_n++] = x;
            }
        }
    };

    add(0, cur, cur_n);
    for (std::size_t i = 0; i < path.size() && cur_n > 0;) {
        std::size_t len = 1;
        const std::uint32_t c = decode(path, i, len);
        i += len;
        ++gen;
        next_n = 0;
        for (std::size_t k = 0; k < cur_n; ++k) {
            const State& st = states_[static_cast<std::size_t>(cur[k])];
            if (step_accepts(st, c)) add(st.out, next, next_n);
        }
        std::swap(cur, next);
        cur_n = next_n;
    }
    bool matched = false;
    for (std::size_t k = 0; k < cur_n; ++k) {
        if (states_[static_cast<std::size_t>(cur[k])].kind == State::Match) {
            matched = true;
            break;
        }
    }
    return matched;
}

bool Glob::matches(std::string_view path) const noexcept {
    bool m;
    if (states_.size() <= kStackStates) {
        FixedScratch scratch;
        m = run(path, scratch);
    } else {
        HeapScratch scratch(states_.size());
        m = run(path, scratch);
    }
    return m != negated_;
}

}  // namespace lib::glob
