#include <fcntl.h>
#include <sys/stat.h>

#include "commit/journal.h"

namespace zenlow {

UniqueFd open_journal_beneath(int commit_dir, int access) {
    // O_NONBLOCK: a FIFO planted as the journal must not hold the job for
    // good; reads and writes of a regular file ignore the flag.
    UniqueFd journal(
        ::openat(commit_dir, "journal", access | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat status;
    if (!journal || ::fstat(journal.get(), &status) != 0 || !S_ISREG(status.st_mode)) return UniqueFd();
    return journal;
}

}  // namespace zenlow
