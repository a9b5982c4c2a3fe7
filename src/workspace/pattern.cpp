/*
 * Compiles gitignore-style or glob patterns and tests paths against them. compile() first tries
 * two byte-level shortcuts; otherwise Parser decodes the text to scalars and turns it into tokens,
 * with side tables for character classes and brace groups. classify() maps simple token sequences
 * to a Shape that matches() tests with plain string operations. Anything else becomes a General
 * pattern: Emitter writes an instruction program ending in Match, run either as a 64-bit bitset
 * automaton over precomputed closures or as a Thompson simulation. Both runners share step() and
 * follow_empty_moves(), and decode text with the same decode_scalar() as the pattern, so invalid
 * bytes compare as themselves.
 */
#include "workspace/pattern.h"

#include <algorithm>
#include <utility>

namespace zenlow {
namespace {

using Inst = Pattern::Inst;
using Op = Pattern::Op;
using CharClass = Pattern::CharClass;

// Bytes that do not start a well-formed UTF-8 sequence decode to scalars above
// U+10FFFF, one per byte, so pattern and text still compare consistently.
constexpr std::uint32_t kRawByteBase = 0x110000;

// Reads one scalar at s[i] and advances i past it; needs i < s.size(). Overlong forms (leads 0xC0
// and 0xC1, or a value below min), surrogates, values above 0x10FFFF, and truncated or badly
// continued sequences consume just the lead byte, so each continuation byte after it is then
// decoded alone as a raw byte. Example: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9; 0xE0 0x80 0x80
// gives 0, below 0x800, so it returns 0x110000 + 0xE0 and i moves by one.
std::uint32_t decode_scalar(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int length = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, cp = b0 & 0x07, min = 0x10000;
    }
    if (length == 0 || i + length > s.size()) {
        ++i;
        return kRawByteBase + b0;
    }
    for (int k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kRawByteBase + b0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kRawByteBase + b0;
    }
    i += length;
    return cp;
}

// Inverse of decode_scalar(). A raw-byte scalar writes back its single original byte, and the rest
// are written as 1 to 4 bytes of UTF-8, so literals rebuilt from tokens compare byte for byte with
// the text they came from.
void encode_scalar(std::uint32_t cp, std::string& out) {
    if (cp >= kRawByteBase) {
        out.push_back(static_cast<char>(cp - kRawByteBase));
    } else if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The parsed form, before it becomes either a fast path or an automaton.
enum class TokenKind : std::uint8_t {
    Char,         // one scalar
    AnyButSlash,  // "?"
    Class,        // "[...]"
    Star,         // "*": any run without "/"
    StarAll,      // "**" spanning directories: any run
    AnyDirs,      // leading "**/" or the "**/" of "/**/": "" or any run ending in "/"
    Group,        // "{a,b}"
};

struct Token {
    TokenKind kind;
    std::uint32_t value = 0;  // Char: scalar; Class: class index; Group: group index
};

using Sequence = std::vector<Token>;

// Output of Parser: the top-level tokens, plus the tables that Class and Group tokens index. Each
// group is its list of non-empty alternatives.
struct Parsed {
    Sequence tokens;
    std::vector<CharClass> classes;
    std::vector<std::vector<Sequence>> groups;
    bool never = false;  // some part can match nothing at all
};

// char_index counts decoded scalars, not bytes, and is shown 1-based: for "{a" the unclosed brace
// is reported at character 1.
std::string error_at(std::string_view what, std::size_t char_index) {
    return std::string(what) + " at character " + std::to_string(char_index + 1);
}

struct NamedClass {
    std::string_view name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
};

// ASCII ranges for the POSIX class names accepted inside gitignore brackets. The table is built
// once on first use and searched linearly by named_class().
const std::vector<NamedClass>& named_classes() {
    static const std::vector<NamedClass> table = {
        {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
        {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
        {"blank", {{' ', ' '}, {'\t', '\t'}}},
        {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
        {"digit", {{'0', '9'}}},
        {"graph", {{0x21, 0x7E}}},
        {"lower", {{'a', 'z'}}},
        {"print", {{0x20, 0x7E}}},
        {"punct", {{0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}}},
        {"space", {{'\t', '\r'}, {' ', ' '}}},
        {"upper", {{'A', 'Z'}}},
        {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
    };
    return table;
}

class Parser {
public:
    // Decoding the whole text up front lets parse() look back one scalar and scan ahead over star
    // runs by index; parse() moves parsed_ out when it succeeds.
    Parser(std::string_view text, PatternSyntax syntax) : syntax_(syntax) {
        for (std::size_t i = 0; i < text.size();) chars_.push_back(decode_scalar(text, i));
    }

    MessageResult<Parsed> parse() {
        // target is where tokens go: the top-level list, or the current alternative while inside
        // braces. Braces are only recognised in Glob syntax, so in Gitignore ',' and '}' are
        // ordinary characters.
        Sequence* target = &parsed_.tokens;
        bool in_group = false;
        std::size_t group_start = 0;
        Sequence alternative;
        std::vector<Sequence> alternatives;
        for (pos_ = 0; pos_ < chars_.size();) {
            const std::uint32_t c = chars_[pos_];
            if (syntax_ == PatternSyntax::Glob && c == '{') {
                if (in_group) return unexpected(error_at("nested brace", pos_));
                in_group = true;
                group_start = pos_;
                alternative.clear();
                alternatives.clear();
                target = &alternative;
                ++pos_;
                continue;
            }
            if (in_group && (c == ',' || c == '}')) {
                // An empty alternative is dropped: "foo{,.txt}" matches foo.txt only.
                if (!alternative.empty()) alternatives.push_back(std::move(alternative));
                alternative.clear();
                ++pos_;
                if (c == '}') {
                    in_group = false;
                    target = &parsed_.tokens;
                    // Every alternative was empty, as in "{}" or "{,}": the group, and so the
                    // whole pattern, can match nothing.
                    if (alternatives.empty()) parsed_.never = true;
                    parsed_.groups.push_back(std::move(alternatives));
                    alternatives.clear();
                    target->push_back({TokenKind::Group, static_cast<std::uint32_t>(parsed_.groups.size() - 1)});
                }
                continue;
            }
            if (c == '*') {
                std::size_t run_end = pos_;
                while (run_end < chars_.size() && chars_[run_end] == '*') ++run_end;
                const bool starts_segment = pos_ == 0 || chars_[pos_ - 1] == '/';
                const bool ends_segment = run_end == chars_.size() || chars_[run_end] == '/';
                if (run_end - pos_ >= 2 && !in_group && starts_segment && ends_segment) {
                    if (run_end == chars_.size()) {
                        target->push_back({TokenKind::StarAll});
                        pos_ = run_end;
                    } else {
                        target->push_back({TokenKind::AnyDirs});
                        pos_ = run_end + 1;  // the "/" belongs to AnyDirs
                    }
                } else {
                    target->push_back({TokenKind::Star});
                    pos_ = run_end;
                }
                continue;
            }
            if (c == '?') {
                target->push_back({TokenKind::AnyButSlash});
                ++pos_;
                continue;
            }
            if (c == '[') {
                auto index = parse_class();
                if (!index) return unexpected(std::move(index.error()));
                target->push_back({TokenKind::Class, *index});
                continue;
            }
            // Only gitignore escapes: the next scalar becomes a literal Char, so "\*" matches a
            // star. In Glob a backslash is an ordinary character.
            if (c == '\\' && syntax_ == PatternSyntax::Gitignore) {
                if (pos_ + 1 == chars_.size()) {
                    // A dangling escape matches nothing, as in git.
                    parsed_.never = true;
                    ++pos_;
                    continue;
                }
                target->push_back({TokenKind::Char, chars_[pos_ + 1]});
                pos_ += 2;
                continue;
            }
            target->push_back({TokenKind::Char, c});
            ++pos_;
        }
        // A brace was opened and never closed; the reported position is that of its "{".
        if (in_group) return unexpected(error_at("unclosed brace", group_start));
        return std::move(parsed_);
    }

private:
    // At "[": parses the class and leaves pos_ after its "]".
    MessageResult<std::uint32_t> parse_class() {
        // A leading '!' or '^' negates the class. A ']' right after the opening, or right after
        // the negation, is a member, so "[]a]" holds ']' and 'a'.
        const std::size_t start = pos_;
        std::size_t i = pos_ + 1;
        CharClass cls;
        if (i < chars_.size() && (chars_[i] == '!' || chars_[i] == '^')) {
            cls.negated = true;
            ++i;
        }
        bool first = true;
        bool reversed = false;
        for (;;) {
            if (i >= chars_.size()) return unexpected(error_at("unclosed character class", start));
            std::uint32_t c = chars_[i];
            if (c == ']' && !first) {
                ++i;
                break;
            }
            first = false;
            if (syntax_ == PatternSyntax::Gitignore && c == '[' && i + 1 < chars_.size() && chars_[i + 1] == ':') {
                if (std::size_t after = named_class(i, cls); after != 0) {
                    i = after;
                    continue;
                }
            }
            // Gitignore only: a backslash escapes the next scalar, and running off the end leaves
            // the class unclosed.
            if (syntax_ == PatternSyntax::Gitignore && c == '\\') {
                if (++i >= chars_.size()) return unexpected(error_at("unclosed character class", start));
                c = chars_[i];
            }
            ++i;
            std::uint32_t high = c;
            // A '-' followed by anything but ']' makes a range. In "[a-]" the test fails, so 'a'
            // is added alone and '-' is then read as an ordinary member.
            if (i + 1 < chars_.size() && chars_[i] == '-' && chars_[i + 1] != ']') {
                ++i;
                high = chars_[i];
                if (syntax_ == PatternSyntax::Gitignore && high == '\\') {
                    if (++i >= chars_.size()) return unexpected(error_at("unclosed character class", start));
                    high = chars_[i];
                }
                ++i;
            }
            // A range such as "z-a" is left out of the class. Parsing still continues, so in Glob
            // an unclosed class is reported before the reversed range.
            if (high < c) {
                reversed = true;  // never matches (gitignore) or refused (glob)
                continue;
            }
            cls.ranges.emplace_back(c, high);
        }
        if (reversed && syntax_ == PatternSyntax::Glob) {
            return unexpected(error_at("reversed range in character class", start));
        }
        pos_ = i;
        parsed_.classes.push_back(std::move(cls));
        return static_cast<std::uint32_t>(parsed_.classes.size() - 1);
    }

    // At "[:" inside a class. As in git and fnmatch, only the text up to the
    // first "]" counts: when it ends in ":", it is a class name such as
    // [:digit:], and a name that is unknown or empty makes the whole pattern
    // match nothing. Returns the index after the "]", or 0 when the "[" is an
    // ordinary member.
    std::size_t named_class(std::size_t i, CharClass& cls) {
        // Example: in "[[:digit:]]" with i at the inner '[', close stops at the first ']', the
        // text before it ends in ':', the name is "digit", and the result points at the outer ']'.
        // In "[[:a]" no ':' precedes the ']', so the result is 0 and '[' joins the class as a
        // member.
        const std::size_t name_start = i + 2;
        std::size_t close = name_start;
        while (close < chars_.size() && chars_[close] != ']') ++close;
        if (close == chars_.size() || close == name_start || chars_[close - 1] != ':') return 0;
        std::string name;
        for (std::size_t j = name_start; j + 1 < close; ++j) {
            // A non-ASCII scalar empties the name, so it matches no table entry and the pattern
            // becomes Nothing.
            if (chars_[j] > 0x7F) {
                name.clear();
                break;
            }
            name.push_back(static_cast<char>(chars_[j]));
        }
        for (const NamedClass& named : named_classes()) {
            if (named.name == name) {
                cls.ranges.insert(cls.ranges.end(), named.ranges.begin(), named.ranges.end());
                return close + 1;
            }
        }
        // Unknown or empty name: the class text is still consumed, but the pattern as a whole can
        // match nothing.
        parsed_.never = true;
        return close + 1;
    }

    PatternSyntax syntax_;
    std::vector<std::uint32_t> chars_;
    std::size_t pos_ = 0;
    Parsed parsed_;
};

// True when every token is a literal Char and, unless allow_slash is set, none of them is '/'. An
// empty range gives true.
bool all_chars(const Token* begin, const Token* end, bool allow_slash) {
    return std::all_of(begin, end, [&](const Token& t) {
        return t.kind == TokenKind::Char && (allow_slash || t.value != '/');
    });
}

std::string chars_text(const Token* begin, const Token* end) {
    std::string out;
    for (const Token* t = begin; t != end; ++t) encode_scalar(t->value, out);
    return out;
}

// Recognises the shapes that need no automaton; false for anything else.
bool classify(const Sequence& tokens, Pattern::Shape& shape, std::string& literal) {
    const Token* b = tokens.data();
    const Token* e = b + tokens.size();
    const std::size_t n = tokens.size();
    using Shape = Pattern::Shape;
    auto take = [&](Shape s, const Token* from, const Token* to) {
        shape = s;
        literal = chars_text(from, to);
        return true;
    };
    if (all_chars(b, e, true)) return take(Shape::Literal, b, e);
    if (n == 1 && b[0].kind == TokenKind::StarAll) return take(Shape::Everything, e, e);
    if (b[0].kind == TokenKind::Star && all_chars(b + 1, e, false)) return take(Shape::Suffix, b + 1, e);
    if (n >= 2 && b[0].kind == TokenKind::AnyDirs) {
        if (b[1].kind == TokenKind::Star && all_chars(b + 2, e, false)) return take(Shape::AnySuffix, b + 2, e);
        if (all_chars(b + 1, e, false)) return take(Shape::AnyDirLiteral, b + 1, e);
    }
    if (n >= 2 && e[-1].kind == TokenKind::Star && all_chars(b, e - 1, false)) return take(Shape::Prefix, b, e - 1);
    if (n >= 3 && e[-1].kind == TokenKind::StarAll && e[-2].kind == TokenKind::Char && e[-2].value == '/' &&
        all_chars(b, e - 2, true)) {
        return take(Shape::PrefixDir, b, e - 2);
    }
    return false;
}

// Appends instructions to program for a token sequence. Jump and Split targets are absolute
// indices into program, and Char, Class and Group take their operand from the token.
class Emitter {
public:
    Emitter(const Parsed& parsed, std::vector<Inst>& program) : parsed_(parsed), program_(program) {}

    void emit_sequence(const Sequence& tokens) {
        for (const Token& t : tokens) emit(t);
    }

private:
    std::uint32_t here() const { return static_cast<std::uint32_t>(program_.size()); }

    void emit(const Token& t) {
        switch (t.kind) {
            case TokenKind::Char:
                program_.push_back({Op::Char, t.value});
                break;
            case TokenKind::AnyButSlash:
                program_.push_back({Op::AnyButSlash});
                break;
            case TokenKind::Class:
                program_.push_back({Op::Class, t.value});
                break;
            case TokenKind::Star:
                program_.push_back({Op::Star});
                break;
            case TokenKind::StarAll:
                program_.push_back({Op::StarAll});
                break;
            case TokenKind::AnyDirs: {
                // Split(skip) ; StarAll ; "/" ; skip:
                const std::uint32_t split = here();
                // The Split prefers split+1 (StarAll, then "/") and may skip to split+3, just past
                // these three instructions, which is how AnyDirs matches the empty string.
                program_.push_back({Op::Split, split + 1, split + 3});
                program_.push_back({Op::StarAll});
                program_.push_back({Op::Char, '/'});
                break;
            }
            // Every alternative but the last is guarded by a Split. Once the alternative is
            // emitted, the Split's second target is patched to the next Split, and the alternative
            // ends in a Jump that is patched to the group's end. For {a,b,c}: 0 Split 1,3; 1 a; 2
            // Jump 7; 3 Split 4,6; 4 b; 5 Jump 7; 6 c; 7 next. A group of one alternative emits no
            // Split or Jump.
            case TokenKind::Group: {
                const auto& alternatives = parsed_.groups[t.value];
                std::vector<std::uint32_t> jumps;
                for (std::size_t k = 0; k < alternatives.size(); ++k) {
                    const bool last = k + 1 == alternatives.size();
                    std::uint32_t split = 0;
                    if (!last) {
                        split = here();
                        program_.push_back({Op::Split, split + 1, 0});
                    }
                    emit_sequence(alternatives[k]);
                    if (!last) {
                        jumps.push_back(here());
                        program_.push_back({Op::Jump, 0});
                        program_[split].b = here();
                    }
                }
                for (std::uint32_t jump : jumps) program_[jump].a = here();
                break;
            }
        }
    }

    const Parsed& parsed_;
    std::vector<Inst>& program_;
};

}  // namespace

// Membership is the range test XORed with negated. step() rejects '/' before asking, so even a
// negated class never matches '/'.
bool Pattern::CharClass::contains(std::uint32_t c) const {
    bool in = false;
    for (const auto& [low, high] : ranges) {
        if (c >= low && c <= high) {
            in = true;
            break;
        }
    }
    return in != negated;
}

MessageResult<Pattern> Pattern::compile(std::string_view text, PatternSyntax syntax) {
    // Most rules of a large .gitignore are plain names or "*.ext": skip the parser.
    const std::string_view special = syntax == PatternSyntax::Glob ? "*?[{" : "*?[\\";
    // No special character: the whole text is a Literal. A backslash in Glob and a brace in
    // Gitignore are ordinary characters to the parser as well, so this agrees with it. An empty
    // pattern matches only the empty text.
    const std::size_t first_special = text.find_first_of(special);
    if (first_special == std::string_view::npos) {
        Pattern pattern;
        pattern.shape_ = Shape::Literal;
        pattern.literal_ = std::string(text);
        if (!text.empty()) pattern.first_byte_ = static_cast<unsigned char>(text[0]);
        return pattern;
    }
    // A leading '*' followed only by plain characters and no '/', as in "*.o", is Suffix ".o"
    // without parsing. first_byte_ is not recorded here because the pattern starts with a star.
    if (first_special == 0 && text[0] == '*' && text.size() > 1 &&
        text.find_first_of(special, 1) == std::string_view::npos && text.find('/') == std::string_view::npos) {
        Pattern pattern;
        pattern.shape_ = Shape::Suffix;
        pattern.literal_ = std::string(text.substr(1));
        return pattern;
    }
    auto parsed = Parser(text, syntax).parse();
    if (!parsed) return unexpected(std::move(parsed.error()));
    Pattern pattern;
    // A dangling escape, an empty group or an unknown class name all lead here: the pattern is
    // Nothing and no program is emitted.
    if (parsed->never) {
        pattern.shape_ = Shape::Nothing;
        return pattern;
    }
    // first_byte_ is recorded only when the pattern opens with a fixed scalar, as the first byte
    // of that scalar's UTF-8 or raw encoding.
    if (!parsed->tokens.empty() && parsed->tokens.front().kind == TokenKind::Char) {
        std::string first;
        encode_scalar(parsed->tokens.front().value, first);
        pattern.first_byte_ = static_cast<unsigned char>(first[0]);
    }
    // Brace patterns skip the shapes and always take the automaton.
    if (parsed->groups.empty() && classify(parsed->tokens, pattern.shape_, pattern.literal_)) return pattern;
    pattern.shape_ = Shape::General;
    // required_ becomes the longest run of at least two top-level literal scalars, the first such
    // run on ties; every match must contain it. For "a*bcd?ef" it is "bcd". Runs inside groups are
    // not looked at.
    for (std::size_t i = 0; i < parsed->tokens.size();) {
        std::size_t j = i;
        while (j < parsed->tokens.size() && parsed->tokens[j].kind == TokenKind::Char) ++j;
        if (j - i > 1 && j - i > pattern.required_.size()) {
            pattern.required_ = chars_text(parsed->tokens.data() + i, parsed->tokens.data() + j);
        }
        // j + 1 skips the non-Char token that ended the run, or steps past the end.
        i = j + 1;
    }
    pattern.classes_ = std::move(parsed->classes);
    Emitter(*parsed, pattern.program_).emit_sequence(parsed->tokens);
    // Match is always the last instruction; run_small_automaton() tests its bit at program_.size()
    // - 1.
    pattern.program_.push_back({Op::Match});
    // Closures are 64-bit masks with one bit per instruction, so only programs of up to 64
    // instructions get them. Longer ones leave closures_ empty, and matches() then uses
    // run_automaton().
    if (pattern.program_.size() <= 64) pattern.compute_closures();
    return pattern;
}

template <class MoveTo>
void Pattern::step(std::uint32_t pc, std::uint32_t c, MoveTo move_to) const {
    // This is the consuming move from pc on scalar c, calling move_to with the target. Star loops
    // on itself for anything but '/', and StarAll loops on anything. Split, Jump and Match consume
    // nothing and have no move here.
    const Inst& inst = program_[pc];
    switch (inst.op) {
        case Op::Char:
            if (c == inst.a) move_to(pc + 1);
            break;
        case Op::AnyButSlash:
            if (c != '/') move_to(pc + 1);
            break;
        case Op::Class:
            if (c != '/' && classes_[inst.a].contains(c)) move_to(pc + 1);
            break;
        case Op::Star:
            if (c != '/') move_to(pc);
            break;
        case Op::StarAll:
            move_to(pc);
            break;
        default:
            break;
    }
}

template <class FirstVisit, class Reach>
void Pattern::follow_empty_moves(std::uint32_t start, std::vector<std::uint32_t>& stack, FirstVisit first_visit,
                                 Reach reach) const {
    // Depth-first over the moves from start that consume nothing. first_visit marks pc and reports
    // whether it is new, which stops the cycles that stars and splits could form. reach gets each
    // instruction that consumes input or is Match; Split and Jump are only passed through. Split
    // pushes b before a, so its first target is expanded first.
    stack.push_back(start);
    while (!stack.empty()) {
        const std::uint32_t pc = stack.back();
        stack.pop_back();
        if (!first_visit(pc)) continue;
        const Inst& inst = program_[pc];
        switch (inst.op) {
            case Op::Split:
                stack.push_back(inst.b);
                stack.push_back(inst.a);
                break;
            case Op::Jump:
                stack.push_back(inst.a);
                break;
            case Op::Star:
            case Op::StarAll:
                // A star both consumes and may be skipped.
                reach(pc);
                stack.push_back(pc + 1);
                break;
            default:
                reach(pc);
        }
    }
}

void Pattern::compute_closures() {
    // closures_[pc] is the set of consuming or Match instructions reachable from pc without input.
    // For "a*b" (0 a, 1 Star, 2 b, 3 Match) the closures are {0}, {1,2}, {2} and {3}.
    const std::size_t n = program_.size();
    closures_.assign(n, 0);
    std::vector<std::uint32_t> stack;
    for (std::uint32_t start = 0; start < n; ++start) {
        std::uint64_t seen = 0;
        std::uint64_t reached = 0;
        follow_empty_moves(
            start, stack,
            [&](std::uint32_t pc) {
                const std::uint64_t bit = std::uint64_t{1} << pc;
                if (seen & bit) return false;
                seen |= bit;
                return true;
            },
            [&](std::uint32_t pc) { reached |= std::uint64_t{1} << pc; });
        closures_[start] = reached;
    }
}

bool Pattern::run_small_automaton(std::string_view text) const {
    // Trace for "a*b" on "axb": start {0}; 'a' moves to 1, giving {1,2}; 'x' keeps the Star,
    // giving {1,2}; 'b' keeps the Star and moves 2 to 3, giving {1,2,3}. That set holds Match's
    // bit 3, so the result is true. The loop stops early once no state is live.
    std::uint64_t current = closures_[0];
    for (std::size_t i = 0; i < text.size() && current != 0;) {
        const std::uint32_t c = decode_scalar(text, i);
        std::uint64_t next = 0;
        // Visits each set bit from lowest up: ctz finds the bit, and live & (live - 1) clears it.
        for (std::uint64_t live = current; live != 0; live &= live - 1) {
            step(static_cast<std::uint32_t>(__builtin_ctzll(live)), c,
                 [&](std::uint32_t target) { next |= closures_[target]; });
        }
        current = next;
    }
    return (current & (std::uint64_t{1} << (program_.size() - 1))) != 0;
}

bool Pattern::matches(std::string_view text) const {
    auto ends_with = [&](std::string_view suffix) {
        return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    switch (shape_) {
        case Shape::Literal:
            return text == literal_;
        case Shape::Suffix:
            return ends_with(literal_) && text.find('/') == std::string_view::npos;
        case Shape::AnySuffix:
            return ends_with(literal_);
        // AnyDirLiteral "foo": "foo" and "x/foo" match, but "barfoo" does not, because the byte
        // before the suffix must be '/'.
        case Shape::AnyDirLiteral:
            return text.size() >= literal_.size() && ends_with(literal_) &&
                   (text.size() == literal_.size() || text[text.size() - literal_.size() - 1] == '/');
        // PrefixDir "src" needs something after "src/": "src" alone fails and "src/a/b" matches.
        case Shape::PrefixDir:
            return text.size() > literal_.size() && text.compare(0, literal_.size(), literal_) == 0 &&
                   text[literal_.size()] == '/';
        // Prefix "foo" matches "foo" and "foo.c" but not "foo/x", because no '/' may follow the
        // prefix.
        case Shape::Prefix:
            return text.size() >= literal_.size() && text.compare(0, literal_.size(), literal_) == 0 &&
                   text.find('/', literal_.size()) == std::string_view::npos;
        case Shape::Everything:
            return true;
        case Shape::Nothing:
            return false;
        case Shape::General:
            // Cheap filter before the automaton: text lacking the longest literal run cannot
            // match.
            if (!required_.empty() && text.find(required_) == std::string_view::npos) return false;
            return closures_.empty() ? run_automaton(text) : run_small_automaton(text);
    }
    return false;
}

// Thompson simulation: the set of live states advances one scalar at a time;
// each state is visited at most once per step, so the work is bounded by
// text length x program length.
bool Pattern::run_automaton(std::string_view text) const {
    const std::size_t n = program_.size();
    std::vector<std::uint32_t> current, next, stack;
    // seen[pc] holds the generation that last visited pc. Bumping generation once per scalar
    // resets every mark at once without clearing the vector.
    std::vector<std::size_t> seen(n, 0);
    std::size_t generation = 1;
    current.reserve(n);
    next.reserve(n);

    auto add = [&](std::vector<std::uint32_t>& list, std::uint32_t start) {
        follow_empty_moves(
            start, stack,
            [&](std::uint32_t pc) { return std::exchange(seen[pc], generation) != generation; },
            [&](std::uint32_t pc) { list.push_back(pc); });
    };

    // Start from the closure of instruction 0; an empty text matches when that closure already
    // holds Match.
    add(current, 0);
    for (std::size_t i = 0; i < text.size();) {
        const std::uint32_t c = decode_scalar(text, i);
        ++generation;
        next.clear();
        for (std::uint32_t pc : current) step(pc, c, [&](std::uint32_t target) { add(next, target); });
        current.swap(next);
        // No live state is left, so no continuation of the text can reach Match.
        if (current.empty()) return false;
    }
    return std::any_of(current.begin(), current.end(), [&](std::uint32_t pc) { return program_[pc].op == Op::Match; });
}

}  // namespace zenlow
