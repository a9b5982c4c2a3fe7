#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace zenlow {

// Mount helpers shared by the sandbox supervisor and the overlay scan mode.
// Each makes exactly one mount(2) call and answers a message on failure.

// Makes every mount of the caller's mount namespace private, recursively, so
// that nothing mounted or unmounted afterwards crosses to another namespace.
Expected<void, std::string> make_mounts_private();

// mount(source, target, type, flags, options or no data). Texts holding a NUL
// are refused before the call, checked in the order source, target, type,
// options.
Expected<void, std::string> mount_filesystem(std::string_view source, std::string_view target,
                                             std::string_view type, unsigned long flags,
                                             std::optional<std::string_view> options);

// A non-recursive bind of `source` onto `target`.
Expected<void, std::string> bind_mount(std::string_view source, std::string_view target);

// Remounts the bind mount at `target` read-only, nosuid and nodev.
Expected<void, std::string> remount_read_only(std::string_view target);

// `path` as a NUL-terminated string, or "a path contains a NUL".
Expected<std::string, std::string> path_to_cstring(std::string_view path);

}  // namespace zenlow
