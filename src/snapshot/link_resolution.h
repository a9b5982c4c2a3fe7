#pragma once

#include <string>
#include <unordered_set>

#include "snapshot/manifest.h"

namespace zenlow {

inline constexpr int kMaxFollowedLinks = 40;

// Resolves every symbolic link of the manifest the way the kernel would,
// following the manifest's own link targets (at most 40 links per
// resolution), and returns the paths of all links that take part in a
// resolution that leaves the tree: one that climbs above its top or meets an
// absolute target. A link that is textually harmless on its own ("up ->
// ../.." inside a/b) shows up here when another link resolves through it
// ("esc -> up/../../x"). Resolutions that loop or exceed the link budget end
// without leaving the tree, as the kernel's would with ELOOP.
std::unordered_set<std::string> links_on_escaping_paths(const Manifest& manifest);

}  // namespace zenlow
