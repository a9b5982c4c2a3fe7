/*
 * Covers the component-wise path comparisons and validate_shell_policy. The fixture builds a real
 * tree under a TempTree. Each refusal case changes one field of a known-good policy, so the
 * expected message shows which check rejects it. The accepted cases show the canonical policy that
 * validation returns, and the last test shows that validation also creates the state directories
 * under the scratch parent.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/path_components.h"
#include "shell/exec/policy.h"
#include "shell/exec/state_dirs.h"
#include "temp_tree.h"

namespace zenlow {
namespace {

using testing::TempTree;

TEST(PathComponents, ComparesByComponentsNotByStringPrefix) {
    // Repeated or trailing slashes and "." components are ignored, but ".." is not resolved
    // lexically, so "/a/b/.." is not equal to "/a".
    EXPECT_TRUE(path_inside("/ws", "/ws"));
    EXPECT_TRUE(path_inside("/ws/a", "/ws"));
    EXPECT_TRUE(path_inside("/ws/a", "/ws/"));
    EXPECT_TRUE(path_inside("/ws//./a", "/ws"));
    EXPECT_TRUE(path_inside("/anything", "/"));
    EXPECT_FALSE(path_inside("/ws2", "/ws"));
    EXPECT_FALSE(path_inside("/ws", "/ws/a"));
    EXPECT_FALSE(path_inside("/ws/../etc", "/ws/etc"));
    EXPECT_TRUE(paths_equal("/a/./b/", "/a//b"));
    EXPECT_FALSE(paths_equal("/a/b/..", "/a"));
    // '-' (0x2D) sorts before '/' (0x2F) as bytes, but "/a/b" comes first by components.
    EXPECT_TRUE(path_less("/a/b", "/a-b"));
    EXPECT_FALSE(path_less("/a-b", "/a/b"));
    EXPECT_TRUE(path_less("/a", "/a/b"));
    // Components compare one at a time, so the first differing one decides. 'a' before 'b' wins
    // whatever byte follows.
    EXPECT_TRUE(path_less("/a/\xff", "/b"));
    EXPECT_EQ(join_path("/s/", "live"), "/s/live");
    EXPECT_EQ(join_path("/s", "live"), "/s/live");
}

// base/ws is the workspace, base/prot/scratch the scratch parent with
// base/prot protected, base/sh an executable shell.
class ShellPolicyValidation : public ::testing::Test {
protected:
    // Besides the layout in the class comment, ws-scratch shares the "ws" string prefix without
    // being inside ws, and sh0644 and sh0100 test the execute bits. sh.lnk is a symlink to sh.
    // prot/alias is a symlink whose target name contains a control character, so a clean-looking
    // path resolves to one.
    void SetUp() override {
        tree_.mkdir("ws");
        tree_.mkdir("ws/inner");
        tree_.mkdir("prot");
        tree_.mkdir("prot/scratch");
        tree_.mkdir("ws-scratch");
        tree_.mkdir("other");
        tree_.mkdir("shelldir");
        tree_.write("sh", "#!/bin/sh\n", 0755);
        tree_.write("sh0644", "", 0644);
        tree_.write("sh0100", "", 0100);
        tree_.write("plain", "");
        tree_.symlink(tree_ / "sh", "sh.lnk");
        tree_.mkdir("ctl\x01" "dir");
        tree_.symlink(tree_ / "ctl\x01" "dir", "prot/alias");
    }

    // This baseline passes every check, and each case changes one field from it.
    ShellPolicy good() const {
        ShellPolicy policy;
        policy.scratch_parent = tree_ / "prot/scratch";
        policy.shell = tree_ / "sh";
        policy.protected_paths = {tree_ / "prot"};
        return policy;
    }

    // Validates against base/ws as the workspace root. An accepted validation also creates the
    // state directories under the scratch parent, as the last test shows.
    MessageResult<ValidatedShellPolicy> validate(const std::function<void(ShellPolicy&)>& change) const {
        ShellPolicy policy = good();
        change(policy);
        return validate_shell_policy(tree_ / "ws", policy);
    }

    TempTree tree_;
};

TEST_F(ShellPolicyValidation, RefusalsInOrderWithExactMessages) {
    const std::string base = tree_.path();
    const struct {
        const char* name;
        std::function<void(ShellPolicy&)> change;
        std::string message;
    } cases[] = {
        {"scratch relative", [](ShellPolicy& p) { p.scratch_parent = "prot/scratch"; },
         "the scratch parent must be an absolute path"},
        {"scratch empty", [](ShellPolicy& p) { p.scratch_parent = ""; }, "the scratch parent must be an absolute path"},
        {"scratch control", [](ShellPolicy& p) { p.scratch_parent = "/var/tmp/a\nb"; },
         "the scratch parent contains control characters"},
        {"scratch missing", [&](ShellPolicy& p) { p.scratch_parent = base + "/nope"; },
         "the scratch parent could not be resolved: No such file or directory (os error 2)"},
        {"scratch resolves to control", [&](ShellPolicy& p) { p.scratch_parent = base + "/prot/alias"; },
         "the scratch parent resolves to a path with control characters"},
        {"scratch a file", [&](ShellPolicy& p) { p.scratch_parent = base + "/plain"; }, kScratchParentNotDirectory},
        {"scratch is workspace", [&](ShellPolicy& p) { p.scratch_parent = base + "/ws"; },
         kScratchParentOverlapsWorkspace},
        {"scratch inside workspace", [&](ShellPolicy& p) { p.scratch_parent = base + "/ws/inner"; },
         kScratchParentOverlapsWorkspace},
        {"scratch contains workspace", [&](ShellPolicy& p) { p.scratch_parent = base; },
         kScratchParentOverlapsWorkspace},
        {"no protected paths", [](ShellPolicy& p) { p.protected_paths.clear(); }, kNoProtectedPaths},
        {"protected missing", [&](ShellPolicy& p) { p.protected_paths.push_back(base + "/gone"); },
         "the protected path could not be resolved: No such file or directory (os error 2)"},
        {"protected relative", [&](ShellPolicy& p) { p.protected_paths.push_back("rel"); },
         "the protected path must be an absolute path"},
        {"scratch not protected", [&](ShellPolicy& p) { p.protected_paths = {base + "/other"}; },
         kScratchParentNotProtected},
        {"protected contains workspace", [&](ShellPolicy& p) { p.protected_paths = {base}; },
         kWorkspaceOverlapsProtected},
        {"protected is workspace", [&](ShellPolicy& p) { p.protected_paths.push_back(base + "/ws"); },
         kWorkspaceOverlapsProtected},
        {"protected inside workspace", [&](ShellPolicy& p) { p.protected_paths.push_back(base + "/ws/inner"); },
         kWorkspaceOverlapsProtected},
        {"shell relative", [](ShellPolicy& p) { p.shell = "sh"; }, "the shell must be an absolute path"},
        {"shell missing", [&](ShellPolicy& p) { p.shell = base + "/nosh"; },
         "the shell could not be resolved: No such file or directory (os error 2)"},
        {"shell a directory", [&](ShellPolicy& p) { p.shell = base + "/shelldir"; }, kShellNotRegular},
        {"shell 0644", [&](ShellPolicy& p) { p.shell = base + "/sh0644"; }, kShellNotExecutable},
        {"network without port", [](ShellPolicy& p) { p.allow_network = true; }, kNetworkWithoutPort},
        {"port 0 network on", [](ShellPolicy& p) {
             p.allow_network = true;
             p.egress_proxy_port = 0;
         }, kInvalidProxyPort},
        {"port 0 network off", [](ShellPolicy& p) { p.egress_proxy_port = 0; }, kInvalidProxyPort},
        {"lang with space", [](ShellPolicy& p) { p.lang = "en US"; }, kInvalidLocale},
        {"lang empty", [](ShellPolicy& p) { p.lang = ""; }, kInvalidLocale},
        {"lang 65 bytes", [](ShellPolicy& p) { p.lang = std::string(65, 'a'); }, kInvalidLocale},
        {"lang with colon", [](ShellPolicy& p) { p.lang = "en:US"; }, kInvalidLocale},
        {"memory 0", [](ShellPolicy& p) { p.memory_max_bytes = 0; }, kMemoryBudgetNotPositive},
    };
    // The scratch parent is checked for control characters both as given and after resolving.
    // Protected paths are resolved before the coverage check, and a port of 0 is refused even with
    // network off. lang must be 1 to 64 bytes with no space or colon. Every row leaves the other
    // fields valid, so only the intended check can fail.
    for (const auto& c : cases) {
        const auto result = validate(c.change);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.message) << c.name;
    }
    ShellPolicy policy = good();
    // The workspace root itself must be absolute, and "ws" is refused even with a good policy.
    EXPECT_EQ(validate_shell_policy("ws", policy).error(), "the workspace root must be an absolute path");
}

TEST_F(ShellPolicyValidation, AcceptedPoliciesAndTheirCanonicalForm) {
    const std::string base = tree_.path();
    // ws-scratch is accepted as a scratch parent although its name starts with "ws", since overlap
    // is judged by components. An owner-only execute bit (0100) counts as executable, lang may be
    // 64 bytes, and a budget of 1 byte is accepted.
    const std::function<void(ShellPolicy&)> accepted[] = {
        [&](ShellPolicy& p) {
            p.scratch_parent = base + "/ws-scratch";
            p.protected_paths = {base + "/ws-scratch"};
        },
        [&](ShellPolicy& p) { p.shell = base + "/sh0100"; },
        [](ShellPolicy& p) { p.lang = "en_US.UTF-8"; },
        [](ShellPolicy& p) { p.lang = "C"; },
        [](ShellPolicy& p) { p.lang = std::string(64, 'a'); },
        [](ShellPolicy& p) { p.memory_max_bytes = 1; },
        [](ShellPolicy& p) {
            p.allow_network = true;
            p.egress_proxy_port = 8080;
        },
    };
    for (std::size_t i = 0; i < std::size(accepted); ++i) {
        const auto result = validate(accepted[i]);
        EXPECT_TRUE(result.has_value()) << i << ": " << result.error();
    }

    const auto validated = validate([&](ShellPolicy& p) {
        p.shell = base + "/sh.lnk";
        p.egress_proxy_port = 8080;  // dropped: network is off
        // Validation resolves symlinks and "..", drops trailing slashes and merges duplicates, so
        // "prot/" and "prot/scratch/.." both become prot. It also adds the workspace root and
        // sorts the list, as the expectation below shows.
        p.protected_paths = {base + "/prot/", base + "/other", base + "/prot/scratch/..", base + "/ws-scratch"};
    });
    ASSERT_TRUE(validated.has_value()) << validated.error();
    EXPECT_EQ(validated->workspace_root, base + "/ws");
    EXPECT_EQ(validated->scratch_parent, base + "/prot/scratch");
    EXPECT_EQ(validated->shell, base + "/sh");
    // With network off, the port is cleared even though 8080 is valid.
    EXPECT_FALSE(validated->egress_proxy_port.has_value());
    EXPECT_EQ(validated->protected_paths,
              (std::vector<std::string>{base + "/other", base + "/prot", base + "/ws", base + "/ws-scratch"}));

    const auto networked = validate([](ShellPolicy& p) {
        p.allow_network = true;
        p.egress_proxy_port = 3128;
    });
    ASSERT_TRUE(networked.has_value());
    EXPECT_EQ(networked->egress_proxy_port, std::optional<std::uint16_t>(3128));
}

TEST_F(ShellPolicyValidation, StateDirectoriesAreCreatedAndExistingOnesKept) {
    const std::string scratch = tree_ / "prot/scratch";
    // A state directory that already exists keeps its own mode. frozen is made 0755 here and stays
    // so, while the others are created 0700.
    tree_.mkdir("prot/scratch/frozen", 0755);
    ASSERT_TRUE(validate([](ShellPolicy&) {}).has_value());
    for (const char* name : kStateDirectoryNames) {
        struct stat st;
        ASSERT_EQ(::lstat(join_path(scratch, name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 07777, std::string(name) == "frozen" ? 0755u : 0700u) << name;
    }
    // Binding again with the same scratch parent accepts what exists.
    EXPECT_TRUE(validate([](ShellPolicy&) {}).has_value());

    // A scratch parent the helper cannot write to (root writes anywhere, so
    // this runs as an ordinary user).
    tree_.mkdir("prot/locked", 0755);
    const std::string workspace = tree_ / "ws";
    ShellPolicy policy = good();
    policy.scratch_parent = tree_ / "prot/locked";
    // The lambda returns "" only when validation fails with exactly the permission error. Any
    // other outcome comes back as "accepted" or as its error text and shows in the comparison.
    EXPECT_EQ(testing::run_unprivileged([&]() -> std::string {
                  const auto result = validate_shell_policy(workspace, policy);
                  const std::string expected =
                      "could not prepare the shell scratch parent: Permission denied (os error 13)";
                  if (result) return "accepted";
                  return result.error() == expected ? "" : result.error();
              }),
              "");
}

}  // namespace
}  // namespace zenlow
