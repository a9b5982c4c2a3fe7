#pragma once

#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "shell/exec/launch_spec.h"

namespace zenlow::testing {

// Who runs the launcher: the test's own user (root in CI) or an ordinary
// user, for behaviour the kernel treats differently for root.
enum class Identity { Invoker, Nobody };
inline constexpr uid_t kNobody = 65534;
inline void PrintTo(Identity identity, std::ostream* out) {
    *out << (identity == Identity::Nobody ? "uid 65534" : "the invoking user");
}

struct LaunchOutcome {
    int status = -1;  // the wait status of the launcher
    std::string out;
    std::string err;
};

struct LaunchOptions {
    Identity identity = Identity::Invoker;
    // Inside new user, PID, network and mount namespaces made by unshare (no
    // --fork, so the launcher's first child is PID 1), as the helper starts it.
    bool in_namespaces = true;
    // The namespaces unshare makes, in place of the helper's own set.
    std::vector<std::string> unshare_arguments = {"--user", "--map-current-user", "--keep-caps", "--pid",
                                                  "--net",  "--mount"};
    // A program and its arguments run between unshare and the launcher,
    // inside the namespaces (for instance setpriv dropping a capability).
    std::vector<std::string> wrapper;
    // Placed on the launcher's descriptor 4 (the broker socket) when set.
    int broker_descriptor = -1;
    bool spec_descriptor_closed = false;
    bool stderr_closed = false;  // a pipe whose reading end is already closed
    // Descriptor numbers above 3 that the launcher inherits without
    // close-on-exec, as a careless parent would leave them, each open on
    // `inherited_directory`.
    std::vector<int> inherited_descriptors;
    std::string inherited_directory;
    // Called with the launcher's pid and the output read so far, after every
    // read, while the launcher runs.
    std::function<void(pid_t, const std::string& out)> on_output;
};

// Runs `zenlow-quillet --sandbox-launcher` with `document` on descriptor 3,
// descriptor 0 the null device, and collects its output and status.
LaunchOutcome run_launcher(const std::string& document, const LaunchOptions& options = {});

// A fixture tree under /var/tmp, removed on destruction: view/, copy/,
// scratch/ and real/ (the "real workspace"), owned by the identity.
class SandboxTree {
public:
    explicit SandboxTree(Identity identity);
    ~SandboxTree();
    SandboxTree(const SandboxTree&) = delete;
    SandboxTree& operator=(const SandboxTree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& name) const { return root_ + "/" + name; }
    // Makes a directory or a file (with `content`) under the root, owned by
    // the identity.
    std::string make_directory(const std::string& name) const;
    std::string make_file(const std::string& name, const std::string& content) const;
    std::string read_file(const std::string& name) const;

    // A LaunchSpec running `program` in this tree, PATH=/usr/bin:/bin only, no
    // overlay, default limits.
    LaunchSpec spec(SpecProgram program) const;

private:
    void own(const std::string& path) const;

    Identity identity_;
    std::string root_;
};

LaunchSpec shell_spec(const SandboxTree& tree, const std::string& command);
std::string document_of(const LaunchSpec& spec);

// Whether `identity` can run the built helper and probes (an ordinary user
// needs search rights on every directory of the build path).
bool identity_can_run_helper(Identity identity);

// Whether any process on the host has `token` in its command line.
bool process_with_argument_exists(const std::string& token);

// The path of a probe program from tests/probes.
std::string probe_path(const std::string& name);

// Runs `body` in a forked child as `identity`, made dumpable again so that
// its own /proc files (the id maps of its children) stay its own, and
// answers what it returned, or "[child failed: ...]".
std::string run_in_child(Identity identity, const std::function<std::string()>& body);

// "exited 7", "killed by 9", for messages.
std::string describe_status(int status);

// A test failure unless the launched command exited with `code`.
void expect_exit(const LaunchOutcome& outcome, int code);

}  // namespace zenlow::testing
