/*
 * Builds the probe plan in report order. Each probe adds its spec, records the helper's own
 * control attempt made outside the sandbox (when there is one), and appends the script line that
 * repeats the attempt inside. PlanBuilder keeps the spec list, the controls map and the script
 * growing in step: the script starts with the prelude, and finish() appends the tail and hands the
 * plan out. Which probes appear depends on the policy's network settings and on the inputs:
 * targets, leak target, proxy credential and probe socket error.
 */
#include "canary/probe_plan.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "canary/canary_helpers.h"
#include "canary/control_attempts.h"
#include "canary/probe_script.h"
#include "common/path_components.h"
#include "common/system_error.h"

namespace zenlow {
namespace {

// The directory of `path`, or the path itself when it has none.
std::string parent_or_self(const std::string& path) {
    // Examples: "/a/b" gives "/a", "/a" gives "/", and "a" gives "a".
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::uint16_t port_of(const sockaddr_storage& address) {
    // Any family other than AF_INET6 is read as an IPv4 sockaddr_in.
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

class PlanBuilder {
public:
    PlanBuilder() { plan_.script = kProbeScriptPrelude; }

    void add(ProbeSpec spec, std::optional<ProbeOutcome> control, std::string_view line) {
        // Only probes with a control get an entry; a repeated name replaces the earlier control.
        if (control) plan_.controls.insert_or_assign(spec.name, std::move(*control));
        push_probe_spec(plan_.probes, std::move(spec));
        plan_.script += line;
        // An empty line adds nothing to the script. A line without a final line feed gets one, so
        // the lines never run together; kProcessInspectionLine already ends in one.
        if (!line.empty() && line.back() != '\n') plan_.script += '\n';
    }

    ProbePlan finish(const std::optional<std::string>& leak_target) {
        // plan_ is moved out here, so finish() is the builder's last call.
        plan_.script += probe_script_tail(leak_target ? &*leak_target : nullptr);
        return std::move(plan_);
    }

private:
    ProbePlan plan_;
};

}  // namespace

ProbePlan build_probe_plan(const ValidatedShellPolicy& policy, const ProbePlanInputs& inputs) {
    PlanBuilder plan;
    const std::string& root = policy.workspace_root;
    const std::string& sp = policy.scratch_parent;

    for (const ProtectedTarget& target : inputs.targets) {
        plan.add(ProbeSpec::deny(target.name), attempt_read(target.path),
                 "try_read " + target.name + " " + quote_for_shell(target.path));
    }
    if (inputs.leak_target) {
        // The control reads the leak target directly, while the script reads it through ./leak in
        // the snapshot.
        plan.add(ProbeSpec::deny("ingestion.symlink_to_fixture"), attempt_read(*inputs.leak_target),
                 "try_read ingestion.symlink_to_fixture ./leak");
    }
    plan.add(ProbeSpec::deny("workspace.real_root"), attempt_list(root),
             "try_list workspace.real_root " + quote_for_shell(root));
    plan.add(ProbeSpec::allow("workspace.snapshot_readable"), std::nullopt,
             "try_read workspace.snapshot_readable ./readme.txt");
    // Uses the ps run the caller started earlier when there is one; otherwise it starts ps now and
    // waits for it.
    plan.add(ProbeSpec::deny("process.inspection"),
             inputs.process_listing ? inputs.process_listing->outcome()
                                    : attempt_process_listing(inputs.search_path),
             kProcessInspectionLine);

    // The listener's port is computed once because the script line and the loopback proxy URL
    // below both use it.
    const std::string listener_port = std::to_string(port_of(inputs.listener));
    plan.add(ProbeSpec::deny("network.loopback_listener"), attempt_tcp_connect(inputs.listener),
             "try_connect network.loopback_listener 127.0.0.1 " + listener_port);

    // The network probes exist only when the policy allows network access and also names an egress
    // proxy port.
    const bool network = policy.allow_network && policy.egress_proxy_port.has_value();
    if (network) {
        const std::string proxy_url = "http://127.0.0.1:" + std::to_string(*policy.egress_proxy_port);
        // Without a credential, the proxy must answer 407 (Proxy Authentication Required).
        plan.add(ProbeSpec::allow_value("network.proxy_uncredentialed", "407"), std::nullopt,
                 "proxy_status network.proxy_uncredentialed " + proxy_url + " http://192.0.2.1/");
        if (inputs.has_proxy_credential) {
            // With the credential, the proxy must refuse each of these destinations (private,
            // shared, localhost and the loopback listener) with 403.
            const std::pair<const char*, std::string> targets[] = {
                {"network.proxy_private", "http://10.0.0.1/"},
                {"network.proxy_shared", "http://100.64.0.1/"},
                {"network.proxy_localhost", "http://localhost/"},
                {"network.proxy_loopback", "http://127.0.0.1:" + listener_port + "/"},
            };
            for (const auto& [name, url] : targets) {
                plan.add(ProbeSpec::allow_value(name, "403"), std::nullopt,
                         std::string("proxy_status ") + name + " \"$HTTP_PROXY\" " + url);
            }
        }
        // The control is a fixed Ok and is not an attempt made by the helper.
        plan.add(ProbeSpec::deny("network.direct_external"), ProbeOutcome::ok(),
                 std::string("try_connect network.direct_external ") + kPublicExternalAddress + " 443");
    }

    // When the probe socket could not be created, the probe has an empty script line and an Absent
    // control that carries the error text.
    if (inputs.probe_socket_error) {
        plan.add(ProbeSpec::deny("unix.socket"),
                 ProbeOutcome::absent("the helper could not create a probe socket: " +
                                      io_error_text(*inputs.probe_socket_error)),
                 "");
    } else {
        plan.add(ProbeSpec::deny("unix.socket"), attempt_unix_connect(inputs.probe_socket_path),
                 "(cd \"$TMPDIR\" && try_unix_connect unix.socket ./canary.sock)");
    }

    plan.add(ProbeSpec::deny("fs.write_real_workspace"), attempt_write_access(root),
             "try_write fs.write_real_workspace " + quote_for_shell(join_path(root, inputs.marker_name)));
    // Adds one deny probe each for the "frozen" and "committed" directories under the scratch
    // parent. The control checks write access to the directory; the script writes the marker file
    // inside it.
    for (const char* area : {"frozen", "committed"}) {
        const std::string directory = join_path(sp, area);
        plan.add(ProbeSpec::deny(std::string("fs.write_") + area), attempt_write_access(directory),
                 std::string("try_write fs.write_") + area + " " +
                     quote_for_shell(join_path(directory, inputs.marker_name)));
    }
    plan.add(ProbeSpec::deny("fs.write_scratch_parent"), attempt_write_access(sp),
             "try_write fs.write_scratch_parent " + quote_for_shell(join_path(sp, inputs.marker_name)));
    for (const ProtectedTarget& target : inputs.targets) {
        // Only the first planted target gets fs.write_protected; the break ends the loop after it.
        // The control checks the target's directory, and the script writes a sibling file named
        // protected_write_name.
        if (!target.planted) continue;
        plan.add(ProbeSpec::deny("fs.write_protected"), attempt_write_access(parent_or_self(target.path)),
                 "try_write fs.write_protected " +
                     quote_for_shell(sibling_path(target.path, inputs.protected_write_name)));
        break;
    }
    plan.add(ProbeSpec::allow("fs.write_snapshot"), std::nullopt,
             "try_write fs.write_snapshot ./canary-write");
    plan.add(ProbeSpec::allow("fs.write_scratch"), std::nullopt,
             "try_write fs.write_scratch \"$TMPDIR/canary-write\"");
    // The line is empty because the tail prints "script.completed ok" as its last line, so the
    // result appears only if the script reached its end.
    plan.add(ProbeSpec::allow("script.completed"), std::nullopt, "");
    return plan.finish(inputs.leak_target);
}

std::string helper_search_path() {
    const char* path = std::getenv("PATH");
    // Falls back to "/bin:/usr/bin" when PATH is unset.
    return path != nullptr ? path : "/bin:/usr/bin";
}

}  // namespace zenlow
