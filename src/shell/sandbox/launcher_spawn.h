#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/response_error.h"
#include "common/unique_fd.h"
#include "shell/egress/broker_registry.h"
#include "shell/exec/launch_spec.h"
#include "shell/sandbox/cgroup.h"

namespace zenlow {

// A started sandbox launcher: its pid and the read ends of its standard
// output and error.
struct StartedLauncher {
    pid_t pid = -1;
    UniqueFd stdout_fd;
    UniqueFd stderr_fd;
};

// Starts `executable --sandbox-launcher` with an empty environment, /dev/null
// as input and two new pipes as output, in new user, PID, network and mount
// namespaces (in `cgroup` when given), with `spec` written to its descriptor
// 3 by a detached thread and, with network, its end of the run's broker
// socket pair on descriptor 4 (the run's broker started and registered in
// `brokers` under the exec id, where it stays when a later step fails: the
// caller releases it). The launcher dies when the calling thread ends: that thread
// must hold it to its end. Nothing is started when the LaunchSpec cannot be
// serialized (INTERNAL with the serializer's text).
ErrorResult<StartedLauncher> spawn_sandbox_launcher(const std::string& executable, const LaunchSpec& spec,
                                                    const std::optional<std::string>& exec_id,
                                                    std::optional<std::uint16_t> egress_port,
                                                    const DelegatedCgroup* cgroup,
                                                    BrokerRegistry* brokers = nullptr);

// The writer thread's body: writes all of `document` to `fd`, stopping
// silently at an error, then closes it.
void write_launch_spec(UniqueFd fd, const std::string& document);

}  // namespace zenlow
