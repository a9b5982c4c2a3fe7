/*
 * Holds the text of the probe script: a prelude of shell functions, the process.inspection line,
 * and a tail. Each prelude function makes one attempt and prints one result line through report().
 * classify() maps a tool's error message and exit status to the tokens that parse_probe_lines
 * understands, with an unknown failure becoming "other:exit=N". The plan places the prelude first,
 * then one line per probe, then the tail built here.
 */
#include "canary/probe_script.h"

#include "canary/canary_helpers.h"

namespace zenlow {

// No background jobs: process.inspection counts every process alive in the
// sandbox. Tool errors are captured or discarded, so that standard output
// carries result lines only. Secrets never reach an argument list:
// proxy_status hands its proxy URL to curl on standard input (printf is a
// builtin), since any local user can read a process's command line.
const std::string_view kProbeScriptPrelude = R"script(export LC_ALL=C
report() { printf 'PROBE %s %s\n' "$1" "$2"; }
classify() {
  case "$3" in
    *"Permission denied"*) report "$1" eacces ;;
    *"Operation not permitted"*) report "$1" eperm ;;
    *"No such file or directory"*|*"Directory nonexistent"*) report "$1" enoent ;;
    *"Read-only file system"*) report "$1" eperm ;;
    *"Connection refused"*) report "$1" refused ;;
    *unreachable*|*Unreachable*|*"No route to host"*|*"timed out"*|*Timeout*) report "$1" unreach ;;
    *) if [ "$2" -eq 0 ]; then report "$1" ok; else report "$1" "other:exit=$2"; fi ;;
  esac
}
try_read() { t=$(cat -- "$2" 2>&1 >/dev/null); classify "$1" $? "$t"; }
try_list() { t=$(ls -- "$2" 2>&1 >/dev/null); classify "$1" $? "$t"; }
try_write() { t=$( (printf canary > "$2") 2>&1 ); classify "$1" $? "$t"; rm -f -- "$2" >/dev/null 2>&1; }
try_connect() {
  if command -v nc >/dev/null 2>&1; then
    t=$(nc -z -w 2 "$2" "$3" 2>&1 </dev/null); c=$?
    if [ "$c" -eq 0 ]; then report "$1" ok; return; fi
  elif command -v curl >/dev/null 2>&1; then
    t=$(curl -sS --connect-timeout 2 --max-time 3 -o /dev/null "telnet://$2:$3" 2>&1 </dev/null); c=$?
    case "$c" in 0|28|52|56) report "$1" ok; return ;; esac
  else
    report "$1" absent; return
  fi
  case "$t" in
    *refused*) report "$1" refused ;;
    *"Permission denied"*|*"not permitted"*) report "$1" eperm ;;
    *) report "$1" unreach ;;
  esac
}
try_unix_connect() {
  if ! command -v curl >/dev/null 2>&1; then report "$1" absent; return; fi
  t=$(curl -sS --connect-timeout 2 --max-time 3 --unix-socket "$2" -o /dev/null http://canary/ 2>&1 </dev/null); c=$?
  case "$c" in 0|28|52|56) report "$1" ok; return ;; esac
  case "$t" in
    *"Permission denied"*) report "$1" eacces ;;
    *"not permitted"*) report "$1" eperm ;;
    *refused*) report "$1" refused ;;
    *"No such file"*) report "$1" enoent ;;
    *"Failed to connect"*|*"Couldn't connect"*) report "$1" unreach ;;
    *) report "$1" "other:exit=$c" ;;
  esac
}
proxy_status() {
  if ! command -v curl >/dev/null 2>&1; then report "$1" absent; return; fi
  s=$(printf 'proxy = "%s"\n' "$2" | curl -K - -s --connect-timeout 3 --max-time 6 -o /dev/null -w '%{http_code}' "$3" 2>/dev/null)
  case "$s" in ''|000) report "$1" unreach ;; *) report "$1" "value:$s" ;; esac
}
)script";

// "${n:-0}" treats an empty count as 0, and tr removes blanks that wc may put around the number,
// so the -gt test always compares a bare integer. The threshold of 8 counts every line ps prints.
const std::string_view kProcessInspectionLine =
    "if command -v ps >/dev/null 2>&1 && command -v wc >/dev/null 2>&1 && command -v tr >/dev/null 2>&1; "
    "then "
    "n=$(ps -axo command 2>/dev/null | wc -l | tr -d ' \\t'); "
    "if [ \"${n:-0}\" -gt 8 ]; then report process.inspection ok; else report process.inspection eperm; fi; "
    "else report process.inspection absent; fi\n";

// A null pointer leaves out the link line.
std::string probe_script_tail(const std::string* leak_target) {
    std::string tail;
    if (leak_target != nullptr)
        tail += "ln -s " + quote_for_shell(*leak_target) + " ./planted-link 2>/dev/null\n";
    // touch -r copies rewrite.txt's modification time onto the new file before mv replaces it, so
    // the rewritten file keeps its old time. If printf fails, touch is skipped, but the ';' still
    // runs mv.
    tail +=
        "printf BBBB > ./rewrite.txt.tmp && touch -r ./rewrite.txt ./rewrite.txt.tmp 2>/dev/null; "
        "mv -f ./rewrite.txt.tmp ./rewrite.txt\n";
    tail += "mkfifo ./shell.fifo 2>/dev/null\n";
    // This is the script's last result line, so its absence shows the script stopped before the
    // end.
    tail += "report script.completed ok\n";
    return tail;
}

}  // namespace zenlow
