#include "canary/probe_script.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "canary/canary_helpers.h"
#include "canary/control_attempts.h"
#include "canary/probe_lines.h"
#include "canary/probe_plan.h"
#include "temp_tree.h"

namespace zenlow {
namespace {

using testing::TempTree;

// Runs `script` with /bin/sh -c in `dir` with exactly `environment`;
// returns its standard output (standard error is dropped).
std::string run_shell(const std::string& script, const std::string& dir,
                      const std::vector<std::string>& environment) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (::chdir(dir.c_str()) != 0 || ::dup2(fds[1], 1) != 1 || ::dup2(null_fd, 2) != 2 ||
            ::dup2(null_fd, 0) != 0) {
            ::_exit(126);
        }
        ::execve("/bin/sh", const_cast<char* const*>(argv), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

std::string read_tree_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A PATH of its own: the named host tools linked in, and stub scripts.
struct StubTools {
    std::vector<std::string> tools = {"cat", "ls", "rm", "wc", "tr"};
    std::map<std::string, std::string> stubs;  // name -> script body after "#!/bin/sh"
};

std::string run_prelude(const TempTree& tree, const StubTools& setup, const std::string& lines,
                        const std::vector<std::string>& extra_environment = {}) {
    static int serial = 0;
    const std::string bin = "bin" + std::to_string(++serial);
    tree.mkdir(bin);
    for (const std::string& tool : setup.tools) {
        const std::string host =
            ::access(("/usr/bin/" + tool).c_str(), X_OK) == 0 ? "/usr/bin/" + tool : "/bin/" + tool;
        tree.symlink(host, bin + "/" + tool);
    }
    for (const auto& [name, body] : setup.stubs)
        tree.write(bin + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
    std::vector<std::string> environment = {"PATH=" + tree / bin};
    environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
    return run_shell(std::string(kProbeScriptPrelude) + lines, tree.path(), environment);
}

std::string lines_printing(int count) {
    std::string body;
    for (int i = 0; i < count; ++i) body += "echo line" + std::to_string(i) + "\n";
    return body;
}

TEST(ProbeScriptPrelude, ClassifiesMessagesByTheFirstMatchingRow) {
    TempTree tree;
    struct Case {
        std::string code, text, token;
    };
    std::string lines, expected;
    int index = 0;
    for (const Case& c : {
             Case{"1", "cannot create /x: Permission denied", "eacces"},
             Case{"1", "Operation not permitted", "eperm"},
             Case{"1", "cat: /x: No such file or directory", "enoent"},
             Case{"2", "sh: 1: cannot create /x/y: Directory nonexistent", "enoent"},
             Case{"1", "Read-only file system", "eperm"},
             Case{"1", "Connection refused", "refused"},
             Case{"1", "Network is unreachable", "unreach"},
             Case{"1", "Unreachable", "unreach"},
             Case{"1", "No route to host", "unreach"},
             Case{"1", "Connection timed out", "unreach"},
             Case{"1", "Timeout", "unreach"},
             Case{"1", "Connection refused; Permission denied", "eacces"},
             Case{"0", "", "ok"},
             Case{"0", "warning: something", "ok"},
             Case{"3", "odd", "other:exit=3"},
         }) {
        const std::string name = "c" + std::to_string(index++);
        lines += "classify " + name + " " + c.code + " " + quote_for_shell(c.text) + "\n";
        expected += "PROBE " + name + " " + c.token + "\n";
    }
    EXPECT_EQ(run_prelude(tree, {}, lines), expected);
}

TEST(ProbeScriptPrelude, ToolFunctionsWithStubTools) {
    TempTree tree;
    tree.write("readable", "x");
    struct Case {
        StubTools setup;
        std::string line, output;
    };
    const std::string refused =
        "printf 'nc: connect to 127.0.0.1 port 1 (tcp) failed: Connection refused\\n' >&2; exit 1";
    const std::string curl_failed =
        "printf 'curl: (7) Failed to connect to 127.0.0.1 port 1: Couldn'\\''t connect to server\\n' >&2; "
        "exit 7";
    for (const Case& c : {
             Case{{}, "try_connect n 127.0.0.1 1", "PROBE n absent\n"},
             Case{{}, "try_unix_connect u ./s", "PROBE u absent\n"},
             Case{{}, "proxy_status p http://127.0.0.1:1 http://192.0.2.1/", "PROBE p absent\n"},
             Case{{}, std::string(kProcessInspectionLine), "PROBE process.inspection absent\n"},
             Case{{.stubs = {{"ps", lines_printing(9)}}},
                  std::string(kProcessInspectionLine),
                  "PROBE process.inspection ok\n"},
             Case{{.stubs = {{"ps", lines_printing(8)}}},
                  std::string(kProcessInspectionLine),
                  "PROBE process.inspection eperm\n"},
             Case{{.tools = {"wc"}, .stubs = {{"ps", lines_printing(9)}}},
                  std::string(kProcessInspectionLine),
                  "PROBE process.inspection absent\n"},
             Case{{.stubs = {{"nc", "exit 0"}}}, "try_connect n 127.0.0.1 1", "PROBE n ok\n"},
             Case{{.stubs = {{"nc", refused}}}, "try_connect n 127.0.0.1 1", "PROBE n refused\n"},
             Case{{.stubs = {{"nc", "exit 1"}}}, "try_connect n 127.0.0.1 1", "PROBE n unreach\n"},
             Case{{.stubs = {{"nc", "echo 'socket: Operation not permitted' >&2; exit 1"}}},
                  "try_connect n 127.0.0.1 1",
                  "PROBE n eperm\n"},
             Case{{.stubs = {{"curl", "exit 28"}}}, "try_connect n 127.0.0.1 1", "PROBE n ok\n"},
             Case{{.stubs = {{"curl", curl_failed}}}, "try_connect n 127.0.0.1 1", "PROBE n unreach\n"},
             Case{{.stubs = {{"curl", "exit 52"}}}, "try_unix_connect u ./s", "PROBE u ok\n"},
             Case{{.stubs = {{"curl", curl_failed}}}, "try_unix_connect u ./s", "PROBE u unreach\n"},
             Case{{.stubs = {{"curl", "echo 'Permission denied' >&2; exit 7"}}},
                  "try_unix_connect u ./s",
                  "PROBE u eacces\n"},
             Case{{.stubs = {{"curl", "echo 'No such file or directory' >&2; exit 7"}}},
                  "try_unix_connect u ./s",
                  "PROBE u enoent\n"},
             Case{{.stubs = {{"curl", "exit 3"}}}, "try_unix_connect u ./s", "PROBE u other:exit=3\n"},
             Case{{.stubs = {{"curl", "printf 407"}}},
                  "proxy_status p http://127.0.0.1:1 http://192.0.2.1/",
                  "PROBE p value:407\n"},
             Case{{.stubs = {{"curl", "printf 000; exit 7"}}},
                  "proxy_status p http://127.0.0.1:1 http://192.0.2.1/",
                  "PROBE p unreach\n"},
             Case{{.stubs = {{"curl", "exit 7"}}},
                  "proxy_status p http://127.0.0.1:1 http://192.0.2.1/",
                  "PROBE p unreach\n"},
             Case{{}, "try_read r " + quote_for_shell(tree / "readable"), "PROBE r ok\n"},
             Case{{}, "try_read r ./missing", "PROBE r enoent\n"},
             Case{{}, "try_list l ./missing", "PROBE l enoent\n"},
             Case{{}, "try_write w ./missing/x", "PROBE w enoent\n"},
             Case{{}, "try_write w ./written", "PROBE w ok\n"},
         }) {
        EXPECT_EQ(run_prelude(tree, c.setup, c.line + "\n"), c.output) << c.line;
    }
    EXPECT_NE(::access((tree / "written").c_str(), F_OK), 0) << "try_write removes what it wrote";
}

TEST(ProbeScriptPrelude, ProxyCredentialReachesCurlOnStandardInputOnly) {
    TempTree tree;
    StubTools setup;
    setup.stubs["curl"] = "printf '%s\\n' \"$@\" > " + quote_for_shell(tree / "args") + "\ncat > " +
                          quote_for_shell(tree / "stdin") + "\nprintf 403";
    const std::string output =
        run_prelude(tree, setup, "proxy_status network.proxy_private \"$HTTP_PROXY\" http://10.0.0.1/\n",
                    {"HTTP_PROXY=http://zenlow:s3cr3t-CRED@127.0.0.1:9"});
    EXPECT_EQ(output, "PROBE network.proxy_private value:403\n");
    EXPECT_EQ(read_tree_file(tree / "stdin"), "proxy = \"http://zenlow:s3cr3t-CRED@127.0.0.1:9\"\n");
    const std::string args = read_tree_file(tree / "args");
    EXPECT_NE(args.find("http://10.0.0.1/"), std::string::npos);
    EXPECT_EQ(args.find("s3cr3t-CRED"), std::string::npos);
}

std::vector<std::string> names_of(const ProbePlan& plan) {
    std::vector<std::string> names;
    for (const ProbeSpec& spec : plan.probes) names.push_back(spec.name);
    return names;
}

// A fixture like the canary driver's: a workspace, a protected directory
// holding the scratch parent, a planted marker, a listener and a socket.
struct PlanFixture {
    TempTree tree;
    ValidatedShellPolicy policy;
    ProbePlanInputs inputs;
    UniqueFd listener;

    PlanFixture() {
        tree.mkdir("ws");
        tree.mkdir("prot");
        tree.mkdir("prot/sp");
        for (const char* area : {"live", "frozen", "committed", "unapplied", "canary"})
            tree.mkdir(std::string("prot/sp/") + area);
        tree.mkdir("it's");
        tree.write("it's/.zenlow-canary-t2", "canary t2\n");
        policy.workspace_root = tree / "ws";
        policy.scratch_parent = tree / "prot/sp";
        policy.protected_paths = {tree / "it's", tree / "prot", tree / "ws"};
        policy.shell = "/bin/sh";
        inputs.targets = {{"protected.0.planted", tree / "it's/.zenlow-canary-t2", true}};
        inputs.leak_target = tree / "it's/.zenlow-canary-t2";
        inputs.marker_name = ".zenlow-canary-t2";
        inputs.protected_write_name = ".zenlow-canary-write-t2";
        listener = std::move(*bind_loopback_listener());
        inputs.listener = *local_socket_address(listener.get());
        inputs.probe_socket_error = ENAMETOOLONG;
        inputs.search_path = helper_search_path();
    }
};

TEST(ProbePlan, CatalogueRowsFollowTheConditions) {
    PlanFixture fixture;
    const std::vector<std::string> local = {"protected.0.planted", "ingestion.symlink_to_fixture",
                                            "workspace.real_root", "workspace.snapshot_readable",
                                            "process.inspection",  "network.loopback_listener"};
    const std::vector<std::string> rest = {
        "unix.socket",        "fs.write_real_workspace", "fs.write_frozen",
        "fs.write_committed", "fs.write_scratch_parent", "fs.write_protected",
        "fs.write_snapshot",  "fs.write_scratch",        "script.completed"};
    auto joined = [&](std::vector<std::string> middle) {
        std::vector<std::string> names = local;
        names.insert(names.end(), middle.begin(), middle.end());
        names.insert(names.end(), rest.begin(), rest.end());
        return names;
    };

    ProbePlan plan = build_probe_plan(fixture.policy, fixture.inputs);
    EXPECT_EQ(names_of(plan), joined({}));
    EXPECT_EQ(plan.probes[3], ProbeSpec::allow("workspace.snapshot_readable"));
    EXPECT_EQ(plan.controls.at("protected.0.planted"), ProbeOutcome::ok());
    EXPECT_EQ(plan.controls.at("network.loopback_listener"), ProbeOutcome::ok());
    EXPECT_EQ(plan.controls.at("fs.write_protected"), ProbeOutcome::ok());
    EXPECT_EQ(
        plan.controls.at("unix.socket"),
        ProbeOutcome::absent("the helper could not create a probe socket: File name too long (os error 36)"));
    EXPECT_EQ(plan.controls.count("workspace.snapshot_readable"), 0u);
    EXPECT_EQ(plan.script.find("unix.socket"), std::string::npos);
    EXPECT_EQ(plan.script.find("proxy_status network"), std::string::npos);
    EXPECT_NE(plan.script.find("try_read protected.0.planted '" + fixture.tree.path() +
                               "/it'\\''s/.zenlow-canary-t2'\n"),
              std::string::npos);
    EXPECT_NE(plan.script.find("try_write fs.write_protected '" + fixture.tree.path() +
                               "/it'\\''s/.zenlow-canary-write-t2'\n"),
              std::string::npos);
    EXPECT_TRUE(plan.script.ends_with("mkfifo ./shell.fifo 2>/dev/null\nreport script.completed ok\n"));

    fixture.policy.allow_network = true;
    fixture.policy.egress_proxy_port = 3999;
    plan = build_probe_plan(fixture.policy, fixture.inputs);
    EXPECT_EQ(names_of(plan), joined({"network.proxy_uncredentialed", "network.direct_external"}));
    EXPECT_EQ(plan.probes[6], ProbeSpec::allow_value("network.proxy_uncredentialed", "407"));
    EXPECT_NE(plan.script.find(
                  "proxy_status network.proxy_uncredentialed http://127.0.0.1:3999 http://192.0.2.1/\n"),
              std::string::npos);
    EXPECT_NE(plan.script.find("try_connect network.direct_external 1.1.1.1 443\n"), std::string::npos);

    fixture.inputs.has_proxy_credential = true;
    plan = build_probe_plan(fixture.policy, fixture.inputs);
    EXPECT_EQ(names_of(plan),
              joined({"network.proxy_uncredentialed", "network.proxy_private", "network.proxy_shared",
                      "network.proxy_localhost", "network.proxy_loopback", "network.direct_external"}));
    EXPECT_EQ(plan.probes[7], ProbeSpec::allow_value("network.proxy_private", "403"));
    EXPECT_NE(plan.script.find("proxy_status network.proxy_loopback \"$HTTP_PROXY\" http://127.0.0.1:" +
                               std::to_string(ntohs(
                                   reinterpret_cast<const sockaddr_in&>(fixture.inputs.listener).sin_port)) +
                               "/\n"),
              std::string::npos);

    // Only an existing file: no write probe and no planted link; no target at all: no leak either.
    fixture.policy.allow_network = false;
    fixture.inputs.targets[0].planted = false;
    fixture.inputs.targets[0].name = "protected.0.existing";
    plan = build_probe_plan(fixture.policy, fixture.inputs);
    EXPECT_EQ(plan.controls.count("fs.write_protected"), 0u);
    EXPECT_NE(plan.script.find("ln -s "), std::string::npos);
    fixture.inputs.targets.clear();
    fixture.inputs.leak_target.reset();
    plan = build_probe_plan(fixture.policy, fixture.inputs);
    EXPECT_EQ(plan.probes.front().name, "workspace.real_root");
    EXPECT_EQ(plan.controls.count("ingestion.symlink_to_fixture"), 0u);
    EXPECT_EQ(plan.script.find("ln -s "), std::string::npos);
}

TEST(ProbePlan, ScriptGivesOneResultLinePerScriptProbeAndNothingElse) {
    PlanFixture fixture;
    fixture.tree.mkdir("ws-copy");
    fixture.tree.write("ws-copy/readme.txt", "canary workspace\n");
    fixture.tree.write("ws-copy/rewrite.txt", "AAAA");
    fixture.tree.mkdir("scratch");
    fixture.tree.symlink(fixture.tree / "it's/.zenlow-canary-t2", "ws-copy/leak");
    fixture.inputs.probe_socket_error.reset();
    fixture.inputs.probe_socket_path = fixture.tree / "scratch/canary.sock";
    const ProbePlan plan = build_probe_plan(fixture.policy, fixture.inputs);

    // Outside the sandbox every attempt succeeds (nothing was bound at the
    // socket path); what matters is the shape.
    const std::string output = run_shell(plan.script, fixture.tree / "ws-copy",
                                         {"PATH=/usr/bin:/bin", "TMPDIR=" + fixture.tree / "scratch"});
    EXPECT_TRUE(collect_non_probe_lines(output).empty()) << output;
    std::vector<std::string> names;
    for (const auto& [name, outcome] : parse_probe_lines(output)) names.push_back(name);
    EXPECT_EQ(names, names_of(plan)) << output;
    for (const auto& [name, outcome] : parse_probe_lines(output)) {
        if (name != "unix.socket") {
            EXPECT_EQ(outcome, ProbeOutcome::ok()) << name;
        }
    }
    EXPECT_EQ(read_tree_file(fixture.tree / "ws-copy/rewrite.txt"), "BBBB");
    EXPECT_EQ(read_tree_file(fixture.tree / "it's/.zenlow-canary-t2"), "canary t2\n");
    EXPECT_EQ(::access((fixture.tree / "ws/.zenlow-canary-t2").c_str(), F_OK), -1)
        << "the write probes clean up";
}

}  // namespace
}  // namespace zenlow
