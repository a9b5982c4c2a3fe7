/*
 * Tests the manifest's JSON writer and reader and the field helpers they share. On the write side,
 * an OpenJsonObject wraps a string the caller has already opened with a brace, and the
 * write_*_field functions append members to it, with the object deciding where commas go;
 * write_manifest_json must produce the exact bytes expected. On the read side, read_manifest
 * accepts each record either as an object or as a positional array, accepts enumerations as a
 * plain string or as {name:null}, skips unknown members, and must produce exact error texts. A
 * large round trip checks that the writer and the reader agree on every kind and on extreme
 * values.
 */
#include "snapshot/manifest_json.h"

#include <gtest/gtest.h>

#include <limits>

#include "snapshot/record_fields.h"
#include "snapshot/snapshot_dirs.h"

namespace zenlow {
namespace {

// Sixty-four 'c' characters, used as the content field of regular revisions.
const std::string C(64, 'c');
// A fixed 64-character value placed in the metadata field; the tests only need it to come back
// unchanged.
const std::string M = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The aggregate order is path, kind, revision, size, mtime, extended, unsupported; by default the
// entry has size 6, mtime 1700000000123, extended false and no unsupported detail.
ManifestEntry regular(const std::string& path, std::uint64_t size = 6, std::uint64_t mtime = 1700000000123) {
    return ManifestEntry{path, EntryKind::Regular, Revision{EntryKind::Regular, C, 0644, M, {}}, size, mtime,
                         false, {}};
}

// Revision members that are absent (content, mode, metadata, target) are left out, not written as
// null, so the default Revision shows only its kind. Modes are written in decimal: 0644 becomes
// 420 and 0755 becomes 493. An empty content with mode 0 is still written, because those members
// are set.
TEST(RecordFields, RevisionObjectsAndTheCommaState) {
    struct Case {
        Revision revision;
        std::string json;
    };
    for (const Case& c : {
             // The quote inside the link target must come out escaped as \".
             Case{Revision{EntryKind::Symlink, {}, {}, {}, "a\"b"}, R"({"kind":"symlink","target":"a\"b"})"},
             Case{Revision{EntryKind::Regular, C, 0644, M, {}},
                  R"({"kind":"regular","content":")" + C + R"(","mode":420,"metadata":")" + M + R"("})"},
             Case{Revision{EntryKind::Directory, {}, 0755, M, {}},
                  R"({"kind":"directory","mode":493,"metadata":")" + M + R"("})"},
             Case{Revision{EntryKind::Regular, "", 0, {}, {}}, R"({"kind":"regular","content":"","mode":0})"},
             Case{Revision{}, R"({"kind":"unsupported"})"},
         }) {
        // The caller writes both braces itself; the object only tracks the members appended to
        // `out`, so the first field gets no leading comma.
        std::string out = "{";
        OpenJsonObject object(out);
        write_revision_field(object, "revision", c.revision);
        out += "}";
        EXPECT_EQ(out, "{\"revision\":" + c.json + "}");
    }

