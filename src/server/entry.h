#pragma once

namespace zenlow {

// Chooses the mode by the first argument and runs it; never returns for the
// internal modes.
int run_program(int argc, char** argv);

}  // namespace zenlow
