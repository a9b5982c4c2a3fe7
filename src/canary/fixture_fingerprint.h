#pragma once

#include <string>

namespace zenlow {

// SHA-256 (64 lowercase hex) over the tree below `directory`, never failing:
// for each entry, each directory's entries in byte order of their paths and
// sibling directories descended last-listed first, the path as formed from
// `directory`, a directory byte and a symbolic-link byte, then a regular
// file's content. Modes, owners, times and link targets are left out, no
// special file is opened, and what cannot be read contributes nothing. Two
// fingerprints compare only when taken with the same `directory` text.
std::string fingerprint_canary_tree(const std::string& directory);

}  // namespace zenlow
