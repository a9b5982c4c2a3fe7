#include "shell/exec/command_environment.h"

#include <gtest/gtest.h>

namespace zenlow {
namespace {

using namespace std::string_literals;

TEST(CommandEnvironment, BlockItemsSplitAtTheFirstEquals) {
    const auto entries = environment_block_entries("A=1\0\0B\0C==x\0=v\0D=\xff\0"s);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"A", "1"}, {"C", "=x"}, {"", "v"}, {"D", "\xef\xbf\xbd"}};
    EXPECT_EQ(entries, expected);
    EXPECT_TRUE(environment_block_entries("").empty());
    EXPECT_EQ(environment_block_entries("E=last"),
              (std::vector<std::pair<std::string, std::string>>{{"E", "last"}}));
}

TEST(CommandEnvironment, DifferencesAreListedInNameOrder) {
    const CommandEnvironment expected{{"PATH", "/bin"}};
    EXPECT_EQ(diff_environments(expected, "PATH=/usr/bin\0PWD=/x\0"s),
              "PATH differs (/usr/bin instead of /bin)");
    EXPECT_EQ(diff_environments_strict(expected, "PATH=/usr/bin\0PWD=/x\0"s),
              "PATH differs (/usr/bin instead of /bin); PWD is present but not allowlisted");
    EXPECT_EQ(diff_environments(expected, "PATH=/x\0PATH=/bin\0SHLVL=1\0_=/usr/bin/env\0OLDPWD=/\0"s),
              std::nullopt);
    EXPECT_EQ(diff_environments({{"A", "1"}, {"B", "2"}}, "B=2\0Z=9\0"s),
              "A is missing; Z is present but not allowlisted");
    EXPECT_EQ(diff_environments_strict({}, ""), std::nullopt);
}

TEST(CommandEnvironment, NetworkVariablesNeedAllowPortAndCredential) {
    ValidatedShellPolicy policy;
    policy.shell = "/usr/bin/dash";
    RunLayout layout;
    auto plain = build_shell_environment(policy, layout, "/mnt/scratch");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->size(), 13u);
    EXPECT_EQ(plain->at("TERM"), "dumb");
    EXPECT_EQ(plain->at("LANG"), "C.UTF-8");
    EXPECT_EQ(plain->at("TMPDIR"), "/mnt/scratch");
    EXPECT_EQ(plain->at("SHELL"), "/usr/bin/dash");
    EXPECT_EQ(plain->at("GIT_CONFIG_COUNT"), "2");
    EXPECT_EQ(plain->at("GIT_CONFIG_KEY_0"), "credential.helper");
    EXPECT_EQ(plain->at("GIT_CONFIG_VALUE_0"), "");
    EXPECT_EQ(plain->at("GIT_CONFIG_KEY_1"), "gc.autoDetach");
    EXPECT_EQ(plain->at("GIT_CONFIG_VALUE_1"), "false");
    EXPECT_EQ(plain->at("USER"), plain->at("LOGNAME"));

    policy.allow_network = true;
    policy.egress_proxy_port = 3129;
    policy.lang = "de_DE.UTF-8";
    EXPECT_EQ(build_shell_environment(policy, layout, "/mnt/scratch")->size(), 13u);
    layout.proxy_credential = "abc";
    auto networked = build_shell_environment(policy, layout, "/mnt/scratch");
    ASSERT_TRUE(networked);
    EXPECT_EQ(networked->size(), 21u);
    EXPECT_EQ(networked->at("LANG"), "de_DE.UTF-8");
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        EXPECT_EQ(networked->at(name), "http://zenlow:abc@127.0.0.1:3129") << name;
    }
    EXPECT_EQ(networked->at("NO_PROXY"), "");
    EXPECT_EQ(networked->at("no_proxy"), "");
    policy.allow_network = false;
    EXPECT_EQ(build_shell_environment(policy, layout, "/mnt/scratch")->size(), 13u);
}

}  // namespace
}  // namespace zenlow
