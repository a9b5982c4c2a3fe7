#pragma once

#include <cstdint>
#include <string>

#include "common/expected.h"

namespace zenlow {

// The file-system rights handled at a Landlock ABI version: what the running
// kernel knows of execute .. truncate (0x7fff); 0 without Landlock.
std::uint64_t landlock_handled_rights(long abi);

// Restricts the calling process, best effort by ABI: "/" readable and
// executable, the writable trees (/mnt/workspace, /mnt/scratch, /tmp,
// /dev/shm, /run) with every right, /dev read and write. A kernel without
// Landlock restricts nothing and is no error. Sets no_new_privs first.
// Failure: "could not apply the Landlock filesystem rules: {}".
Expected<void, std::string> apply_landlock_rules();

}  // namespace zenlow
