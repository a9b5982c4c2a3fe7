/*
 * Checks decode_shell_policy, which turns a JSON text into a shell policy or an error text. An
 * object names its fields and ignores unknown keys such as "extra"; an array gives the fields by
 * position. Absent optional fields and explicit nulls both leave optionals empty and
 * protected_paths empty. scratch_parent, allow_network and shell are required, and refusals are
 * compared word for word.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/exec/policy_decode.h"

namespace zenlow {
namespace {

TEST(DecodeShellPolicy, ObjectAndArrayForms) {
    const auto full = decode_shell_policy(
        R"({"shell":"/bin/sh","scratch_parent":"/s","allow_network":true,"egress_proxy_port":3128,)"
        R"("lang":"C","memory_max_bytes":18446744073709551615,"protected_paths":["/p","/q"],"extra":[1]})");
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->shell, "/bin/sh");
    EXPECT_EQ(full->scratch_parent, "/s");
    EXPECT_TRUE(full->allow_network);
    EXPECT_EQ(full->egress_proxy_port, std::optional<std::uint16_t>(3128));
    EXPECT_EQ(full->lang, std::optional<std::string>("C"));
    // memory_max_bytes accepts the largest 64-bit unsigned value, 2^64 - 1, unchanged.
    EXPECT_EQ(full->memory_max_bytes, std::optional<std::uint64_t>(18446744073709551615ULL));
    EXPECT_EQ(full->protected_paths, (std::vector<std::string>{"/p", "/q"}));

    const auto minimal = decode_shell_policy(
        R"({"scratch_parent":"/s","allow_network":false,"shell":"/bin/sh","lang":null,"egress_proxy_port":null})");
    ASSERT_TRUE(minimal.has_value()) << minimal.error();
    EXPECT_FALSE(minimal->egress_proxy_port.has_value());
    EXPECT_FALSE(minimal->lang.has_value());
    EXPECT_FALSE(minimal->memory_max_bytes.has_value());
    EXPECT_TRUE(minimal->protected_paths.empty());

    // In the array form the first, fourth and seventh positions carry scratch_parent, shell and
    // protected_paths, and the nulls leave their fields empty.
    const auto array = decode_shell_policy(R"(["/s",false,null,"/bin/sh",null,null,["/p"]])");
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(array->scratch_parent, "/s");
    EXPECT_EQ(array->shell, "/bin/sh");
    EXPECT_EQ(array->protected_paths, (std::vector<std::string>{"/p"}));
}

// Refusal texts carry no position: the value was cut out of the request.
TEST(DecodeShellPolicy, RefusalTexts) {
    // Missing required fields are reported one at a time in the order scratch_parent,
    // allow_network, shell. A repeated key is refused rather than one value winning, and a port of
    // 65536 is refused as outside u16.
    const struct {
        const char* raw;
        const char* message;
    } cases[] = {
        {"{}", "missing field `scratch_parent`"},
        {R"({"scratch_parent":"/s"})", "missing field `allow_network`"},
        {R"({"scratch_parent":"/s","allow_network":true})", "missing field `shell`"},
        {"5", "invalid type: integer `5`, expected struct ShellPolicy"},
        {R"("x")", "invalid type: string \"x\", expected struct ShellPolicy"},
        {R"({"scratch_parent":"/s","scratch_parent":"/t","allow_network":true,"shell":"/bin/sh"})",
         "duplicate field `scratch_parent`"},
        {R"({"scratch_parent":"/s","allow_network":"yes","shell":"/bin/sh"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"scratch_parent":"/s","allow_network":true,"shell":"/bin/sh","egress_proxy_port":65536})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"scratch_parent":"/s","allow_network":true,"shell":"/bin/sh","protected_paths":"/p"})",
         "invalid type: string \"/p\", expected a sequence"},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_shell_policy(c.raw);
        ASSERT_FALSE(decoded.has_value()) << c.raw;
        EXPECT_EQ(decoded.error(), c.message) << c.raw;
    }
}

}  // namespace
}  // namespace zenlow
