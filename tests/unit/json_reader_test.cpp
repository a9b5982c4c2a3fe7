/*
 * Tests the string escaper used for JSON output and the JsonReader parser. The reader tests cover
 * where refusals point and how they are worded, unescaping and UTF-8 checks, number classes, float
 * rendering, typed reads, the nesting limit and the raw text of skipped values. The last test
 * covers decode_json_record, which fills a struct from an object or an array through a table of
 * JsonField entries. refusal reads one whole value and returns the error text or "accepted";
 * message_of strips the position so cases can compare wording alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/json_escape.h"
#include "common/json_reader.h"

namespace zenlow {
namespace {

std::string escaped(std::string_view text) {
    std::string out;
    // append_json_string writes the surrounding quotes too, so every expected value below starts
    // and ends with one.
    append_json_string(out, text);
    return out;
}

TEST(JsonEscape, EscapesQuoteBackslashAndControlsOnly) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain/text\x7f\xc3\xa9", "\"plain/text\x7f\xc3\xa9\""},
        {"\"\\", R"("\"\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
    };
    for (const Case& c : cases) EXPECT_EQ(escaped(c.input), c.expected) << c.input;
}

// The bulk scan works sixteen bytes at a time: an escape at every offset
// around a block boundary and in the tail must be found.
TEST(JsonEscape, FindsEscapesAtEveryOffsetOfALongRun) {
    // Offsets 15, 16, 17, 31 and 32 straddle sixteen-byte boundaries. For example, at 16 the
    // expected text is a quote, 16 x, then \n, then 31 x and a quote.
    for (std::size_t at : {0, 1, 15, 16, 17, 31, 32, 40, 47}) {
        std::string input(48, 'x');
        input[at] = '\n';
        std::string expected = "\"";
        expected.append(at, 'x').append("\\n").append(input.size() - at - 1, 'x').append("\"");
        EXPECT_EQ(escaped(input), expected) << at;
    }
}

// The text of the refusal for `text` read as one whole value.
std::string refusal(std::string_view text) {
    JsonReader reader(text);
    // skip_value parses a whole value without keeping it; finish then refuses anything after it
    // but whitespace.
    auto value = reader.skip_value();
    if (!value) return value.error().text();
    auto end = reader.finish();
    if (!end) return end.error().text();
    return "accepted";
}

std::string message_of(std::string_view text) {
    const std::string full = refusal(text);
    // Cuts at the position suffix; with none, find gives npos and substr keeps the whole text.
    return full.substr(0, full.find(" at line "));
}

TEST(JsonReader, PositionsCountLinesFromOneAndBytesConsumed) {
    EXPECT_EQ(refusal(""), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(refusal("  \n  x"), "expected value at line 2 column 3");
    // The object is seven bytes long, so the stray x is the eighth.
    EXPECT_EQ(refusal("{\"a\":1}x"), "trailing characters at line 1 column 8");
    EXPECT_EQ(refusal("[1,\n2,\n"), "EOF while parsing a value at line 3 column 0");
    // Trailing CR, LF, tab and space are all accepted as whitespace.
    EXPECT_EQ(refusal("{\"a\":1}\r\n\t "), "accepted");
}

TEST(JsonReader, RefusesMalformedDocumentsInItsOwnWords) {
    struct Case {
        std::string text;
        std::string message;
    };
    // A byte-order mark is not skipped. "1." and "1e+" at the end of the text count as an
    // unfinished value, while "01" and "1.e3" are malformed numbers.
    const Case cases[] = {
        {"{", "EOF while parsing an object"},
        {"{\"a\"", "EOF while parsing an object"},
        {"{\"a\":", "EOF while parsing a value"},
        {"{\"a\" 1}", "expected `:`"},
        {"{1:2}", "key must be a string"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
        {"{\"a\":1,}", "trailing comma"},
        {"[1", "EOF while parsing a list"},
        {"[1 2]", "expected `,` or `]`"},
        {"[1,]", "trailing comma"},
        {"tru", "EOF while parsing a value"},
        {"trux", "expected ident"},
        {"x", "expected value"},
        {"\xef\xbb\xbf{}", "expected value"},  // a byte-order mark
        {"01", "invalid number"},
        {"1.", "EOF while parsing a value"},
        {"1.e3", "invalid number"},
        {"-x", "invalid number"},
        {"1e+", "EOF while parsing a value"},
        {"1e400", "number out of range"},
        {"\"abc", "EOF while parsing a string"},
        {"\"a\\x\"", "invalid escape"},
        {"\"\\u12G4\"", "invalid escape"},
        {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\"tab\there\"", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\"\xc0\x80\"", "invalid unicode code point"},      // overlong
        {"\"\xed\xa0\x80\"", "invalid unicode code point"},  // encoded surrogate
        {"\"\xf5\x80\x80\x80\"", "invalid unicode code point"},
        {"\"\xe2\x82\"", "invalid unicode code point"},  // cut short
        {"\"\x80\"", "invalid unicode code point"},
        {"\"\xe2\x82", "EOF while parsing a string"},
        {"{} {}", "trailing characters"},
    };
    for (const Case& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

// A leading surrogate not followed by `\u` ends the escape early, reported
// after the character that broke the pair; a second escape that is not a
// trailing surrogate, or a trailing one alone, is reported after its digits.
TEST(JsonReader, BrokenSurrogatePairsWithTheirPositions) {
    struct Case {
        std::string text;
        std::string refusal;
    };
    const Case cases[] = {
        {R"("a\ud800")", "unexpected end of hex escape at line 1 column 9"},
        {R"("a\ud800x")", "unexpected end of hex escape at line 1 column 9"},
        {R"("a\ud800\n")", "unexpected end of hex escape at line 1 column 10"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.refusal) << c.text;
}

TEST(JsonReader, UnescapesAndKeepsValidUtf8) {
    struct Case {
        std::string text;
        std::string value;
    };
    const Case cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u20AC\ud83d\ude00")", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {R"("\u0000")", std::string(1, '\0')},
        {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 raw\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 raw"},
        {std::string("\"").append(100, 'A').append("\\n").append(33, 'B').append("\""),
         std::string(100, 'A').append("\n").append(33, 'B')},
    };
    for (const Case& c : cases) {
        JsonReader reader(c.text);
        auto value = reader.read_string();
        ASSERT_TRUE(value) << c.text << ": " << value.error().text();
        EXPECT_EQ(*value, c.value) << c.text;
    }
}

TEST(JsonReader, ClassifiesNumbers) {
    using Class = JsonNumber::Class;
    struct Case {
        const char* text;
        Class number_class;
        std::string found;  // as a refusal describes it
    };
    // Integers in the u64 range are Unsigned and negatives that fit i64 are Negative; one beyond
    // either, and -0, become Float. 1e-400 reads as 0.0 instead of failing, unlike 1e400 above.
    const Case cases[] = {
        {"0", Class::Unsigned, "integer `0`"},
        {"18446744073709551615", Class::Unsigned, "integer `18446744073709551615`"},
        {"18446744073709551616", Class::Float, "floating point `1.8446744073709552e19`"},
        {"-1", Class::Negative, "integer `-1`"},
        {"-9223372036854775808", Class::Negative, "integer `-9223372036854775808`"},
        {"-9223372036854775809", Class::Float, "floating point `-9.223372036854776e18`"},
        {"-0", Class::Float, "floating point `-0.0`"},
        {"1.0", Class::Float, "floating point `1.0`"},
        {"1e3", Class::Float, "floating point `1000.0`"},
        {"2.5E-1", Class::Float, "floating point `0.25`"},
        {"1e-400", Class::Float, "floating point `0.0`"},
    };
    for (const Case& c : cases) {
        JsonReader reader(c.text);
        auto number = reader.read_number();
        ASSERT_TRUE(number) << c.text << ": " << number.error().text();
        EXPECT_EQ(number->number_class, c.number_class) << c.text;
        // invalid_type is called on a fresh reader, so the description of what it found comes from
        // reading the value itself.
        JsonReader again(c.text);
        EXPECT_EQ(again.invalid_type("x").message, "invalid type: " + c.found + ", expected x") << c.text;
    }
}

TEST(JsonReader, RendersFloatsInShortestRoundTripForm) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole values keep a .0. The exponent form starts at 1e16 while 1e15 is written out, and 1e-7
    // takes an exponent while 0.001 does not. 0.1 + 0.2 shows that all the digits needed to read
    // back the same double are kept.
    const Case cases[] = {
        {1.0, "1.0"},         {1000.0, "1000.0"},   {18446744073709551616.0, "1.8446744073709552e19"},
        {0.5, "0.5"},         {1e-7, "1e-7"},       {0.001, "0.001"},
        {-0.0, "-0.0"},       {1e16, "1e16"},       {1e15, "1000000000000000.0"},
        {123.456, "123.456"}, {-2.5e-9, "-2.5e-9"}, {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const Case& c : cases) EXPECT_EQ(render_json_float(c.value), c.text) << c.text;
}

TEST(JsonReader, TypedReadsNameWhatTheyFoundAndExpected) {
    struct Case {
        std::string text;
        std::string message;
    };
    // read_unsigned takes the largest value allowed and a type name for refusals; 65535 is the
    // most a u16 holds.
    auto read_u16 = [](JsonReader& reader) { return reader.read_unsigned(65535, "u16"); };
    const Case cases[] = {
        {"65535", "accepted"},
        {"65536", "invalid value: integer `65536`, expected u16"},
        {"-3", "invalid value: integer `-3`, expected u16"},
        {"2.0", "invalid type: floating point `2.0`, expected u16"},
        {"true", "invalid type: boolean `true`, expected u16"},
        {"null", "invalid type: null, expected u16"},
        {"\"7\"", "invalid type: string \"7\", expected u16"},
        {"[7]", "invalid type: sequence, expected u16"},
        {"{}", "invalid type: map, expected u16"},
    };
    for (const Case& c : cases) {
        JsonReader reader(c.text);
        auto value = read_u16(reader);
        // Out of range is an invalid value, another kind is an invalid type; strings are quoted in
        // the message, arrays and objects are named sequence and map.
        EXPECT_EQ(value ? "accepted" : value.error().message, c.message) << c.text;
    }
}

TEST(JsonReader, NestingStopsAtTheHundredAndTwentyEighthLevel) {
    // arrays(2) gives [[]] and objects(2) gives {"k":{}}; each nests as many levels as asked.
    auto arrays = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    auto objects = [](int levels) {
        std::string text;
        for (int i = 1; i < levels; ++i) text += "{\"k\":";
        return text + "{}" + std::string(levels - 1, '}');
    };
    // 127 levels are accepted and 128 refused, for arrays and objects alike.
    EXPECT_EQ(refusal(arrays(127)), "accepted");
    EXPECT_EQ(refusal(objects(127)), "accepted");
    EXPECT_EQ(message_of(arrays(128)), "recursion limit exceeded");
    EXPECT_EQ(message_of(objects(128)), "recursion limit exceeded");
}

TEST(JsonReader, SkippedValuesKeepTheirRawText) {
    // The duplicate b inside the skipped value is not checked, and the raw text keeps its inner
    // spacing.
    JsonReader reader(R"({"a": {"b":1,"b":[2, "x"]} , "c":true})");
    ASSERT_TRUE(reader.begin_object());
    // next_member yields an error, a name, or an empty optional once the object closes, so both
    // layers are tested.
    auto name = reader.next_member();
    ASSERT_TRUE(name && *name);
    EXPECT_EQ(**name, "a");
    auto raw = reader.skip_value();
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, R"({"b":1,"b":[2, "x"]})");
    name = reader.next_member();
    ASSERT_TRUE(name && *name);
    // The name of member c is not checked; its value goes through the typed read_bool.
    EXPECT_EQ(reader.read_bool().value(), true);
    name = reader.next_member();
    ASSERT_TRUE(name && !*name);
    EXPECT_TRUE(reader.finish());
}

// ---- Records ----------------------------------------------------------------

struct Sample {
    // name and count are required; note and limit may be missing or null.
    std::string name;
    std::uint64_t count = 0;
    std::optional<std::string> note;
    std::optional<std::uint64_t> limit;
};

// Each entry ties a member pointer to its reader and JSON name; the table order is also the
// element order of the array form.
constexpr JsonField kSampleFields[] = {
    json_field<&Sample::name, read_json_text>("name"),
    json_field<&Sample::count, read_json_u64>("count"),
    json_field<&Sample::note, read_json_text>("note"),
    json_field<&Sample::limit, read_json_u64>("limit"),
};
// The first text names the type in wrong-type refusals and the second states the expected length.
// true lets an array stop after the required members, leaving later ones unset.
constexpr JsonRecordShape kSampleShape{"struct Sample", "struct Sample with 4 elements"};
constexpr JsonRecordShape kSampleShortTail{"struct Sample", "struct Sample with 4 elements", true};

TEST(JsonRecord, ReadsBothFormsAndRefusesBadShapes) {
    struct Case {
        std::string text;
        bool optional_tail;
        std::string outcome;  // "name/count/note/limit" or the refusal
    };
    // Unknown members are skipped whatever they hold, even repeated, but a known one given twice
    // is refused. A missing field is reported at the end of the object: column 12 is just past its
    // closing brace. A fifth array element gets its own wording.
    const Case cases[] = {
        {R"({"count":2,"name":"n","zz":[{"deep":[]}]})", false, "n/2/-/-"},
        {R"({"name":"n","count":2,"note":null,"limit":7})", false, "n/2/-/7"},
        {R"(["n",2,"x",null])", false, "n/2/x/-"},
        {R"(["n",2])", true, "n/2/-/-"},
        {R"({"name":"n","name":"m","count":1})", false, "duplicate field `name`"},
        {R"({"zz":1,"zz":2,"name":"n","count":1})", false, "n/1/-/-"},  // unknown repeats pass
        {R"({"note":"x"})", false, "missing field `name` at line 1 column 12"},
        {R"({"name":"n"})", false, "missing field `count`"},
        {R"({"name":null,"count":1})", false, "invalid type: null, expected a string"},
        {R"(["n",2])", false, "invalid length 2, expected struct Sample with 4 elements at line 1 column 7"},
        {R"(["n"])", true, "invalid length 1, expected struct Sample with 4 elements"},
        {R"(["n",2,null,null,5])", false, "invalid length 5, expected 4 elements in sequence"},
        {R"(["n",-2])", false, "invalid value: integer `-2`, expected u64"},
        {R"("n")", false, "invalid type: string \"n\", expected struct Sample"},
        {R"({"name":"n","count":1} x)", false, "trailing characters"},
    };
    for (const Case& c : cases) {
        auto sample = decode_json_record<Sample>(c.text, c.optional_tail ? kSampleShortTail : kSampleShape,
                                                 kSampleFields);
        std::string outcome;
        if (sample) {
            outcome = sample->name + "/" + std::to_string(sample->count) + "/" + sample->note.value_or("-") + "/" +
                      (sample->limit ? std::to_string(*sample->limit) : "-");
        } else {
            outcome = sample.error().text();
            // A refusal is compared with its position only where the expected text carries one.
            if (c.outcome.find(" at line ") == std::string::npos) outcome = sample.error().message;
        }
        EXPECT_EQ(outcome, c.outcome) << c.text;
    }
}

}  // namespace
}  // namespace zenlow
