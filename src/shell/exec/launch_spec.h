#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/expected.h"
#include "shell/exec/limits.h"

namespace zenlow {

// The launcher's only input, written by the helper as one JSON document on
// the launcher's descriptor 3. Paths are byte strings; on the wire each must
// be valid UTF-8.

struct ShellProgram {
    std::string shell;    // path of the shell, run as [shell, "-c", command]
    std::string command;  // text
    bool operator==(const ShellProgram&) const = default;
};

struct ExecutableProgram {
    std::string path;               // path of the program
    std::vector<std::string> args;  // arguments after argv[0]
    bool operator==(const ExecutableProgram&) const = default;
};

// The variants "Shell" and "Executable".
using SpecProgram = std::variant<ShellProgram, ExecutableProgram>;

struct OverlayLayers {
    std::string lower;
    std::string upper;
    std::string work;
    bool operator==(const OverlayLayers&) const = default;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct LaunchSpec {
    SpecProgram program;
    EnvPairs env;                          // the command's entire environment
    std::string workspace_root;            // real workspace, masked inside
    std::vector<std::string> read_deny;    // host paths masked inside, in order
    std::optional<OverlayLayers> overlay;  // none: working_copy is bound instead
    std::string working_copy;
    std::string scratch_dir;
    std::string view_dir;
    bool network = false;  // descriptor 4 is the broker socket
    LimitSpec limits;
    std::uint32_t uid = 0;  // carried, not acted on
    std::uint32_t gid = 0;
    // The port the forwarder listens on inside the sandbox: the policy's
    // egress proxy port, so the command's proxy variables reach it. Written
    // only when present; absent reads as kDefaultEgressProxyPort.
    std::optional<std::uint16_t> egress_proxy_port;

    bool operator==(const LaunchSpec&) const = default;
};

inline constexpr std::uint16_t kDefaultEgressProxyPort = 3128;

// The forwarder's port for `spec`.
inline std::uint16_t egress_listen_port(const LaunchSpec& spec) {
    return spec.egress_proxy_port.value_or(kDefaultEgressProxyPort);
}

// The compact document with its twelve keys in declared order (and
// "egress_proxy_port" after "gid" when the LaunchSpec has one), or
// "path contains invalid UTF-8 characters" when a path is not valid UTF-8.
Expected<std::string, std::string> serialize_launch_spec(const LaunchSpec& spec);

// Appends the member "limits" with the six keys in declared order to the
// object being built in `out` (a comma first unless the object is empty).
void serialize_limit_spec(std::string& out, const LimitSpec& limits);

// Parses one document in either accepted form; "egress_proxy_port" is read in
// the object form only, the array form keeps its twelve elements. The message is the JSON
// reader's, ending in " at line {} column {}".
Expected<LaunchSpec, std::string> parse_launch_spec(std::string_view document);

// Reads descriptor `fd` to its end, closes it on every path, and parses it:
// "could not read the launch spec: {}" or "invalid launch spec: {}".
Expected<LaunchSpec, std::string> read_launch_spec(int fd = 3);

}  // namespace zenlow
