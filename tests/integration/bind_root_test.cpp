// bind_root, release_root and the shell policy seen from the application's
// side, through the real executable.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helper_process.h"

namespace zenlow::testing {
namespace {

using nlohmann::json;

// A private directory under `parent`, removed with everything in it.
class TempDir {
public:
    // std::string::data() is writable, so mkdtemp fills the pattern in place. A failure throws
    // with the parent named.
    explicit TempDir(const std::string& parent = "/var/tmp") {
        std::string pattern = parent + "/zenlow-bind-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + parent);
        path_ = pattern;
    }
    // The error_code overload keeps the destructor from throwing when removal fails.
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // chmod after mkdir makes the mode exact despite the umask: 0755 under umask 077 would
    // otherwise be 0700. Throws if the directory already exists.
    std::string mkdir(const std::string& name, mode_t mode = 0755) const {
        const std::string full = *this / name;
        if (::mkdir(full.c_str(), mode) != 0) throw std::runtime_error("mkdir " + full);
        ::chmod(full.c_str(), mode);
        return full;
    }

private:
    std::string path_;
};

// Device and inode as decimal strings, the form expected_identity takes. A path that cannot be
// stat'd gets "0" for both.
json identity_of(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {{"device", "0"}, {"file", "0"}};
    return {{"device", std::to_string(st.st_dev)}, {"file", std::to_string(st.st_ino)}};
}

// A bind_root request with no shell policy, whose expected identity is taken from the root as it
// is now.
json bind_request(const std::string& id, const std::string& root, json protected_paths = json::array()) {
    return {{"op", "bind_root"},
            {"id", id},
            {"root", root},
            {"expected_identity", identity_of(root)},
            {"protected_paths", std::move(protected_paths)}};
}

// The exact success answer: handles are numbered root-N in binding order.
json bound(const std::string& id, int handle, bool shell_profile) {
    return {{"id", id},
            {"ok", true},
            {"result", {{"root_handle", "root-" + std::to_string(handle)}, {"shell_profile", shell_profile}}}};
}

constexpr const char* kPseudo = "pseudo-filesystems are protected";
constexpr const char* kOverlap = "the selected workspace overlaps protected runtime data";
constexpr const char* kChanged = "workspace root changed before the capability was bound";

TEST(BindRoot, RefusalsWithExactCodesAndMessagesConsumeNoHandle) {
    TempDir temp;
    const std::string ws = temp.mkdir("ws");
    temp.mkdir("ws/inner");
    std::filesystem::create_directory_symlink(ws, temp / "ws.lnk");
    std::ofstream(temp / "file") << "x";
    // A directory under /run, used as a root in case 13.
    TempDir run_dir("/run");

    // The real device and inode, from which cases 21 to 23 build mismatching identities.
    const json id = identity_of(ws);
    const std::string device = id["device"], inode = id["file"];
    struct Case {
        json request;
        std::string code;
        std::string message;
    };
    // Returns a copy of the request with one member replaced.
    auto with = [&](json request, const char* key, json value) {
        request[key] = std::move(value);
        return request;
    };
    // Case 8 "/tmp/.." names "/", and case 4 is a symbolic link. Cases 17 and 18 overlap through a
    // path not yet made and through the link to ws. In cases 21 and 22 a leading "0" keeps the
    // number's value but is still refused, as is an inode one higher.
    const std::vector<Case> cases = {
        {bind_request("1", ""), "INVALID_PATH", "workspace root must be absolute"},
        {bind_request("2", "rel/x"), "INVALID_PATH", "workspace root must be absolute"},
        {bind_request("3", temp / "ws.lnk"), "INVALID_PATH", "symbolic links and junctions cannot be workspace roots"},
        {bind_request("4", "/proc/self"), "INVALID_PATH", "symbolic links and junctions cannot be workspace roots"},
        {bind_request("5", temp / "file"), "INVALID_PATH", "workspace root is not a directory"},
        {bind_request("6", temp / "missing"), "INVALID_PATH",
         "could not inspect workspace root: No such file or directory (os error 2)"},
        {bind_request("7", "/"), "INVALID_PATH", "filesystem roots are protected"},
        {bind_request("8", "/tmp/.."), "INVALID_PATH", "filesystem roots are protected"},
        {bind_request("9", "/proc"), "INVALID_PATH", kPseudo},
        {bind_request("10", "/proc/1"), "INVALID_PATH", kPseudo},
        {bind_request("11", "/sys/kernel"), "INVALID_PATH", kPseudo},
        {bind_request("12", "/dev/shm"), "INVALID_PATH", kPseudo},
        {bind_request("13", run_dir.path()), "INVALID_PATH", kPseudo},
        {bind_request("14", ws, {ws}), "INVALID_PATH", kOverlap},
        {bind_request("15", ws, {ws + "/inner"}), "INVALID_PATH", kOverlap},
        {bind_request("16", ws, {temp.path()}), "INVALID_PATH", kOverlap},
        {bind_request("17", ws, {ws + "/not-yet/there"}), "INVALID_PATH", kOverlap},
        {bind_request("18", ws, {temp / "ws.lnk"}), "INVALID_PATH", kOverlap},
        {bind_request("19", ws, {"/usr", "rel"}), "INVALID_PATH", "protected paths must be absolute"},
        {bind_request("20", ws, {""}), "INVALID_PATH", "protected paths must be absolute"},
        {with(bind_request("21", ws), "expected_identity", {{"device", "0" + device}, {"file", inode}}),
         "INVALID_PATH", kChanged},
        {with(bind_request("22", ws), "expected_identity", {{"device", device}, {"file", "0" + inode}}),
         "INVALID_PATH", kChanged},
        {with(bind_request("23", ws), "expected_identity",
              {{"device", device}, {"file", std::to_string(std::stoull(inode) + 1)}}),
         "INVALID_PATH", kChanged},
        {with(bind_request("24", ws), "shell", json::object()), "INVALID_ARGUMENTS",
         "invalid shell policy: missing field `scratch_parent`"},
        {with(bind_request("25", ws), "shell", 5), "INVALID_ARGUMENTS",
         "invalid shell policy: invalid type: integer `5`, expected struct ShellPolicy"},
    };
    // One helper serves every case, so the final binding being root-1 shows that no refusal took a
    // handle.
    HelperProcess helper;
    for (const Case& c : cases) {
        const std::string request_id = c.request["id"];
        // On a mismatch the request is printed to name the failing case.
        EXPECT_EQ(helper.request(c.request), failure(request_id, c.code, c.message)) << c.request.dump();
    }
    // Protected paths beside the workspace, and a sibling whose name begins
    // with the workspace's, do not overlap it.
    EXPECT_EQ(helper.request(bind_request("ok", ws, {temp / "ws2", "/usr", temp / "w"})), bound("ok", 1, false));
}

TEST(BindRoot, HandlesCountPerProcess) {
    TempDir temp;
    const std::string ws = temp.mkdir("ws");
    HelperProcess helper;
    // b fails and takes no number: c becomes root-2. Its null shell binds like an absent one, and
    // "ws/." is another binding of the same directory as root-3.
    EXPECT_EQ(helper.request(bind_request("a", ws)), bound("a", 1, false));
    EXPECT_EQ(helper.request(bind_request("b", temp / "missing"))["ok"], false);
    json with_null_shell = bind_request("c", ws);
    with_null_shell["shell"] = nullptr;
    EXPECT_EQ(helper.request(with_null_shell), bound("c", 2, false));
    EXPECT_EQ(helper.request(bind_request("d", ws + "/.")), bound("d", 3, false));

    // A released handle is stale for later requests; releasing again is fine.
    EXPECT_EQ(helper.request({{"op", "release_root"}, {"id", "r1"}, {"root_handle", "root-2"}}),
              json({{"id", "r1"}, {"ok", true}, {"result", json::object()}}));
    EXPECT_EQ(helper.request({{"op", "release_root"}, {"id", "r2"}, {"root_handle", "root-2"}}),
              json({{"id", "r2"}, {"ok", true}, {"result", json::object()}}));
    // read, like exec below, answers STALE_CONTEXT for a released handle.
    EXPECT_EQ(helper.request({{"op", "read"}, {"id", "x"}, {"root_handle", "root-2"}, {"path", "a"}, {"max_bytes", 1}}),
              failure("x", "STALE_CONTEXT", "unknown root handle"));
    EXPECT_EQ(helper.request({{"op", "exec"}, {"id", "y"}, {"root_handle", "root-2"}, {"command", "true"}}),
              failure("y", "STALE_CONTEXT", "unknown root handle"));
    // The other bindings of the same directory stay.
    EXPECT_EQ(helper.request(bind_request("e", ws)), bound("e", 4, false));
}

// Cut short at its NUL byte, each of these texts would name the workspace or
// "/"; none reaches the system. A refused root registers nothing.
TEST(BindRoot, TextsHoldingANulByteNeverReachTheSystem) {
    TempDir temp;
    const std::string ws = temp.mkdir("ws");
    temp.mkdir("ws/inner");
    const std::string nul(1, '\0');
    const std::string refused = "could not inspect workspace root: file name contained an unexpected NUL byte";

    HelperProcess helper;
    // Each root holds a NUL somewhere, including after a real directory and after "/". All four
    // get the same refusal.
    for (const std::string& root : {ws + nul, ws + nul + "/../../etc", "/" + nul + ws, temp / "missing" + nul}) {
        EXPECT_EQ(helper.request(bind_request("r", root)), failure("r", "INVALID_PATH", refused)) << json(root).dump();
    }
    // root-1 is unknown, so none of the four refused roots took a handle.
    EXPECT_EQ(helper.request({{"op", "read"}, {"id", "x"}, {"root_handle", "root-1"}, {"path", "a"}, {"max_bytes", 1}}),
              failure("x", "STALE_CONTEXT", "unknown root handle"));
    // A protected path holding a NUL has no identity; it is compared as text
    // only, so it overlaps the workspace only when its components do.
    EXPECT_EQ(helper.request(bind_request("o", ws, {ws + "/inner" + nul})), failure("o", "INVALID_PATH", kOverlap));
    // Takes handle 1, the first in this helper to succeed.
    EXPECT_EQ(helper.request(bind_request("p", ws, {ws + nul, ws + nul + "/..", temp.path() + nul})),
              bound("p", 1, false));
}

// Mounts live in a private mount namespace of this test process (each test
// runs in its own process), so nothing leaks to the machine; the helper
// started afterwards shares it.
TEST(BindRoot, SameDirectoryThroughABindMountIsRecognisedByIdentity) {
    TempDir temp;
    const std::string ws = temp.mkdir("ws");
    const std::string proc_view = temp.mkdir("pb");
    const std::string ws_view = temp.mkdir("wsb");
    // The test is skipped where this process cannot make its own mount namespace.
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    // Marking every mount private keeps the bind mounts below from propagating out of the
    // namespace.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    // proc_view shows /proc under an ordinary path, and case 1 is still refused as a
    // pseudo-filesystem.
    ASSERT_EQ(::mount("/proc", proc_view.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(ws.c_str(), ws_view.c_str(), nullptr, MS_BIND, nullptr), 0);
    temp.mkdir("ws/inner");

    HelperProcess helper;
    EXPECT_EQ(helper.request(bind_request("1", proc_view)), failure("1", "INVALID_PATH", kPseudo));
    // The protected path is the workspace seen elsewhere (identity of the
    // root equals the protected path's), or holds it (an ancestor's identity).
    EXPECT_EQ(helper.request(bind_request("2", ws, {ws_view})), failure("2", "INVALID_PATH", kOverlap));
    EXPECT_EQ(helper.request(bind_request("3", ws + "/inner", {ws_view})), failure("3", "INVALID_PATH", kOverlap));
    EXPECT_EQ(helper.request(bind_request("4", ws, {ws_view + "/inner"})), failure("4", "INVALID_PATH", kOverlap));
    // The missing path under the view still overlaps: its existing ancestor, inner, is inside the
    // workspace.
    EXPECT_EQ(helper.request(bind_request("5", ws, {ws_view + "/inner/missing"})),
              failure("5", "INVALID_PATH", kOverlap));
    EXPECT_EQ(helper.request(bind_request("6", ws)), bound("6", 1, false));
    // The helper is made to exit, expecting status 0, before the views are unmounted.
    helper.close_stdin();
    EXPECT_EQ(helper.wait_exit().code, 0);
    ::umount2(ws_view.c_str(), MNT_DETACH);
    ::umount2(proc_view.c_str(), MNT_DETACH);
}

// base/ws is the workspace; base/prot is protected and holds the scratch
// parent base/prot/scratch.
class ShellPolicyBinding : public ::testing::Test {
protected:
    // Each test gets fresh ws, prot and prot/scratch from its own TempDir.
    void SetUp() override {
        ws_ = temp_.mkdir("ws");
        temp_.mkdir("prot");
        scratch_ = temp_.mkdir("prot/scratch");
    }

    // A policy every test here treats as valid: its scratch parent lies under its one protected
    // path.
    json policy() const {
        return {{"shell", "/bin/sh"}, {"scratch_parent", scratch_}, {"allow_network", false},
                {"protected_paths", {temp_ / "prot"}}};
    }
    // The usual bind request for ws_ with the given shell value added.
    json bind_with(const std::string& id, json shell) const {
        json request = bind_request(id, ws_);
        request["shell"] = std::move(shell);
        return request;
    }

    TempDir temp_;
    std::string ws_;
    std::string scratch_;
};

TEST_F(ShellPolicyBinding, RefusedPoliciesStillBindWithoutShell) {
    // Each refused value changes one field of the valid policy: scratch in ws_ or its parent,
    // protected paths that no longer hold the scratch parent, a relative or directory shell,
    // networking without a proxy port, a zero port or memory limit, a lang with a space.
    auto changed = [&](const char* key, json value) {
        json p = policy();
        p[key] = std::move(value);
        return p;
    };
    const std::vector<json> refused = {
        changed("scratch_parent", ws_),
        changed("scratch_parent", ws_ + "/.."),
        changed("protected_paths", json::array()),
        changed("protected_paths", {temp_ / "prot", temp_ / "nope"}),
        changed("shell", "sh"),
        changed("shell", "/usr"),
        changed("allow_network", true),
        changed("egress_proxy_port", 0),
        changed("lang", "en US"),
        changed("memory_max_bytes", 0),
    };
    HelperProcess helper;
    int handle = 0;
    for (const json& p : refused) {
        ++handle;
        // A refused policy still binds: every request takes the next handle, with shell_profile
        // false.
        EXPECT_EQ(helper.request(bind_with("r", p)), bound("r", handle, false)) << p.dump();
    }
    // The array form in its declared order, with a refused value.
    EXPECT_EQ(helper.request(bind_with("a", {scratch_, false, nullptr, "/bin/sh", "en US", nullptr, {temp_ / "prot"}})),
              bound("a", ++handle, false));
}

TEST_F(ShellPolicyBinding, ValidPolicyMakesTheStateDirectories) {
    // A state directory that already exists keeps its mode; the ones made by binding get 0700.
    const std::string kept = temp_.mkdir("prot/scratch/unapplied", 0755);
    HelperProcess helper;
    EXPECT_EQ(helper.request(bind_with("1", policy())), bound("1", 1, true));
    for (const char* name : {"live", "frozen", "committed", "unapplied", "canary"}) {
        struct stat st;
        ASSERT_EQ(::lstat((scratch_ + "/" + name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 07777, std::string(name) == "unapplied" ? 0755u : 0700u) << name;
    }
    // Binding again with the same scratch parent accepts what is there.
    EXPECT_EQ(helper.request(bind_with("2", policy())), bound("2", 2, true));
    // Array form: allow_network true is accepted here with egress proxy port 3128, unlike the
    // refused case that sets it without a port.
    json array_form = json::array({scratch_, true, 3128, "/bin/sh", "C", 1 << 30, {temp_ / "prot"}});
    EXPECT_EQ(helper.request(bind_with("3", array_form)), bound("3", 3, true));
}

// The "shell" value keeps its members in document order, so a repeated one is
// refused rather than collapsed.
TEST_F(ShellPolicyBinding, RepeatedMemberIsRefused) {
    const json identity = identity_of(ws_);
    // Built as raw text because an nlohmann::json object keeps one value per key and could not
    // carry the duplicate.
    const std::string payload =
        R"({"op":"bind_root","id":"d","root":")" + ws_ + R"(","expected_identity":)" + identity.dump() +
        R"(,"protected_paths":[],"shell":{"shell":"/bin/sh","scratch_parent":")" + scratch_ +
        R"(","allow_network":false,"shell":"/bin/sh"}})";
    HelperProcess helper;
    ASSERT_TRUE(helper.send_payload(payload));
    EXPECT_EQ(helper.wait_for("d"), failure("d", "INVALID_ARGUMENTS", "invalid shell policy: duplicate field `shell`"));
    // The refused request took no handle, so this binding is root-1.
    EXPECT_EQ(helper.request(bind_with("n", policy())), bound("n", 1, true));
}

// Until the sandbox check has passed on a root, every exec is refused before
// its own values are looked at.
TEST_F(ShellPolicyBinding, ExecIsRefusedBeforeTheSandboxCheck) {
    json overlapping = policy();
    overlapping["scratch_parent"] = ws_;
    HelperProcess helper;
    EXPECT_EQ(helper.request(bind_request("1", ws_)), bound("1", 1, false));
    EXPECT_EQ(helper.request(bind_with("2", overlapping)), bound("2", 2, false));
    EXPECT_EQ(helper.request(bind_with("3", policy())), bound("3", 3, true));
    auto exec = [](const std::string& id, const std::string& root, const std::string& command) {
        return json{{"op", "exec"}, {"id", id}, {"root_handle", root}, {"command", command}, {"timeout_ms", 0}};
    };
    // The refusals show the order of checks: unknown handle, no shell policy, scratch parent
    // overlapping the workspace, then the sandbox check.
    EXPECT_EQ(helper.request(exec("a", "root-9", "")), failure("a", "STALE_CONTEXT", "unknown root handle"));
    EXPECT_EQ(helper.request(exec("b", "root-1", "")),
              failure("b", "TOOL_UNAVAILABLE", "shell commands are not configured for this workspace"));
    EXPECT_EQ(helper.request(exec("c", "root-2", "")),
              failure("c", "TOOL_UNAVAILABLE", "the shell scratch parent overlaps the workspace"));
    EXPECT_EQ(helper.request(exec("d", "root-3", "")),
              failure("d", "TOOL_UNAVAILABLE",
                      "shell commands are unavailable until the sandbox check passes on this computer"));
    // d was refused before it started, so nothing waits for an acknowledgement and no event was
    // sent for it.
    EXPECT_EQ(helper.request({{"op", "proceed_to_freeze"}, {"id", "e"}, {"request_id", "d"}}),
              failure("e", "NOT_FOUND", "no shell command is waiting for that acknowledgement"));
    EXPECT_TRUE(helper.events_for("d").empty());
}

// apply_changeset checks the root and its policy, not the sandbox check,
// before it looks for the frozen changeset.
TEST_F(ShellPolicyBinding, ApplyChangesetChecksTheRootBeforeTheHandle) {
    json overlapping = policy();
    overlapping["scratch_parent"] = ws_;
    HelperProcess helper;
    EXPECT_EQ(helper.request(bind_request("1", ws_)), bound("1", 1, false));
    EXPECT_EQ(helper.request(bind_with("2", overlapping)), bound("2", 2, false));
    EXPECT_EQ(helper.request(bind_with("3", policy())), bound("3", 3, true));
    auto apply = [](const std::string& id, const std::string& root) {
        return json{{"op", "apply_changeset"}, {"id", id}, {"root_handle", root}, {"frozen_handle", "frozen-1"}};
    };
    EXPECT_EQ(helper.request(apply("a", "root-9")), failure("a", "STALE_CONTEXT", "unknown root handle"));
    EXPECT_EQ(helper.request(apply("b", "root-1")),
              failure("b", "TOOL_UNAVAILABLE", "shell commands are not configured for this workspace"));
    EXPECT_EQ(helper.request(apply("c", "root-2")),
              failure("c", "TOOL_UNAVAILABLE", "the shell scratch parent overlaps the workspace"));
    // root-3 has not passed the sandbox check, yet it reaches the lookup of the frozen changeset.
    EXPECT_EQ(helper.request(apply("d", "root-3")), failure("d", "NOT_FOUND", "unknown frozen changeset"));
}

}  // namespace
}  // namespace zenlow::testing
