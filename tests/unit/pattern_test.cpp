/*
 * Checks Pattern::compile and Pattern::matches for the Glob and Gitignore syntaxes against tables
 * of pattern, text and expected result. Most tables go through expect_cases, which compiles each
 * pattern and compares matches() with the expected outcome over the whole text. Other tests check
 * that malformed patterns are refused with a positioned message, and that common forms report a
 * shape and literal that agree with the automaton. The last test checks that patterns built to
 * defeat backtracking still finish on long texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "workspace/pattern.h"

namespace zenlow {
namespace {

// One table row: a pattern, a text, and whether the compiled pattern should match the entire text.
struct MatchCase {
    const char* pattern;
    const char* text;
    bool expected;
};

// An ASSERT inside a helper returns only from this function, so a pattern that fails to compile
// skips the remaining rows of this call and marks the test failed.
void expect_cases(PatternSyntax syntax, std::initializer_list<MatchCase> cases) {
    for (const MatchCase& c : cases) {
        auto compiled = Pattern::compile(c.pattern, syntax);
        ASSERT_TRUE(compiled.has_value()) << c.pattern << ": " << compiled.error();
        EXPECT_EQ(compiled->matches(c.text), c.expected) << "pattern " << c.pattern << " text " << c.text;
    }
}

TEST(GlobPattern, WildcardsNeverCrossSeparators) {
    expect_cases(PatternSyntax::Glob, {
        {"*.txt", "a.txt", true},
        {"*.txt", "sub/b.txt", false},
        {"*.txt", ".txt", true},
        {"*", ".hidden", true},
        {"*", "a/b", false},
        {"?", "a", true},
        {"?", "/", false},
        {"?", "é", true},  // one scalar, two bytes
        {"??", "é", false},
        {"a?c", "a/c", false},
        {"a*c", "abbbc", true},
        {"a*c", "ab/bc", false},
        {"a*b*c*d", "axxbyyczzd", true},
        {"a*b*c*d", "axxbyyczz", false},
        {"[/]", "/", false},
        {"a[.-0]b", "a/b", false},  // a range spanning "/" still excludes it
        {"a[.-0]b", "a.b", true},
        {"a[.-0]b", "a0b", true},
        {"[!a]", "b", true},
        {"[!a]", "a", false},
        {"[^a]", "/", false},
        {"[]]", "]", true},
        {"[!]]", "x", true},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[a-]", "-", true},
    });
}

TEST(GlobPattern, DoubleStarSegments) {
    expect_cases(PatternSyntax::Glob, {
        {"**", "a", true},
        {"**", "a/b/c", true},
        {"**/x", "x", true},
        {"**/x", "a/b/x", true},
        {"**/x", "a/bx", false},
        {"**/*.txt", "a.txt", true},
        {"**/*.txt", "sub/deep/b.txt", true},
        {"**/*.txt", "sub/b.txt/c", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "ab", false},
        {"a/**", "a/x", true},
        {"a/**", "a/x/y", true},
        {"a/**", "a", false},
        {"a/**", "ab/x", false},
        {"a**b", "axxb", true},  // not a whole segment: a plain star
        {"a**b", "ax/xb", false},
        {"**/a/**/*.c", "a/b.c", true},
        {"**/a/**/*.c", "x/a/y/z/b.c", true},
        {"x/**/y/**/z", "x/y/z", true},
    });
}

// Glob braces give comma-separated alternatives that may contain '/'. An empty alternative matches
// nothing, so 'foo{,.txt}' refuses 'foo', and '{}' and '{,}x' match nothing at all. Stray '}' and
// ',' are literal.
TEST(GlobPattern, BracesAndBackslash) {
    expect_cases(PatternSyntax::Glob, {
        {"foo{,.txt}", "foo.txt", true},
        {"foo{,.txt}", "foo", false},
        {"*.{c,h}", "a.h", true},
        {"*.{c,h}", "a.cpp", false},
        {"{a,b/c}/d", "b/c/d", true},
        {"{}", "", false},
        {"{,}x", "x", false},
        {"a\\b", "a\\b", true},  // a backslash is an ordinary character
        {"a\\*", "a\\xyz", true},
        {"a\\*", "a*", false},
        {"}", "}", true},
        {"a,b", "a,b", true},
    });
}

// Unclosed classes and braces, empty classes, nested braces and reversed ranges are compile errors
// in Glob. The message counts characters from 1, so the '[' opening the unclosed class in 'ab[' is
// character 3.
TEST(GlobPattern, MalformedPatternsAreRefused) {
    for (const char* pattern : {"[", "a[b", "[]", "[!]", "{a", "{a{b}}", "[z-a]"}) {
        auto compiled = Pattern::compile(pattern, PatternSyntax::Glob);
        EXPECT_FALSE(compiled.has_value()) << pattern;
    }
    EXPECT_EQ(Pattern::compile("ab[", PatternSyntax::Glob).error(), "unclosed character class at character 3");
}

// Gitignore differs from Glob in several ways: backslash escapes the next character, braces are
// literal text, and classes accept POSIX names such as [:digit:]. A reversed range or a trailing
// backslash compiles but yields a pattern that matches nothing.
TEST(GitignorePattern, EscapesBracesAndClasses) {
    expect_cases(PatternSyntax::Gitignore, {
        {"\\#a", "#a", true},
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"a\\", "a", false},  // a dangling escape matches nothing
        {"a\\", "a\\", false},
        {"{a,b}", "{a,b}", true},
        {"{a,b}", "a", false},
        {"[\\]]", "]", true},
        {"[[:digit:]]x", "7x", true},
        {"[[:digit:]]x", "ax", false},
        {"[z-a]", "q", false},  // a reversed range never matches
        {"[!a-c]", "d", true},
    });
    // An unclosed class stays a compile error in this syntax as well.
    EXPECT_FALSE(Pattern::compile("a[", PatternSyntax::Gitignore).has_value());
}

