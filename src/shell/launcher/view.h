#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "shell/exec/launch_spec.h"

namespace zenlow {

// The sandbox's file system, built by the supervisor in its own mount
// namespace (mounts already private). V is the launch's view_dir; every step
// answers its failure message.

// A read-only clone of the whole host mount tree, placed on `view_dir`.
Expected<void, std::string> place_view(std::string_view view_dir);

// Fresh /proc, /dev (six devices bound from the host, the fd links),
// /dev/shm, /tmp and /run (when the host has them) and /mnt with its four
// directories inside the view.
Expected<void, std::string> populate_view(std::string_view view_dir);

// Masks every path of `read_deny`, then `workspace_root`: a mode-0 directory
// or file under V/mnt/masks, bound read-only over the path. A path that does
// not resolve beneath V without links, or is a link, is skipped; masks are
// numbered without gaps.
Expected<void, std::string> apply_masks(std::string_view view_dir, const std::vector<std::string>& read_deny,
                                        std::string_view workspace_root);

// /mnt/workspace (the overlay, or a bind of the working copy) and
// /mnt/scratch, from host paths outside the view.
Expected<void, std::string> mount_workspace(const LaunchSpec& spec);

// The overlay's mount options for `layers`.
std::string overlay_options(const OverlayLayers& layers);

// Pivots into the view and detaches the host's tree.
Expected<void, std::string> enter_view(std::string_view view_dir);

}  // namespace zenlow
