/*
 * Checks the JSON writer and reader for LaunchSpec. serialize_launch_spec must give compact JSON
 * in a fixed member order and must refuse paths that are not UTF-8. parse_launch_spec must read
 * back what was written, take both the object form and a twelve-element array form, and refuse bad
 * input with a message that starts by naming the fault and contains " at line ". full_spec and
 * minimal_spec supply typed values. with_member and kElevenElements build hand-written documents
 * by changing one member of a valid one. Refusals are compared by prefix, so the wording of each
 * message is part of what is tested.
 */
#include "shell/exec/launch_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zenlow {
namespace {

// Fills every member with values that stress the round trip. The shell command holds quotes, a
// newline, a tab and a backslash, all of which must be escaped. env keeps a duplicate name and an
// empty name in order. read_deny mixes a relative entry, an empty entry and one with bytes above
// ASCII. cpu_seconds is the uint64 maximum and uid is the uint32 maximum, so the reader must keep
// full range.
LaunchSpec full_spec() {
    LaunchSpec spec;
    spec.program = ShellProgram{"/bin/sh", "echo \"hi\"\n\tdone\\"};
    spec.env = {{"PATH", "/usr/bin:/bin"}, {"A", "1"}, {"A", "2"}, {"", "x=y"}};
    spec.workspace_root = "/var/ws";
    spec.read_deny = {"/etc/secret", "relative", "", "/caf\xc3\xa9"};
    spec.overlay = OverlayLayers{"/s/lower", "/s/upper", "/s/work"};
    spec.working_copy = "/s/copy";
    spec.scratch_dir = "/s/scratch";
    spec.view_dir = "/s/view";
    spec.network = true;
    // Positions follow the writer's limits order shown in the next test: processes, open_files,
    // address_space_bytes, cpu_seconds, file_size_bytes, core_bytes.
    spec.limits = {2048, 1024, 4096, 18446744073709551615ULL, 1073741824, 0};
    spec.uid = 4294967295U;
    spec.gid = 7;
    return spec;
}

// Leaves env, read_deny, overlay, network, uid, gid and egress_proxy_port at their defaults.
// address_space_bytes is nullopt, so the writer's null output is exercised.
LaunchSpec minimal_spec() {
    LaunchSpec spec;
    spec.program = ExecutableProgram{"/usr/bin/true", {}};
    spec.workspace_root = "/w";
    spec.working_copy = "/c";
    spec.scratch_dir = "/s";
    spec.view_dir = "/v";
    spec.limits = {1, 2, std::nullopt, 3, 4, 5};
    return spec;
}

// The expected bytes pin several rules: no white space, and the program variant written as an
// object keyed by its variant name. Empty optionals are written as null, except egress_proxy_port,
// which is left out.
TEST(LaunchSpec, WriterIsCompactWithMembersInDeclaredOrder) {
    const auto written = serialize_launch_spec(minimal_spec());
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(
        *written,
        R"({"program":{"Executable":{"path":"/usr/bin/true","args":[]}},"env":[],"workspace_root":"/w",)"
        R"("read_deny":[],"overlay":null,"working_copy":"/c","scratch_dir":"/s","view_dir":"/v",)"
        R"("network":false,"limits":{"processes":1,"open_files":2,"address_space_bytes":null,)"
        R"("cpu_seconds":3,"file_size_bytes":4,"core_bytes":5},"uid":0,"gid":0})");
}

TEST(LaunchSpec, WrittenDocumentReadsBackEqual) {
    LaunchSpec with_args = minimal_spec();
    // The length 8 keeps the embedded zero byte; a C-string constructor would cut the argument to
    // 3 bytes. The writer must escape that byte and the reader must restore it.
    with_args.program = ExecutableProgram{"prog", {"", "a b", std::string("nul\0byte", 8)}};
    for (const LaunchSpec& spec : {full_spec(), minimal_spec(), with_args}) {
        const auto written = serialize_launch_spec(spec);
        ASSERT_TRUE(written.has_value()) << written.error();
        const auto read = parse_launch_spec(*written);
        ASSERT_TRUE(read.has_value()) << read.error() << "\n" << *written;
        EXPECT_EQ(*read, spec) << *written;
    }
}

// The forwarder's port is written after "gid" only when present, so a
// document without network is the same bytes as before the member existed.
TEST(LaunchSpec, EgressProxyPortIsWrittenOnlyWhenPresent) {
    const auto written_without = serialize_launch_spec(minimal_spec());
    ASSERT_TRUE(written_without.has_value());
    EXPECT_TRUE(written_without->ends_with(R"(,"uid":0,"gid":0})")) << *written_without;

    LaunchSpec with_port = full_spec();
    with_port.gid = 0;
    with_port.egress_proxy_port = 8080;
    const auto written = serialize_launch_spec(with_port);
    ASSERT_TRUE(written.has_value());
    const std::string tail = R"("gid":0,"egress_proxy_port":8080})";
    EXPECT_TRUE(written->ends_with(tail)) << *written;
    const auto read = parse_launch_spec(*written);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, with_port);

