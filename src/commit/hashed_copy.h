#pragma once

#include <string>
#include <string_view>

#include "common/response_error.h"
#include "workspace/dir_access.h"

namespace zenlow {

// Streams `source` into `dest` from their current offsets and returns the
// SHA-256 of the bytes copied; never cancelled (a commit cannot be).
ErrorResult<std::string> copy_file_hashed(int source, int dest);

// The directory holding the last segment of `relative` below `base`
// (borrowed), walked one segment at a time without following a link, and
// that segment. Fails with "invalid path segment" for "." or "..", "path
// names the root" for a path without segments, or the walk's message.
MessageResult<ParentDirectory> open_parent_no_follow(int base, std::string_view relative);

// Copies the frozen tree's entry at `relative` to the same relative path
// below unapplied/<exec id> of the scratch parent whose descriptor is
// `scratch`: a file with its permission bits less set-user-ID and
// set-group-ID, a link with its text; any other kind counts as parked without
// a copy. The destination is made only when there is something to copy, one
// directory at a time from `scratch`: unapplied/ or unapplied/<exec id>
// replaced by a link fails the parking (ELOOP or ENOTDIR) with nothing
// written. Below that the walk never follows a link and replaces whatever
// non-directory is in the way, because exec ids repeat and a link parked by
// an earlier run must not lead a later one's file elsewhere.
MessageResult<void> park_frozen_entry(int frozen_tree, int scratch, const std::string& exec_id,
                                      std::string_view relative);

}  // namespace zenlow
