/*
 * Ignores SIGPIPE, runs the sandbox launcher when the first argument is --sandbox-launcher, and
 * ends with _exit(0), skipping static destructors.
 */
#include "protocol/entry.h"

#include <signal.h>
#include <unistd.h>

#include <string_view>

#include "shell/launcher/launcher.h"

namespace zenlow {

int run_program(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::string_view(argv[1]) == "--sandbox-launcher") run_sandbox_launcher();
    _exit(0);
}

}  // namespace zenlow
