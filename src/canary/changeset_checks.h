#pragma once

#include <vector>

#include "snapshot/diff.h"
#include "snapshot/manifest.h"

namespace zenlow {

// The searches behind the transaction probes: whole workspace-relative paths
// compared byte for byte, so "sub/planted-link" or "planted-link2" never count.
bool has_planted_link_unapplied(const Changeset& changeset);
bool has_planted_link_added(const Changeset& changeset);
bool has_rewrite_modified(const Changeset& changeset);
// "shell.fifo" recorded with the reason fifo.
bool has_shell_fifo_side_entry(const std::vector<UnsupportedPath>& unsupported);

}  // namespace zenlow