    // 0 and 65535 are the ends of the uint16 range. A stored 0 must read back as a present value,
    // not as absence.
    for (const std::uint16_t port : {0, 65535}) {
        with_port.egress_proxy_port = port;
        const auto again = parse_launch_spec(*serialize_launch_spec(with_port));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->egress_proxy_port, port);
    }

    const auto absent = parse_launch_spec(*written_without);
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->egress_proxy_port.has_value());
    // With no stored port, egress_listen_port falls back to 3128; a present port is returned
    // unchanged.
    EXPECT_EQ(egress_listen_port(*absent), 3128);
    EXPECT_EQ(egress_listen_port(*read), 8080);
}

TEST(LaunchSpec, WriterRefusesPathsThatAreNotUtf8) {
    // Returning "written" on success puts an unexpected acceptance into the failure message
    // instead of touching error().
    const auto refused = [](LaunchSpec spec) {
        const auto written = serialize_launch_spec(spec);
        return written.has_value() ? std::string("written") : written.error();
    };
    const std::string bad = "/bad\xff";
    // A 0xff byte never occurs in UTF-8. Each case starts again from minimal_spec, so only one bad
    // path is present at a time, whether in read_deny, the overlay layers or the shell path.
    LaunchSpec spec = minimal_spec();
    spec.read_deny = {"/ok", bad};
    EXPECT_EQ(refused(spec), "path contains invalid UTF-8 characters");
    spec = minimal_spec();
    spec.overlay = OverlayLayers{"/l", bad, "/w"};
    EXPECT_EQ(refused(spec), "path contains invalid UTF-8 characters");
    spec = minimal_spec();
    spec.program = ShellProgram{bad, "true"};
    EXPECT_EQ(refused(spec), "path contains invalid UTF-8 characters");
}

// The object form of a valid document with one member replaced (or removed
// when `value` is empty).
std::string with_member(const std::string& key, const std::string& value) {
    struct Member {
        std::string key, value;
    };
    // Members are listed in the writer's order with small valid values. limits has no
    // address_space_bytes key, and egress_proxy_port is absent.
    std::vector<Member> members = {
        {"program", R"({"Shell":{"shell":"/bin/sh","command":"true"}})"},
        {"env", "[]"},
        {"workspace_root", R"("/w")"},
        {"read_deny", "[]"},
        {"overlay", "null"},
        {"working_copy", R"("/c")"},
        {"scratch_dir", R"("/s")"},
        {"view_dir", R"("/v")"},
        {"network", "false"},
        {"limits", R"({"processes":1,"open_files":2,"cpu_seconds":3,"file_size_bytes":4,"core_bytes":5})"},
        {"uid", "0"},
        {"gid", "0"},
    };
    std::string document = "{";
    for (const Member& member : members) {
        // A value is spliced in verbatim, so a value for gid such as `0,"egress_proxy_port":1`
        // appends extra members. An empty key matches nothing and returns the unchanged valid
        // document.
        const std::string& text = member.key == key ? value : member.value;
        if (text.empty()) continue;
        // size() > 1 means something follows the "{". This keeps a removed first member from
        // leaving a leading comma.
        if (document.size() > 1) document += ',';
        document += "\"" + member.key + "\":" + text;
    }
    return document + "}";
}

// The array form's elements, without the brackets.
const std::string kElevenElements =
    R"({"Shell":["/bin/sh","true"]},[["A","1"]],"/w",["/p"],["/l","/u","/k"],"/c","/s","/v",true,)"
    R"([1,2,null,3,4,5],1)";
// The final 2 fills the twelfth position, gid. A thirteenth element, even a port, is refused as
// trailing characters.
const std::string kTwelve = "[" + kElevenElements + ",2]";

