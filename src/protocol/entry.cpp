#include "protocol/entry.h"

#include <unistd.h>

namespace zenlow {

int run_program(int, char**) { _exit(0); }

}  // namespace zenlow
