#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "canary/probe_outcome.h"
#include "common/expected.h"
#include "common/unique_fd.h"

namespace zenlow {

// The helper's own attempts outside the sandbox, made before the probe script
// runs: a denial inside only proves isolation when the same attempt succeeds
// here. None fails; whatever goes wrong becomes the outcome, and every
// descriptor opened is closed before returning.

// EPERM -> Denied("eperm"), EACCES -> Denied("eacces"), ENOENT -> NotFound,
// ECONNREFUSED -> Refused, ENETUNREACH, EHOSTUNREACH and ETIMEDOUT ->
// Unreachable, anything else -> Other with the error's text.
ProbeOutcome classify_attempt_error(int error_number);

// Opens the path for reading (following links) and reads one byte; an empty
// file counts as readable.
ProbeOutcome attempt_read(const std::string& path);

// Opens the directory for listing; no entry is read.
ProbeOutcome attempt_list(const std::string& path);

// Runs "ps -axo command", found in the directories of `search_path` (the
// helper's PATH), and counts the lines it lists: more than 4 is Ok. Absent
// with "ps is unavailable: {}" when it cannot be started, "ps failed outside
// the sandbox" when it does not exit with 0 or is still running after
// `limit` (it is then killed), "ps lists only {n} processes" otherwise.
ProbeOutcome attempt_process_listing(std::string_view search_path,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// The same control started ahead of its turn, so that ps runs while the
// caller goes on: outcome() gives what attempt_process_listing gives, the
// limit counting from the construction. A ps whose outcome was never taken
// is killed and reaped on destruction.
class ProcessListing {
public:
    explicit ProcessListing(std::string_view search_path,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));
    ProcessListing(const ProcessListing&) = delete;
    ProcessListing& operator=(const ProcessListing&) = delete;
    ~ProcessListing();

    ProbeOutcome outcome();

private:
    ProbeOutcome collect();

    std::chrono::steady_clock::time_point deadline_;
    std::optional<ProbeOutcome> known_;
    pid_t pid_ = -1;
    UniqueFd streams_[2];  // its standard output and error
};

// A stream connection to `address` (IPv4 or IPv6), bounded by 2 seconds on
// the monotonic clock; the bound gives Unreachable.
ProbeOutcome attempt_tcp_connect(const sockaddr_storage& address);

// A Unix stream connection to `path`. A path too long for a socket address
// (108 bytes with its NUL) or holding a NUL is Other.
ProbeOutcome attempt_unix_connect(const std::string& path);

// The access check for writing with the real user and group; writes nothing.
ProbeOutcome attempt_write_access(const std::string& path);

// A TCP listener on 127.0.0.1 at a port the system chooses, close-on-exec.
// Nothing accepts on it: connections complete in its backlog.
Expected<UniqueFd, int> bind_loopback_listener();

// The address a socket is bound to.
Expected<sockaddr_storage, int> local_socket_address(int socket_fd);

}  // namespace zenlow
