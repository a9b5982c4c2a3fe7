#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/response_error.h"

namespace zenlow {

// The two dialects of the one wildcard engine.
//   Glob: "*", "?" and classes never match "/"; "**" as a whole segment spans
//     directories; "{a,b}" alternates (empty alternatives dropped); a backslash
//     is an ordinary character.
//   Gitignore: the same wildcards, but a backslash escapes the next character,
//     braces are literal, classes may hold POSIX class names ("[[:digit:]]"),
//     and a reversed range simply never matches, as an unknown or empty class
//     name makes the whole pattern never match. Rule syntax (negation,
//     anchoring, trailing "/") is handled by IgnoreRules; this engine sees
//     only the pattern body.
enum class PatternSyntax { Glob, Gitignore };

// A compiled wildcard pattern, matched against a whole text. Matching runs in
// O(text x pattern) time and constant stack: a set of NFA states is stepped
// one character (Unicode scalar) at a time, so no pattern can make it
// backtrack. The common shapes skip the automaton entirely.
class Pattern {
public:
    // Which fast path, if any, a compiled pattern takes.
    enum class Shape : std::uint8_t {
        Literal,         // text == literal_
        Suffix,          // "*.ext": no "/" in text, text ends with literal_
        AnySuffix,       // "**/*.ext": text ends with literal_
        AnyDirLiteral,   // "**/name": text == literal_ or ends with "/" + literal_
        PrefixDir,       // "dir/**": text starts with literal_ + "/"
        Prefix,          // ".*": no "/" in text, text starts with literal_
        Everything,      // "**"
        Nothing,         // e.g. "{}" or a dangling escape: never matches
        General,
    };

    // The error text never names the pattern, so that a pattern can't bring a
    // word into a message that changes its error code.
    static MessageResult<Pattern> compile(std::string_view pattern, PatternSyntax syntax);

    bool matches(std::string_view text) const;

    Shape shape() const noexcept { return shape_; }
    // The literal of the fast paths (unused for General).
    const std::string& literal() const noexcept { return literal_; }
    // The byte every matching text starts with, or -1 when it varies.
    int first_byte() const noexcept { return first_byte_; }

    Pattern() = default;

    // One instruction of the automaton; public only for the compiler in the
    // implementation file.
    enum class Op : std::uint8_t { Char, AnyButSlash, Class, Star, StarAll, Split, Jump, Match };
    struct Inst {
        Op op;
        std::uint32_t a = 0;  // Char: scalar; Class: class index; Split/Jump: target
        std::uint32_t b = 0;  // Split: second target
    };
    struct CharClass {
        bool negated = false;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // inclusive
        bool contains(std::uint32_t c) const;
    };

private:
    // Calls `move_to(target)` when instruction `pc` takes scalar `c`.
    template <class MoveTo>
    void step(std::uint32_t pc, std::uint32_t c, MoveTo move_to) const;
    // Calls `reach(pc)` for each state that consumes or matches, reachable
    // from `start` without consuming; `first_visit(pc)` marks pc seen and
    // tells whether it was new.
    template <class FirstVisit, class Reach>
    void follow_empty_moves(std::uint32_t start, std::vector<std::uint32_t>& stack, FirstVisit first_visit,
                            Reach reach) const;
    bool run_automaton(std::string_view text) const;
    bool run_small_automaton(std::string_view text) const;
    void compute_closures();

    Shape shape_ = Shape::Nothing;
    std::string literal_;
    int first_byte_ = -1;
    // The longest run of literal characters every match contains; texts
    // without it are refused before the automaton runs.
    std::string required_;
    std::vector<Inst> program_;
    std::vector<CharClass> classes_;
    // For programs of at most 64 instructions: per instruction, the states
    // reached from it without consuming, as a bit set, so a step is a few
    // ORs and no allocation.
    std::vector<std::uint64_t> closures_;
};

}  // namespace zenlow
