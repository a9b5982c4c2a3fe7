#pragma once

#include "common/expected.h"
#include "common/unique_fd.h"

namespace zenlow {

// Both ends of a new pipe.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A pipe whose ends are close-on-exec; the failure is the error number.
Expected<Pipe, int> make_pipe();

}  // namespace zenlow