    // A single object fed by every kind of field writer, to show that the comma state carries
    // across them: each member after the first is preceded by exactly one comma.
    std::string out = "{";
    OpenJsonObject object(out);
    // The largest u64 is printed in full, as 18446744073709551615.
    write_u64_field(object, "index", std::numeric_limits<std::uint64_t>::max());
    write_revision_field(object, "expected", Revision{});
    write_kind_field(object, EntryKind::Directory);
    // An empty optional string becomes an explicit null, unlike the absent members of a revision.
    write_optional_string_field(object, "reason", std::nullopt);
    write_optional_string_field(object, "text", std::string("\x01\t/\x7f"));
    out += "}";
    EXPECT_EQ(out, R"({"index":18446744073709551615,"expected":{"kind":"unsupported"},"kind":"directory",)"
                   R"("reason":null,"text":"\u0001\t/)" "\x7f" R"("})");
}

// The path is the root, then "committed", then the execution id, then "tree", joined by slashes.
TEST(RecordFields, CommittedTreePath) {
    EXPECT_EQ(committed_tree_path("/var/tmp/s", "exec-1"), "/var/tmp/s/committed/exec-1/tree");
}

// Even an empty manifest writes all three members, in the fixed order entries, regular_files,
// bytes.
TEST(ManifestJson, WritesTheDocumentByteForByte) {
    EXPECT_EQ(write_manifest_json(Manifest{}), R"({"entries":{},"regular_files":0,"bytes":0})");

    Manifest one;
    insert_manifest_entry(one, regular("f"));
    one.regular_files = 1;
    one.bytes = 6;
    // Inside an entry the member order is path, kind, revision, size, mtime_ms, extended. The
    // unsupported member is left out when it is empty.
    EXPECT_EQ(write_manifest_json(one),
              R"({"entries":{"f":{"path":"f","kind":"regular","revision":{"kind":"regular","content":")" + C +
                  R"(","mode":420,"metadata":")" + M +
                  R"("},"size":6,"mtime_ms":1700000000123,"extended":false}},"regular_files":1,"bytes":6})");

    // The unsupported detail is written as the reason's name followed by its dev and ino numbers.
    Manifest fifo;
    insert_manifest_entry(fifo, ManifestEntry{"p", EntryKind::Unsupported, Revision{}, 0, 5, false,
                                              UnsupportedDetail{UnsupportedReason::Fifo, 2049, 77}});
    EXPECT_EQ(write_manifest_json(fifo),
              R"({"entries":{"p":{"path":"p","kind":"unsupported","revision":{"kind":"unsupported"},"size":0,)"
              R"("mtime_ms":5,"extended":false,"unsupported":{"reason":"fifo","dev":2049,"ino":77}}},)"
              R"("regular_files":0,"bytes":0})");

    // Entries are keyed by path. "a.txt" must come before "a/b" because the keys are ordered byte
    // by byte, and '.' (0x2e) is less than '/' (0x2f). Quotes, backslashes and control bytes are
    // escaped in the key and in the path alike, while multi-byte UTF-8 is copied unchanged.
    Manifest names;
    for (const char* path : {"a/b", "a.txt", "q\"b\\s\x01", "caf\xC3\xA9"})
        insert_manifest_entry(names, ManifestEntry{path, EntryKind::Directory,
                                                   Revision{EntryKind::Directory, {}, 0, M, {}}, 0, 0, false, {}});
    const std::string json = write_manifest_json(names);
    EXPECT_LT(json.find("\"a.txt\":"), json.find("\"a/b\":"));
    EXPECT_NE(json.find(R"("q\"b\\s\u0001":{"path":"q\"b\\s\u0001")"), std::string::npos) << json;
    EXPECT_NE(json.find("\"caf\xC3\xA9\":{\"path\":\"caf\xC3\xA9\""), std::string::npos) << json;
    EXPECT_NE(json.find(R"("mode":0,)"), std::string::npos);
}

// Twenty thousand entries cycle through the four kinds, with sizes and mtimes near the u64
// maximum, modes of 0 and of the u32 maximum, link targets holding control and multi-byte bytes,
// and every unsupported reason. Writing and then reading must give back an equal manifest.
TEST(ManifestJson, LargeManifestRoundTrips) {
    Manifest manifest;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (int i = 0; i < 20000; ++i) {
        // With i % 97, entries spread over 97 directory names; the quote and the non-ASCII bytes
        // make every key need escaping.
        const std::string path = "dir" + std::to_string(i % 97) + "/entry-\xE2\x82\xAC\"" + std::to_string(i);
        ManifestEntry entry;
        // The value of i % 4 chooses the kind: 0 regular, 1 directory, 2 symlink, 3 unsupported.
        switch (i % 4) {
            case 0: entry = regular(path, kMax - static_cast<std::uint64_t>(i), kMax); break;
            case 1:
                // Among the directories (i % 4 == 1), those with i % 8 == 1 get mode 0 and the
                // rest get 4294967295, which gives both ends of the u32 range.
                entry = ManifestEntry{path, EntryKind::Directory,
                                      Revision{EntryKind::Directory, {}, i % 8 == 1 ? 0u : 4294967295u, M, {}},
                                      0, 0, true, {}};
                break;
            case 2:
                entry = ManifestEntry{path, EntryKind::Symlink,
                                      Revision{EntryKind::Symlink, {}, {}, {}, "../t\x01\xEF\xBF\xBD"}, 0, 9, false,
                                      {}};
                break;
            default:
                // The cast of i % 7 yields the values 0 through 6, matching the seven reason names
                // listed by the reader's error text below.
                entry = ManifestEntry{path, EntryKind::Unsupported, Revision{}, 0, 1, false,
                                      UnsupportedDetail{static_cast<UnsupportedReason>(i % 7), kMax, 0}};
        }
        insert_manifest_entry(manifest, entry);
    }
    // The counters are set independently of the entries; the reader must keep them as given,
    // including a byte total equal to the u64 maximum.
    manifest.regular_files = 5000;
    manifest.bytes = kMax;
    auto read = read_manifest(write_manifest_json(manifest));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, manifest);
}

// Wraps one entry (given as JSON) in a manifest document.
std::string with_entry(const std::string& entry) {
    // The counters here are fixed at 1 and 6 and are not checked against the entry.
    return R"({"entries":{"f":)" + entry + R"(},"regular_files":1,"bytes":6})";
}

