/*
 * Tests decode_request, which turns one JSON payload into a variant of request types. A request is
 * written either as an object tagged by "op" or as an array holding the op followed by the fields
 * in a fixed order. Each refusal starts with a fixed prefix and may end with " at line L column
 * C". The helpers compare the text in between. Further tests check each op's name, worker, id and
 * root handle through the request_* accessors, that both forms decode to the same values, and that
 * bind_root keeps its shell member as raw text.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "common/json_reader.h"
#include "protocol/request.h"

namespace zenlow {
namespace {

constexpr const char* kPrefix = "invalid helper request: ";

// The refusal without its prefix and position, or "accepted".
std::string decode_refusal(std::string_view payload) {
    auto request = decode_request(payload);
    if (request) return "accepted";
    std::string message = request.error();
    EXPECT_EQ(message.rfind(kPrefix, 0), 0u) << message;
    message.erase(0, std::string_view(kPrefix).size());
    return message.substr(0, message.find(" at line "));
}

// The op names in variant order, 23 of them, the same order as the rows of the per-operation test.
// Op names are case-sensitive, so "Handshake" is refused with this full list.
const std::string kUnknownHandshake =
    "unknown variant `Handshake`, expected one of `handshake`, `bind_root`, `release_root`, `cancel`, `read`, "
    "`read_window`, `inspect_artifact`, `write_artifact_chunk`, `publish_artifact`, `read_artifact_chunk`, "
    "`list`, `glob`, `grep`, `write_atomic`, `remove`, `rename`, `exec`, `proceed_to_freeze`, `discard`, "
    "`apply_changeset`, `drop_frozen`, `canary`, `recover`";

// Builds levels - 1 nested arrays inside the request object. For example, levels 3 gives
// "junk":[[]], three levels deep in all. The table shows 127 levels accepted and 128 refused.
std::string nested_member(int levels) {
    // The request object is the first level.
    return R"({"op":"handshake","id":"a","junk":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           "}";
}

TEST(DecodeRequest, RefusalTable) {
    struct Case {
        std::string payload;
        std::string outcome;
    };
    // max_bytes takes only a JSON integer from 0 to 18446744073709551615. 1e3 is reported as the
    // float 1000.0, and one past that maximum is read as a float and refused as a type error.
    const std::string read = R"({"op":"read","id":"a","root_handle":"r","path":"p","max_bytes":)";
    // Parts may be objects, or arrays ordered path, size, sha256, mixed in one list. A lone object
    // or a bare string is refused.
    const std::string publish = R"({"op":"publish_artifact","id":"a","root_handle":"r","target":"t",)"
                                R"("expected_size":1,"expected_sha256":"h","sources":)";
    // expected_identity takes an object with device and file, or a two-element array. The shell
    // member may be any JSON value.
    const std::string bind = R"({"op":"bind_root","id":"a","root":"/w","protected_paths":[],"expected_identity":)";
    // The op is settled before any other member is checked: an integer id placed before
    // "op":"nope" still gives the unknown-variant message. Known fields may not repeat, but
    // unknown members such as "zz" may. Array length errors count the elements after the op. A
    // lone surrogate escape, trailing text and a leading byte-order mark are refused, while
    // trailing whitespace is accepted.
    const Case cases[] = {
        // The op.
        {R"({"op":"Handshake","id":"x"})", kUnknownHandshake},
        {R"({"op":"hand shake","id":"x"})", "unknown variant `hand shake`, expected one of `handshake`,"},
        {R"({"op":5,"id":"x"})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"id":"x"})", "missing field `op`"},
        {"[]", "missing field `op`"},
        {R"({"op":"handshake","op":"handshake","id":"x"})", "duplicate field `op`"},
        {R"({"id":5,"root_handle":1,"op":"nope"})", "unknown variant `nope`"},
        {"5", "invalid type: integer `5`, expected internally tagged enum Request"},
        {"\"handshake\"", "invalid type: string \"handshake\", expected internally tagged enum Request"},
        // Fields by name.
        {R"({"op":"handshake","id":"a","id":"b"})", "duplicate field `id`"},
        {R"({"op":"read","id":5,"root_handle":1})", "invalid type: integer `5`, expected a string"},
        {R"({"op":"read","id":"a"})", "missing field `root_handle`"},
        {R"({"op":"read","id":null,"root_handle":"r","path":"p","max_bytes":1})",
         "invalid type: null, expected a string"},
        {read + "-1}", "invalid value: integer `-1`, expected usize"},
        {read + "1.0}", "invalid type: floating point `1.0`, expected usize"},
        {read + "1e3}", "invalid type: floating point `1000.0`, expected usize"},
        {read + "18446744073709551616}", "invalid type: floating point `1.8446744073709552e19`, expected usize"},
        {read + "\"1\"}", "invalid type: string \"1\", expected usize"},
        {read + "18446744073709551615}", "accepted"},
        {R"({"op":"inspect_artifact","id":"a","root_handle":"r","path":"p","prefix_size":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"op":"glob","id":"a","root_handle":"r","path":"p","pattern":"*","include_ignored":1,"limit":1})",
         "invalid type: integer `1`, expected a boolean"},
        {bind + R"({"device":"1","file":"2"},"protected_paths":[]})", "duplicate field `protected_paths`"},
        {bind + R"(["1","2"],"shell":{"x":[1]}})", "accepted"},
        {bind + R"(["1"]})", "invalid length 1, expected struct ExpectedIdentity with 2 elements"},
        {bind + R"(7})", "invalid type: integer `7`, expected struct ExpectedIdentity"},
        {bind + R"({"device":"1"}})", "missing field `file`"},
        {R"({"op":"bind_root","id":"a","root":"/w","expected_identity":["1","2"],"protected_paths":[1]})",
         "invalid type: integer `1`, expected a string"},
        // Array form.
        {R"(["write_atomic","a","r","p","Zg=="])",
         "invalid length 4, expected struct variant Request::WriteAtomic with 5 elements"},
        {R"(["write_atomic","a","r","p","Zg==",null])", "accepted"},
        {R"(["write_atomic","a","r","p","Zg==",null,1])", "invalid length 6, expected 5 elements in sequence"},
        {R"(["write_atomic",1,"r","p"])", "invalid type: integer `1`, expected a string"},
        {R"(["handshake"])", "invalid length 0, expected struct variant Request::Handshake with 1 element"},
        {R"(["handshake","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["handshake","a",1,2,3,4,5,6,7,8,9,10,11,12,13,14])", "invalid length 15, expected 1 element in sequence"},
        {R"(["handshake",5,1])", "invalid type: integer `5`, expected a string"},
        {R"({"op":"handshake","id":"a","path":1,"path":2,"path":3,"zz":1,"zz":2})", "accepted"},
        {R"({"op":"read","id":"a","id":"a","id":"a"})", "duplicate field `id`"},
        // Parts of sources in both forms.
        {publish + R"([{"path":"a","sha256":"h","size":1},["b",2,"h"]]})", "accepted"},
        {publish + R"([["p",3]]})", "invalid length 2, expected struct ArtifactPart with 3 elements"},
        {publish + R"(["p"]})", "invalid type: string \"p\", expected struct ArtifactPart"},
        {publish + R"({"path":"p"}})", "invalid type: map, expected a sequence"},
        {publish + R"([{"path":"p","size":1}]})", "missing field `sha256`"},
        {publish + R"([["p",-3,"h"]]})", "invalid value: integer `-3`, expected u64"},
        // The document around the request.
        {nested_member(127), "accepted"},
        {nested_member(128), "recursion limit exceeded"},
        {"{\"op\":\"handshake\",\"id\":\"a\"}\r\n\t ", "accepted"},
        {R"({"op":"handshake","id":"a"}x)", "trailing characters"},
        {R"({"op":"handshake","id":"a"}{})", "trailing characters"},
        {R"({"op":"handshake","id":"a","path":"x","junk":[[{}]]})", "accepted"},
        {R"({"op":"handshake","id":"a","junk":"\ud800"})", "unexpected end of hex escape"},
        {"", "EOF while parsing a value"},
        {R"({"op":"handshake","id":"a")", "EOF while parsing an object"},
        {"\xef\xbb\xbf{\"op\":\"handshake\",\"id\":\"a\"}", "expected value"},
    };
    // Only the full op list and "accepted" are compared whole. Every other row is matched on its
    // leading text, so message tails may grow without breaking the table.
    for (const Case& c : cases) {
        const std::string outcome = decode_refusal(c.payload);
        if (c.outcome == kUnknownHandshake || c.outcome == "accepted") {
            EXPECT_EQ(outcome, c.outcome) << c.payload;
        } else {
            EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << c.payload;
        }
    }
}

TEST(DecodeRequest, RefusalsCarryTheReadersPosition) {
    struct Case {
        std::string payload;
        std::string message;
    };
    const Case cases[] = {
        // Found after the document closed: placed at its closing bracket.
        {R"({"op":"read","id":"a"})", "missing field `root_handle` at line 1 column 22"},
        {"{\"id\":5,\n\"op\":\"read\"}", "invalid type: integer `5`, expected a string at line 2 column 12"},
        {R"(["handshake"])", "invalid length 0, expected struct variant Request::Handshake with 1 element at line 1 "
                             "column 13"},
        // Found while reading: placed where the reader stood.
        {"{\"op\":\n\"nope\",\"id\":5}", "unknown variant `nope`, expected one of `handshake`"},
        {"{\"op\":\"handshake\",\"id\":\"a\"}\n x", "trailing characters at line 2 column 2"},
    };
    for (const Case& c : cases) {
        auto request = decode_request(c.payload);
        ASSERT_FALSE(request) << c.payload;
        // Compares the prefix plus the expected message, and allows more text after it.
        EXPECT_EQ(request.error().substr(0, std::string_view(kPrefix).size() + c.message.size()), kPrefix + c.message)
            << c.payload;
    }
    // The complete message for an unknown op, with its list of names and its position.
    EXPECT_EQ(decode_request("{\"op\":\n\"nope\",\"id\":5}").error().substr(std::string_view(kPrefix).size()),
              unknown_variant_message("nope", kOpNames) + " at line 2 column 6");
}

TEST(DecodeRequest, ObjectAndArrayFormsGiveTheSameRequest) {
    for (const char* payload : {R"({"id":"a","op":"handshake"})", R"({"op":"handshake","id":"a"})",
                                R"(["handshake","a"])", R"({"op":"hand\u0073hake","\u0069d":"a"})"}) {
        auto request = decode_request(payload);
        ASSERT_TRUE(request) << payload << ": " << request.error();
        EXPECT_EQ(request_op_name(*request), "handshake");
        EXPECT_EQ(request_id(*request), "a");
    }

    // The largest u64 size survives unchanged. An object part may list its members in any order,
    // while an array part is ordered path, size, sha256, as the expected ArtifactPart values show.
    auto object = decode_request(R"({"op":"publish_artifact","id":"p","root_handle":"r","target":"t",)"
                                 R"("expected_size":18446744073709551615,"expected_sha256":"h",)"
                                 R"("sources":[{"sha256":"h1","size":1,"path":"a"},["b",2,"h2"]]})");
    ASSERT_TRUE(object) << object.error();
    const auto& publish = std::get<PublishArtifactRequest>(*object);
    EXPECT_EQ(publish.expected_size, 18446744073709551615u);
    EXPECT_EQ(publish.sources, (std::vector<ArtifactPart>{{"a", 1, "h1"}, {"b", 2, "h2"}}));

    // The sixth array element fills expected_revision, and null leaves it empty.
    auto array = decode_request(R"(["write_atomic","w","r","p","Zg==","rev"])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(std::get<WriteAtomicRequest>(*array).expected_revision, "rev");
    auto absent = decode_request(R"(["write_atomic","w","r","p","Zg==",null])");
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_EQ(std::get<WriteAtomicRequest>(*absent).expected_revision, std::nullopt);
}

// The shell policy is decoded later by bind_root, which refuses repeated
// members: its raw text must keep them and their order.
TEST(DecodeRequest, BindRootKeepsTheShellValueAsWritten) {
    const std::string head = R"({"op":"bind_root","id":"b","root":"/w","expected_identity":{"device":"1","file":"2"},)"
                             R"("protected_paths":["/p","/q"])";
    // The shell object is kept character for character, including its repeated "shell" member, so
    // bind_root can refuse it later.
    auto kept = decode_request(head + R"(,"shell":{"shell":"/bin/sh","allow_network":false,"shell":"x"}})");
    ASSERT_TRUE(kept) << kept.error();
    const auto& bind = std::get<BindRootRequest>(*kept);
    EXPECT_EQ(bind.shell, R"({"shell":"/bin/sh","allow_network":false,"shell":"x"})");
    EXPECT_EQ(bind.expected_identity, (ExpectedIdentity{"1", "2"}));
    EXPECT_EQ(bind.protected_paths, (std::vector<std::string>{"/p", "/q"}));
    // A missing shell member and an explicit null both leave shell empty.
    for (const std::string& tail : {std::string("}"), std::string(R"(,"shell":null})")}) {
        auto none = decode_request(head + tail);
        ASSERT_TRUE(none) << none.error();
        EXPECT_EQ(std::get<BindRootRequest>(*none).shell, std::nullopt);
    }
}

// Every operation's field table, by name: op name, worker, id and root handle.
TEST(DecodeRequest, EveryOperationDecodesFromItsMembers) {
    using W = RequestWorker;
    struct Case {
        std::string payload;
        const char* op;
        W worker;
        const char* root_handle;  // nullptr when the op names none
    };
    const Case cases[] = {
        {R"({"op":"handshake","id":"i"})", "handshake", W::Inline, nullptr},
        {R"({"op":"bind_root","id":"i","root":"/","expected_identity":["1","2"],"protected_paths":[]})",
         "bind_root", W::Inline, nullptr},
        {R"({"op":"release_root","id":"i","root_handle":"h"})", "release_root", W::Inline, "h"},
        {R"({"op":"cancel","id":"i","request_id":"q"})", "cancel", W::Inline, nullptr},
        {R"({"op":"read","id":"i","root_handle":"h","path":"p","max_bytes":1})", "read", W::File, "h"},
        {R"({"op":"read_window","id":"i","root_handle":"h","path":"p","offset":1,"line_offset":2,"limit":3,)"
         R"("max_output_bytes":4,"max_line_scalars":5,"max_image_bytes":6})",
         "read_window", W::File, "h"},
        {R"({"op":"inspect_artifact","id":"i","root_handle":"h","path":"p"})", "inspect_artifact", W::File, "h"},
        {R"({"op":"write_artifact_chunk","id":"i","root_handle":"h","path":"p","bytes":""})",
         "write_artifact_chunk", W::File, "h"},
        {R"({"op":"publish_artifact","id":"i","root_handle":"h","sources":[],"target":"t","expected_size":0,)"
         R"("expected_sha256":"s"})",
         "publish_artifact", W::File, "h"},
        {R"({"op":"read_artifact_chunk","id":"i","root_handle":"h","path":"p","expected_revision":"v",)"
         R"("offset":0,"count":1})",
         "read_artifact_chunk", W::File, "h"},
        {R"({"op":"list","id":"i","root_handle":"h","path":"p","max_entries":1})", "list", W::File, "h"},
        {R"({"op":"glob","id":"i","root_handle":"h","path":"p","pattern":"*","include_ignored":true,"limit":1})",
         "glob", W::File, "h"},
        {R"({"op":"grep","id":"i","root_handle":"h","path":"p","pattern":"x","literal":true,"ignore_case":false,)"
         R"("include":"*.c","exclude":null,"context":0,"limit":1})",
         "grep", W::File, "h"},
        {R"({"op":"write_atomic","id":"i","root_handle":"h","path":"p","bytes":""})", "write_atomic", W::File, "h"},
        {R"({"op":"remove","id":"i","root_handle":"h","path":"p","kind":"file"})", "remove", W::File, "h"},
        {R"({"op":"rename","id":"i","root_handle":"h","from":"a","to":"b"})", "rename", W::File, "h"},
        {R"({"op":"exec","id":"i","root_handle":"h","command":"c","timeout_ms":5})", "exec", W::Shell, "h"},
        {R"({"op":"proceed_to_freeze","id":"i","request_id":"q"})", "proceed_to_freeze", W::Inline, nullptr},
        {R"({"op":"discard","id":"i","request_id":"q"})", "discard", W::Inline, nullptr},
        {R"({"op":"apply_changeset","id":"i","root_handle":"h","frozen_handle":"f"})", "apply_changeset",
         W::Shell, "h"},
        {R"({"op":"drop_frozen","id":"i","frozen_handle":"f"})", "drop_frozen", W::Inline, nullptr},
        {R"({"op":"canary","id":"i","root_handle":"h"})", "canary", W::Shell, "h"},
        {R"({"op":"recover","id":"i","scratch_parent":"/s"})", "recover", W::Shell, nullptr},
    };
    // The table must cover every op. Each row's position must equal the variant index its payload
    // decodes to, so the rows follow the variant's order.
    ASSERT_EQ(std::size(cases), kOpCount);
    for (std::size_t index = 0; index < kOpCount; ++index) {
        const Case& c = cases[index];
        auto request = decode_request(c.payload);
        ASSERT_TRUE(request) << c.payload << ": " << request.error();
        EXPECT_EQ(request->index(), index) << c.payload;
        EXPECT_EQ(request_op_name(*request), c.op);
        EXPECT_EQ(request_worker(*request), c.worker) << c.op;
        EXPECT_EQ(request_id(*request), "i") << c.op;
        // Ops that name no root handle give nullptr. cancel, proceed_to_freeze and discard carry a
        // request_id instead.
        const std::string* handle = request_root_handle(*request);
        EXPECT_EQ(handle != nullptr, c.root_handle != nullptr) << c.op;
        if (handle != nullptr && c.root_handle != nullptr) {
            EXPECT_EQ(*handle, c.root_handle) << c.op;
        }
    }
}

}  // namespace
}  // namespace zenlow
