#include "server/entry.h"

#include <signal.h>

#include <cstring>

#include "server/server.h"
#include "shell/launcher/launcher.h"
#include "snapshot/overlay_scan.h"

namespace zenlow {

int run_program(int argc, char** argv) {
    // In every mode a closed pipe must show up as a write error.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);

    // Chosen before any thread exists: both internal modes unshare a user
    // namespace, which a multithreaded process cannot do.
    if (argc > 1) {
        if (std::strcmp(argv[1], "--overlay-scan") == 0) run_overlay_scan();
        if (std::strcmp(argv[1], "--sandbox-launcher") == 0) run_sandbox_launcher();
    }
    run_server();
}

}  // namespace zenlow