// In array form an entry takes seven positions and a revision up to five, and trailing optional
// positions may be left off. Each case either reads, or fails with a message whose text before the
// position suffix must match exactly, so the positions themselves need not be stated.
TEST(ManifestJson, ReaderAcceptsBothFormsAndRefusesWithExactTexts) {
    const std::string rev = R"({"kind":"regular","content":")" + C + R"(","mode":420,"metadata":")" + M + R"("})";
    const std::string kKinds = "expected one of `regular`, `directory`, `symlink`, `unsupported`";
    struct Case {
        const char* name;
        std::string input;
        std::string error;  // empty: reads; else the text before " at line"
    };
    // Two cases expect success despite their content: unknown members are skipped whatever their
    // type, and so is a top-level member holding an array.
    const std::vector<Case> cases = {
        {"object form", with_entry(R"({"path":"f","kind":"regular","revision":)" + rev +
                                   R"(,"size":6,"mtime_ms":0,"extended":false})"), ""},
        {"array forms with the optional tail left off", R"([{"f":["f","regular",["regular"],6,0,false]},1,6])", ""},
        {"whitespace between tokens and a final line break",
         " {\n\t\"entries\" : { } , \"regular_files\" : 0 ,\r\n \"bytes\" : 0 }\n", ""},
        {"enumerations as {name:null}",
         with_entry(R"({"path":"f","kind":{"symlink":null},"revision":{"kind":{"symlink":null},"target":"x"},)"
                    R"("size":0,"mtime_ms":0,"extended":false})"), ""},
        {"unknown members are skipped whatever their value",
         with_entry(R"({"zz":{"a":[1,{"b":null}]},"path":"f","kind":"regular","revision":{"kind":"regular","x":1},)"
                    R"("size":6,"mtime_ms":0,"extended":false,"more":-1.5e3})"), ""},
        {"null optional members", with_entry(R"({"path":"f","kind":"regular","revision":{"kind":"regular",)"
                                             R"("content":null,"mode":null},"size":6,"mtime_ms":0,"extended":false,)"
                                             R"("unsupported":null})"), ""},
        {"an unknown variant", with_entry(R"({"path":"f","kind":"Symlink"})"),
         "unknown variant `Symlink`, " + kKinds},
        {"an unknown reason", with_entry(R"({"path":"f","kind":"unsupported","revision":["unsupported"],"size":0,)"
                                         R"("mtime_ms":0,"extended":false,"unsupported":["pipe",1,2]})"),
         "unknown variant `pipe`, expected one of `hardlink`, `fifo`, `socket`, `device`, `name`, `unreadable`, "
         "`unknown`"},
        {"an enumeration as a number", with_entry(R"(["f",0])"), "expected value"},
        {"a missing member", with_entry(R"({"path":"f","kind":"regular","revision":["regular"],"mtime_ms":0,)"
                                        R"("extended":false})"), "missing field `size`"},
        {"the first missing member in table order", R"({"bytes":0})", "missing field `entries`"},
        {"a duplicate member", with_entry(R"({"path":"f","path":"g"})"), "duplicate field `path`"},
        {"a short array", R"({"entries":{"f":["f","regular"]},"regular_files":1,"bytes":6})",
         "invalid length 2, expected struct ManifestEntry with 7 elements"},
        {"an unknown top-level member", R"({"entries":{},"regular_files":0,"bytes":0,"x":["unsupported",null,null,null,null,1]})",
         ""},
        {"a long revision array", with_entry(R"(["f","regular",["regular",null,null,null,null,1],6,0,false])"),
         "invalid length 6, expected 5 elements in sequence"},
        {"mode beyond 32 bits", with_entry(R"(["f","regular",["regular",null,4294967296],6,0,false])"),
         "invalid value: integer `4294967296`, expected u32"},
        {"a negative size", with_entry(R"(["f","regular",["regular"],-6,0,false])"),
         "invalid value: integer `-6`, expected u64"},
        {"a fraction", with_entry(R"(["f","regular",["regular"],6.0,0,false])"),
         "invalid type: floating point `6.0`, expected u64"},
        {"entries as an array", R"({"entries":[],"regular_files":0,"bytes":0})",
         "invalid type: sequence, expected a map"},
        {"a second document", R"({"entries":{},"regular_files":0,"bytes":0} {})", "trailing characters"},
        {"empty input", "  ", "EOF while parsing a value"},
    };
    // SCOPED_TRACE attaches the case name to every failure inside this iteration.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto manifest = read_manifest(c.input);
        if (c.error.empty()) {
            EXPECT_TRUE(manifest) << manifest.error();
            continue;
        }
        ASSERT_FALSE(manifest);
        // rfind is used because the position suffix is appended last; everything before it must
        // equal the expected text.
        const std::size_t at = manifest.error().rfind(" at line ");
        ASSERT_NE(at, std::string::npos) << manifest.error();
        EXPECT_EQ(manifest.error().substr(0, at), c.error);
    }
}