TEST(LaunchSpec, ReaderAcceptsEveryForm) {
    const auto accepted = [](const std::string& document) {
        const auto read = parse_launch_spec(document);
        EXPECT_TRUE(read.has_value()) << document << "\n" << (read ? "" : read.error());
        // On failure, the EXPECT has already reported the problem. A default LaunchSpec is
        // returned so the later checks still run.
        return read.has_value() ? *read : LaunchSpec{};
    };

    // Shuffled members, white space, unknown members of any value, a
    // trailing newline.
    const LaunchSpec shuffled = accepted(
        " {\n\"gid\" : 2, \"extra\": {\"a\": [1, {\"b\": null}]}, \"uid\":1,\t\"limits\":{\"core_bytes\":5,"
        "\"file_size_bytes\":4,\"cpu_seconds\":18446744073709551615,\"address_space_bytes\":null,"
        "\"open_files\":2,\"processes\":1},\"network\":true,\"view_dir\":\"/v\",\"more\":[[],{}],"
        "\"scratch_dir\":\"/s\",\"working_copy\":\"/c\",\"overlay\":{\"work\":\"/k\",\"upper\":\"/u\","
        "\"lower\":\"/l\"},\"read_deny\":[\"/p\"],\"workspace_root\":\"/w\",\"env\":[[\"A\",\"1\"]],"
        "\"program\":{\"Shell\":{\"command\":\"true\",\"x\":0,\"shell\":\"/bin/sh\"}}}\n");
    // The uint64 maximum must parse exactly as an integer.
    EXPECT_EQ(shuffled.limits.cpu_seconds, 18446744073709551615ULL);
    EXPECT_FALSE(shuffled.limits.address_space_bytes.has_value());
    EXPECT_EQ(shuffled.overlay, (OverlayLayers{"/l", "/u", "/k"}));
    EXPECT_EQ(shuffled.program, SpecProgram(ShellProgram{"/bin/sh", "true"}));
    EXPECT_EQ(shuffled.uid, 1U);
    EXPECT_EQ(shuffled.gid, 2U);

    LaunchSpec twelve = accepted(kTwelve);
    // The array form carries cpu_seconds 3. Once that is set to the maximum, the positional form
    // must equal the shuffled object form field for field. The positions are program, env,
    // workspace_root, read_deny, overlay, working_copy, scratch_dir, view_dir, network, limits,
    // uid, gid.
    twelve.limits.cpu_seconds = 18446744073709551615ULL;
    EXPECT_EQ(twelve, shuffled);

    // A missing overlay member reads as nullopt, the same as null.
    EXPECT_FALSE(accepted(with_member("overlay", "")).overlay.has_value());
    EXPECT_FALSE(
        accepted(with_member("limits", R"({"processes":1,"open_files":2,"cpu_seconds":3,"file_size_bytes":4,)"
                                       R"("core_bytes":5})"))
            .limits.address_space_bytes.has_value());
    // limits is also positional in array form, with address_space_bytes third.
    EXPECT_EQ(accepted(with_member("limits", "[1,2,9,3,4,5]")).limits.address_space_bytes, 9U);
    EXPECT_EQ(accepted(with_member("program", R"({"Executable":{"path":"p","args":["a","b"]}})")).program,
              SpecProgram(ExecutableProgram{"p", {"a", "b"}}));
    EXPECT_EQ(accepted(with_member("read_deny", R"(["", "rel", "/a\u0000b"])")).read_deny,
              (std::vector<std::string>{"", "rel", std::string("/a\0b", 4)}));
    EXPECT_EQ(accepted(with_member("uid", "4294967295")).uid, 4294967295U);
    EXPECT_EQ(accepted(with_member("env", R"([["A","1"],["A","2"],["","x=y"]])")).env,
              (EnvPairs{{"A", "1"}, {"A", "2"}, {"", "x=y"}}));
}

