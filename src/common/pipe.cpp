/*
 * Creates a pipe whose two ends are close-on-exec and each owned by a UniqueFd.
 */
#include "common/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zenlow {

Expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace zenlow