// Inside a bracket expression "[:" reaches only to the first "]": a text
// ending in ":" there names a class, and an unknown or empty name makes the
// pattern match nothing; otherwise "[" is an ordinary member.
TEST(GitignorePattern, ClassNamesEndAtTheFirstBracket) {
    expect_cases(PatternSyntax::Gitignore, {
        {"[[:nope:]]", "n]", false},
        {"[[:nope:]]", "[]", false},
        {"[[:nope:]]", ":]", false},
        {"[[:nope:]]", "n", false},
        {"[![:nope:]]", "n", false},
        {"[[:digit:][:upper:][:spaci:]]", "1]", false},
        {"[[:digit:][:upper:][:spaci:]]", "1", false},
        {"[[::]ab]", "a", false},
        {"[[::]ab]", ":]ab]", false},
        {"[[:é:]]", "é", false},
        {"x*[[:Digit:]]", "x1", false},
        // Neighbours that stay as they were.
        {"[[:digit:][:upper:]]", "A", true},
        {"[[:digit:]-z]", "-", true},
        {"[[:x]y:]", "[y:]", true},
        {"[[:x]y:]", "xy:]", true},
        {"[[:x]y:]", ":y:]", true},
        {"[[:x]y:]", "y:]", false},
        {"[[:]", "[", true},
        {"[[:]", ":", true},
        {"[[:digit]]", "d]", true},
        {"[[:a\\]b:]]", "]]", true},
        {"[:digit:]", "d", true},
    });
    // An unknown class name compiles rather than failing, and the result reports Shape::Nothing
    // instead of General.
    auto nothing = Pattern::compile("[[:nope:]]", PatternSyntax::Gitignore);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(nothing->shape(), Pattern::Shape::Nothing);
    EXPECT_FALSE(Pattern::compile("[[:nope:]", PatternSyntax::Gitignore).has_value());  // still unclosed
}

TEST(PatternShape, CommonShapesTakeFastPaths) {
    struct ShapeCase {
        const char* pattern;
        Pattern::Shape shape;
        const char* literal;
    };
    for (const ShapeCase& c : {
             ShapeCase{"name.txt", Pattern::Shape::Literal, "name.txt"},
             ShapeCase{"a/b/c", Pattern::Shape::Literal, "a/b/c"},
             ShapeCase{"*.log", Pattern::Shape::Suffix, ".log"},
             ShapeCase{"**/*.rs", Pattern::Shape::AnySuffix, ".rs"},
             ShapeCase{"**/node_modules", Pattern::Shape::AnyDirLiteral, "node_modules"},
             ShapeCase{"build/**", Pattern::Shape::PrefixDir, "build"},
             ShapeCase{"**", Pattern::Shape::Everything, ""},
             ShapeCase{".*", Pattern::Shape::Prefix, "."},
             ShapeCase{"foo{}", Pattern::Shape::Nothing, ""},
             ShapeCase{"a*b", Pattern::Shape::General, ""},
         }) {
        auto compiled = Pattern::compile(c.pattern, PatternSyntax::Glob);
        ASSERT_TRUE(compiled.has_value()) << c.pattern;
        EXPECT_EQ(compiled->shape(), c.shape) << c.pattern;
        // General has no literal to compare, so its literal() is left unchecked.
        if (c.shape != Pattern::Shape::General) {
            EXPECT_EQ(compiled->literal(), c.literal) << c.pattern;
        }
    }
    // Fast paths agree with the automaton on their edges.
    expect_cases(PatternSyntax::Glob, {
        {"**/node_modules", "node_modules", true},
        {"**/node_modules", "a/node_modules", true},
        {"**/node_modules", "anode_modules", false},
        {"build/**", "build/", true},
        {"build/**", "build", false},
        {"*.log", "a/b.log", false},
        {"lib*", "libx", true},
        {"lib*", "lib/x", false},
        {"lib*", "xlib", false},
    });
}

TEST(PatternEngine, PathologicalPatternsStayLinear) {
    // A backtracking matcher needs exponential time here. Both sizes of
    // automaton: the bit-set one (at most 64 states) and the general one.
    for (int stars : {20, 60}) {
        // Twenty '*a' pairs stay within the 64-state bit set and sixty exceed it. A run of 5000
        // 'a's ends in neither 'b' nor 'c', so it fails. It matches once a 'c' is added, and fails
        // again with '/c' because no star crosses '/'.
        std::string pattern;
        for (int i = 0; i < stars; ++i) pattern += "*a";
        pattern += "{b,c}";
        const std::string text(5000, 'a');
        auto compiled = Pattern::compile(pattern, PatternSyntax::Glob);
        ASSERT_TRUE(compiled.has_value());
        EXPECT_FALSE(compiled->matches(text)) << stars;
        EXPECT_TRUE(compiled->matches(text + "c")) << stars;
        EXPECT_FALSE(compiled->matches(text + "/c")) << stars;
    }
}

}  // namespace
}  // namespace zenlow