TEST(LaunchSpec, ReaderRefusalsNameTheFault) {
    struct Case {
        std::string document;
        std::string expected;  // the start of the message
    };
    // Out-of-range integers give "invalid value", while 1e3 and 2^64 give "invalid type" because
    // they are no longer integers. An over-long tuple or array gives "trailing characters" rather
    // than a length error. The egress_proxy_port cases reach that member by splicing text after
    // gid. Appending " x" to a complete valid document tests trailing input.
    const Case cases[] = {
        {"", "EOF while parsing a value"},
        {"   ", "EOF while parsing a value"},
        {"{}", "missing field `program`"},
        {with_member("uid", ""), "missing field `uid`"},
        {with_member("env", R"([], "env": [])"), "duplicate field `env`"},
        {with_member("program", R"("Shell")"), "invalid type: unit variant, expected struct variant"},
        {with_member("program", R"({"Bash":{"shell":"/bin/sh","command":"true"}})"),
         "unknown variant `Bash`"},
        {with_member("program", R"({"Shell":{"shell":"/bin/sh","command":"true"},"Executable":{}})"),
         "invalid length 2"},
        {with_member("program", R"({"Shell":{"shell":"/bin/sh"}})"), "missing field `command`"},
        {with_member("program", R"({"Shell":["/bin/sh"]})"),
         "invalid length 1, expected struct variant SpecProgram::Shell with 2 elements"},
        {with_member("program", R"({"Executable":{"path":"p","args":"a"}})"), "invalid type: string \"a\""},
        {with_member("program", "[]"), "invalid type"},
        {with_member("uid", "4294967296"), "invalid value"},
        {with_member("uid", "-1"), "invalid value"},
        {with_member("gid", "1.5"), "invalid type"},
        {with_member("limits", R"({"processes":-1,"open_files":2,"cpu_seconds":3,"file_size_bytes":4,)"
                               R"("core_bytes":5})"),
         "invalid value"},
        {with_member("limits", R"({"processes":1e3,"open_files":2,"cpu_seconds":3,"file_size_bytes":4,)"
                               R"("core_bytes":5})"),
         "invalid type"},
        {with_member("limits", R"({"processes":18446744073709551616,"open_files":2,"cpu_seconds":3,)"
                               R"("file_size_bytes":4,"core_bytes":5})"),
         "invalid type"},
        {with_member("limits", R"({"processes":1,"processes":1})"), "duplicate field `processes`"},
        {with_member("limits", R"({"processes":1,"open_files":2})"), "missing field `cpu_seconds`"},
        {with_member("limits", "[1,2,3,4,5]"), "invalid length 5, expected struct LimitSpec with 6 elements"},
        {with_member("env", R"([["A"]])"), "invalid length 1, expected a tuple of size 2"},
        {with_member("env", R"([["A","1","2"]])"), "trailing characters"},
        {with_member("env", R"({"A":"1"})"), "invalid type: map, expected a sequence"},
        {with_member("read_deny", R"("/p")"), "invalid type: string \"/p\", expected a sequence"},
        {with_member("read_deny", "[1]"), "invalid type: integer `1`, expected path string"},
        {with_member("workspace_root", "null"), "invalid type: null, expected path string"},
        {with_member("overlay", R"({"lower":"/l","upper":"/u"})"), "missing field `work`"},
        {with_member("overlay", R"(["/l","/u"])"),
         "invalid length 2, expected struct OverlayLayers with 3 elements"},
        {with_member("network", "1"), "invalid type: integer `1`"},
        {with_member("gid", R"(0,"egress_proxy_port":1,"egress_proxy_port":2)"),
         "duplicate field `egress_proxy_port`"},
        {with_member("gid", R"(0,"egress_proxy_port":65536)"), "invalid value: integer `65536`"},
        {with_member("gid", R"(0,"egress_proxy_port":-1)"), "invalid value"},
        {with_member("gid", R"(0,"egress_proxy_port":"x")"), "invalid type: string \"x\""},
        {"[" + kElevenElements + ",2,8080]", "trailing characters"},
        {"[" + kElevenElements + "]", "invalid length 11, expected struct LaunchSpec with 12 elements"},
        {"[" + kElevenElements + ",2,3]", "trailing characters"},
        {with_member("", "") + " x", "trailing characters"},
        {"42", "invalid type: integer `42`, expected struct LaunchSpec"},
    };
    for (const Case& c : cases) {
        const auto read = parse_launch_spec(c.document);
        ASSERT_FALSE(read.has_value()) << c.document;
        // substr of a shorter message returns the whole message, which then fails the comparison
        // instead of reading past the end.
        EXPECT_EQ(read.error().substr(0, c.expected.size()), c.expected) << c.document << "\n"
                                                                         << read.error();
        // Every refusal must also carry a position.
        EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
    }
}

}  // namespace
}  // namespace zenlow
