#pragma once

#include <string>
#include <string_view>

namespace zenlow {

// The probe script runs as `<policy shell> -c <script>` inside the sandbox,
// in the snapshot of the fixture workspace with TMPDIR set to the run's
// scratch directory. Every line it prints on standard output is a result
// line "PROBE <name> <token>".

// The shell functions the probe lines call: report, classify, try_read,
// try_list, try_write, try_connect, try_unix_connect and proxy_status. It
// exports LC_ALL=C first, since classify reads the tools' English messages.
extern const std::string_view kProbeScriptPrelude;

// The line of process.inspection: ok when ps lists more than 8 lines, eperm
// otherwise, absent unless ps, wc and tr are all there.
extern const std::string_view kProcessInspectionLine;

// The tail after the probe lines: the planted link towards `leak_target`
// (none when empty), the rewrite with its old modification time, the FIFO,
// and "report script.completed ok".
std::string probe_script_tail(const std::string* leak_target);

}  // namespace zenlow