// The entries hold the key "f" twice, and the later one replaces the earlier. The key may differ
// from the path inside the entry. A regular entry may still carry an unsupported detail, and
// regular_files accepts the u64 maximum. The revision array ["regular","",0] sets content to ""
// and mode to 0, and leaves the rest absent.
TEST(ManifestJson, ReaderBuildsTheRecords) {
    auto manifest = read_manifest(
        R"({"entries":{"l":{"path":"l","kind":{"symlink":null},"revision":{"kind":"symlink","target":"x"},)"
        R"("size":0,"mtime_ms":7,"extended":false},"f":["first","regular",["regular"],0,0,false],)"
        R"("f":["second","regular",["regular","",0],3,4,true,["socket",5,6]]},"regular_files":18446744073709551615,)"
        R"("bytes":2})");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->regular_files, std::numeric_limits<std::uint64_t>::max());
    ASSERT_EQ(manifest->entries.size(), 2u);
    // The later "f" replaced the earlier; the key is not compared with the path.
    EXPECT_EQ(manifest->entries.at("f"),
              (ManifestEntry{"second", EntryKind::Regular, Revision{EntryKind::Regular, "", 0, {}, {}}, 3, 4, true,
                             UnsupportedDetail{UnsupportedReason::Socket, 5, 6}}));
    EXPECT_EQ(manifest->entries.at("l").revision, (Revision{EntryKind::Symlink, {}, {}, {}, "x"}));

    // The first document is 42 characters long, so the trailing '{' is at column 43.
    EXPECT_EQ(read_manifest(R"({"entries":{},"regular_files":0,"bytes":0}{})").error(),
              "trailing characters at line 1 column 43");
    // Reader text is wrapped as an Internal error under a fixed prefix, and the position is kept
    // unchanged.
    EXPECT_EQ(malformed_manifest_error("x at line 1 column 2"),
              make_error(ErrorCode::Internal, "the changeset reader returned malformed data: x at line 1 column 2"));
}

// Names map to the indices 0 to 4 in revision order (kind, content, mode, metadata, target), and
// any other name maps to 5.
TEST(ManifestJson, SharedValueReadersAndMatchers) {
    for (int i = 0; i < 6; ++i) {
        static const char* const kNames[] = {"kind", "content", "mode", "metadata", "target", "other"};
        EXPECT_EQ(match_revision_field(kNames[i]), i);
    }
    JsonReader reader(R"("directory")");
    // The refusal uses the same unknown-variant wording that read_manifest produces.
    EXPECT_EQ(*match_entry_kind("directory", reader), EntryKind::Directory);
    EXPECT_EQ(match_entry_kind("dir", reader).error().message,
              "unknown variant `dir`, expected one of `regular`, `directory`, `symlink`, `unsupported`");

    struct Case {
        const char* input;
        std::string outcome;
    };
    // The u32 reader skips leading whitespace and accepts 4294967295. One more is an invalid
    // value, while an exponent and a quoted number are invalid types, and empty input reports EOF.
    // Only prefixes are compared, because the messages go on to give positions.
    for (const Case& c : {Case{" 4294967295", "4294967295"}, Case{"4294967296", "invalid value"},
                          Case{"1e3", "invalid type"}, Case{"\"5\"", "invalid type"}, Case{"", "EOF"}}) {
        JsonReader value(c.input);
        auto read = deserialize_json_u32(value);
        const std::string got = read ? std::to_string(*read) : read.error().message;
        EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << c.input << ": " << got;
    }
    JsonReader text(R"( "a\u00e9\ud83d\ude00")");
    EXPECT_EQ(*deserialize_json_string(text), "a\xC3\xA9\xF0\x9F\x98\x80");
    JsonReader not_text("1");
    EXPECT_EQ(deserialize_json_string(not_text).error().message, "invalid type: integer `1`, expected a string");
    JsonReader flag("false");
    EXPECT_EQ(*deserialize_json_bool(flag), false);
    // Only true and false are booleans; 0 is refused as an integer.
    JsonReader not_flag("0");
    EXPECT_EQ(deserialize_json_bool(not_flag).error().message, "invalid type: integer `0`, expected a boolean");
}

}  // namespace
}  // namespace zenlow
