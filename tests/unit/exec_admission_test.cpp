/*
 * Tests admit_exec, which checks an exec request against a bound root, a shared count of running
 * commands, the request's time-out and its command. It returns either the first refusal or an
 * admitted request that holds one slot on that count until it is destroyed. Helpers build roots
 * with a chosen shell setup and sandbox-checked flag, and requests with a chosen command and
 * optional time-out. The file also tests take_exec_slot's cap of four and how an exec id is
 * derived from a request id.
 */
#include "shell/ops/exec_admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zenlow {
namespace {

// The root has a fixed path and no open descriptor; checked sets sandbox_checked, which admission
// tests after the shell setup and before the limit.
std::shared_ptr<BoundRoot> root_with(ShellSetup setup, bool checked) {
    auto root = std::make_shared<BoundRoot>("/var/tmp/ws", std::move(setup), UniqueFd());
    root->sandbox_checked.store(checked);
    return root;
}

// The admitted test reads the shell "/bin/sh" back through the admitted request's policy, so the
// policy reaches it shared rather than rebuilt.
ShellSetup ready() {
    auto policy = std::make_shared<ValidatedShellPolicy>();
    policy->workspace_root = "/var/tmp/ws";
    policy->scratch_parent = "/var/tmp/protected/scratch";
    policy->shell = "/bin/sh";
    return ShellReady{policy};
}

// The request id "e" and root id "root-1" are fixed; an unset timeout_ms selects the default,
// which the slot test shows is 120000 ms.
ExecRequest exec_request(std::string command, std::optional<std::uint64_t> timeout_ms = std::nullopt) {
    return ExecRequest{"e", "root-1", std::move(command), timeout_ms, std::nullopt};
}

// The first refusal wins: root and sandbox before the limit, the limit
// before the time-out, the time-out before the command.
TEST(ExecAdmission, RefusalsInOrder) {
    const auto checked = root_with(ready(), true);
    const auto not_configured = root_with(ShellNotConfigured{}, true);
    const auto refused = root_with(ShellUnavailable{"the shell scratch parent overlaps the workspace"}, true);
    const auto unchecked = root_with(ready(), false);
    // A null root stands for an unknown root handle; running is the count already taken before
    // admit_exec is called.
    struct Case {
        const BoundRoot* root;
        ExecRequest request;
        std::size_t running;
        ResponseError error;
    };
    // Each case passes every check before the one it expects to fail, so the order is proven: the
    // limit case uses running 4 with a zero time-out, and the zero time-out case uses running 3,
    // one under the cap of four.
    const std::vector<Case> cases = {
        {nullptr, exec_request(""), 0, {ErrorCode::StaleContext, "unknown root handle"}},
        {not_configured.get(),
         exec_request("", 0),
         4,
         {ErrorCode::ToolUnavailable, "shell commands are not configured for this workspace"}},
        {refused.get(),
         exec_request("", 0),
         4,
         {ErrorCode::ToolUnavailable, "the shell scratch parent overlaps the workspace"}},
        {unchecked.get(),
         exec_request("", 0),
         4,
         {ErrorCode::ToolUnavailable,
          "shell commands are unavailable until the sandbox check passes on this computer"}},
        {checked.get(),
         exec_request("", 0),
         4,
         {ErrorCode::LimitExceeded, "at most 4 shell commands may run at once"}},
        {checked.get(), exec_request("", 0), 3, {ErrorCode::InvalidArguments, "timeout must be positive"}},
        {checked.get(),
         exec_request("true", 600001),
         0,
         {ErrorCode::InvalidArguments, "timeout may not exceed 600 seconds"}},
        {checked.get(),
         exec_request(""),
         0,
         {ErrorCode::InvalidArguments, "the command must be 1-65536 bytes without NUL characters"}},
        {checked.get(),
         exec_request(std::string("a\0b", 3)),
         0,
         {ErrorCode::InvalidArguments, "the command must be 1-65536 bytes without NUL characters"}},
        {checked.get(),
         exec_request(std::string(65537, ':')),
         0,
         {ErrorCode::InvalidArguments, "the command must be 1-65536 bytes without NUL characters"}},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh counter, so a slot leaked by one case cannot cause a refusal in
        // the next.
        std::atomic<std::size_t> running{c.running};
        auto admitted = admit_exec(c.request, c.root, running);
        ASSERT_FALSE(admitted.has_value()) << c.error.message;
        EXPECT_EQ(admitted.error(), c.error);
        // A refusal holds no slot.
        EXPECT_EQ(running.load(), c.running) << c.error.message;
    }
}

TEST(ExecAdmission, AdmittedRequestHoldsASlotUntilDropped) {
    const auto root = root_with(ready(), true);
    std::atomic<std::size_t> running{0};
    {
        // 65536 bytes and 600000 ms are the largest values accepted, one above each is refused in
        // the table above.
        auto admitted = admit_exec(exec_request(std::string(65536, ' '), 600000), root.get(), running);
        ASSERT_TRUE(admitted.has_value());
        EXPECT_EQ(admitted->limits.timeout, std::chrono::milliseconds(600000));
        EXPECT_EQ(admitted->policy->shell, "/bin/sh");
        EXPECT_EQ(running.load(), 1u);
        // A second admission while the first is alive raises the count to 2; each admitted request
        // owns its own slot.
        auto defaulted = admit_exec(exec_request("true"), root.get(), running);
        ASSERT_TRUE(defaulted.has_value());
        EXPECT_EQ(defaulted->limits.timeout, std::chrono::milliseconds(120000));
        EXPECT_EQ(running.load(), 2u);
    }
    // Leaving the scope destroys both admitted requests, and each gives back its slot.
    EXPECT_EQ(running.load(), 0u);
}

TEST(ExecAdmission, FourSlotsAtMost) {
    std::atomic<std::size_t> running{0};
    std::vector<ExecSlot> slots;
    for (int i = 0; i < 4; ++i) {
        auto slot = take_exec_slot(running);
        ASSERT_TRUE(slot.has_value());
        slots.push_back(std::move(*slot));
    }
    // A fifth take fails while four are held, and the failed take leaves the count at 4.
    EXPECT_FALSE(take_exec_slot(running).has_value());
    slots.pop_back();
    // Dropping one slot brings the count to 3; the new take raises it to 4, but its result is a
    // temporary destroyed at the end of the statement, so the count is 3 again.
    EXPECT_TRUE(take_exec_slot(running).has_value());
    EXPECT_EQ(running.load(), 3u);
}

// Only ASCII letters and digits of the request id are kept, at most 32, after "exec-": 31 x's,
// then "-_" dropped, then "y" as the 32nd, and "z" cut. Non-ASCII bytes and an empty id leave only
// "exec-".
TEST(ExecAdmission, ExecIdKeepsTheFirst32LettersAndDigits) {
    const struct {
        std::string request_id;
        std::string exec_id;
    } cases[] = {
        {"abc-DEF_123!xyz", "exec-abcDEF123xyz"},
        {"\xC3\xA9\xC3\xA9", "exec-"},
        {"", "exec-"},
        {std::string(40, 'q'), "exec-" + std::string(32, 'q')},
        {"a-1", "exec-a1"},
        {std::string(31, 'x') + "-_" + "yz", "exec-" + std::string(31, 'x') + "y"},
    };
    for (const auto& c : cases) EXPECT_EQ(exec_id_from_request_id(c.request_id), c.exec_id) << c.request_id;
}

}  // namespace
}  // namespace zenlow
