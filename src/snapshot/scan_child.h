#pragma once

#include <cstdint>
#include <string>

#include "common/response_error.h"

namespace zenlow {

// What the scan child produced: its wait status and both output streams.
struct ScanChildOutput {
    int status = 0;
    std::string out;
    std::string err;
};

// Starts `executable --overlay-scan` with an empty environment in a new user
// and mount namespace (`uid` and `gid` mapped to themselves), writes `input`
// to its standard input while draining its standard output and error, then
// waits for it (for that pid only). Safe to call from several threads of a
// server at once: every descriptor is close-on-exec and the child makes only
// raw system calls before exec. Failures are INTERNAL:
// "could not start the changeset reader: {}" (also for a failed namespace
// step), "could not send the reader its spec: {}",
// "the changeset reader failed: {}" (reading or waiting).
ErrorResult<ScanChildOutput> run_scan_child(const std::string& executable, std::uint32_t uid,
                                            std::uint32_t gid, const std::string& input);

}  // namespace zenlow
