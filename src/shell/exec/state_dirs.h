#pragma once

#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/response_error.h"
#include "snapshot/snapshot_dirs.h"

namespace zenlow {

struct RunLayout;

// The layout under a scratch parent S: live/, frozen/, committed/,
// unapplied/ and canary/, each made with mode 0700, one level at a time. An
// exec id is always appended as one path component.
inline constexpr const char* kStateDirectoryNames[] = {"live", "frozen", "committed", "unapplied", "canary"};

inline constexpr const char* kSnapshotDirExists = "the exec's snapshot directory already exists";

// Creates the five state directories in order. An existing entry of the name
// is accepted whatever it is (an existing directory keeps its mode); the
// first other failure is returned as its error number and earlier
// directories stay.
Expected<void, int> create_state_dirs(std::string_view scratch_parent);

// Refuses when the run's snapshot directory already exists (following
// links), then makes S/live/<exec id> and its scratch directory (0700;
// existing ones accepted). live/ itself is not created.
MessageResult<void> create_snapshot_dir(const RunLayout& layout, std::string_view scratch_parent);

}  // namespace zenlow
