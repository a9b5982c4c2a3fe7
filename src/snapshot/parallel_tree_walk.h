#pragma once

// The walk that the manifest walk and the tree copy share. Pool threads that
// join the calling thread walk separate directories at once (listing,
// examination, directories, links, opening each file) and take each file's
// step; a directory is left once everything below it is done. Then one pass
// in walk order (names in byte order, a directory's contents right after it)
// applies the entry and byte limits, takes whatever the threads left when they
// stopped early (at a failure, or once the names examined passed a limit) and
// returns the failure that a one-thread walk meets first, so the manifest and
// the error do not depend on how many threads took part.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/response_error.h"
#include "common/unique_fd.h"
#include "snapshot/manifest.h"
#include "snapshot/tree_walk.h"
#include "snapshot/walk_steps.h"

namespace zenlow {

// A subdirectory the walk entered: its revision and, for a walk that makes a
// copy, the copy opened.
struct EnteredDirectory {
    Revision revision;
    UniqueFd dest;  // empty without a copy
    bool extended = false;
};

// What a walk does at a name past its examination and the limits: the
// manifest walk reads, the tree copy also makes the copy. `dest_dir` is what
// the walk made of the directory holding the name (-1 when it makes nothing).
// Called from every thread of the walk, several at once.
class TreeWalkSteps {
public:
    virtual ~TreeWalkSteps() = default;

    // A regular file opened and checked by the walk (`status` is the walk's).
    virtual ErrorResult<RevisionAndFlag> file(int dest_dir, const std::string& name, const struct stat& status,
                                              int source) const = 0;
    // A subdirectory opened beneath its parent, before its names are walked.
    virtual ErrorResult<EnteredDirectory> enter_directory(int dest_dir, int source_subdir,
                                                          const std::string& name) const = 0;
    // A subdirectory whose names are all done; `mode` is its source's. Never
    // called for the top.
    virtual ErrorResult<void> leave_directory(UniqueFd dest_subdir, std::uint32_t mode) const = 0;
    // Instead of leave_directory for a subdirectory that was removed before it
    // could be listed: it has no entry, so what enter_directory made of it
    // (`dest_subdir`, named `name` in `dest_dir`) goes too.
    virtual ErrorResult<void> drop_directory(int dest_dir, const std::string& name, UniqueFd dest_subdir) const = 0;
    // A link, its target read.
    virtual ErrorResult<Revision> link(int dest_dir, const std::string& target, const std::string& name) const = 0;
};

// Walks the tree below `source_dir` (borrowed; it may be path-only) with
// `dest_dir` standing for it, filling `manifest`, on the calling thread and up
// to `max_helpers` pool threads (0: the calling thread alone). Every open is
// relative to an opened directory and never follows a link. `budget`'s
// entry_cancel is asked once per name examined, from any of the threads. A
// failed walk may hold names past its failure.
ErrorResult<void> walk_tree_on_pool(int source_dir, int dest_dir, const std::string& prefix, int depth,
                                    const TreeWalkSteps& steps, std::size_t max_helpers, const WalkBudget& budget,
                                    Manifest& manifest);

}  // namespace zenlow
