/*
 * Wraps mount(2) for four jobs: making the namespace's mounts private, mounting a file system,
 * binding, and remounting a bind read-only. Each function refuses a text holding a NUL before
 * touching the system, because mount takes C strings and an embedded NUL would quietly cut the
 * path short. It then copies the views into owned strings for their terminators and makes one
 * call, turning a failure into a message built from last_error_text and the affected path.
 */
#include "sys/mounts.h"

#include <sys/mount.h>

#include "common/system_error.h"
#include "common/utf8.h"

namespace zenlow {

namespace {

// An empty view holds no NUL and passes.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

Expected<void, std::string> make_mounts_private() {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return unexpected("could not make mounts private: " + last_error_text());
    }
    return {};
}

Expected<void, std::string> mount_filesystem(std::string_view source, std::string_view target,
                                             std::string_view type, unsigned long flags,
                                             std::optional<std::string_view> options) {
    if (has_nul(source)) return unexpected(std::string("mount source has a NUL"));
    if (has_nul(target)) return unexpected(std::string("mount target has a NUL"));
    if (has_nul(type)) return unexpected(std::string("mount type has a NUL"));
    if (options && has_nul(*options)) return unexpected(std::string("mount options have a NUL"));
    const std::string source_c(source), target_c(target), type_c(type);
    // An absent options value passes a null data pointer, while a present but empty one passes "".
    const std::string options_c = options ? std::string(*options) : std::string();
    if (::mount(source_c.c_str(), target_c.c_str(), type_c.c_str(), flags,
                options ? options_c.c_str() : nullptr) != 0) {
        // Taken before the message is built, so nothing run while formatting can change what it
        // reports.
        const std::string error = last_error_text();
        return unexpected("could not mount " + type_c + " at " + utf8_lossy(target) + ": " + error);
    }
    return {};
}

Expected<void, std::string> bind_mount(std::string_view source, std::string_view target) {
    if (has_nul(source)) return unexpected(std::string("bind source has a NUL"));
    if (has_nul(target)) return unexpected(std::string("bind target has a NUL"));
    const std::string source_c(source), target_c(target);
    // Without MS_REC, mounts lying below `source` are not carried to `target`.
    if (::mount(source_c.c_str(), target_c.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        const std::string error = last_error_text();
        return unexpected("could not bind " + utf8_lossy(source) + " at " + utf8_lossy(target) + ": " +
                          error);
    }
    return {};
}

Expected<void, std::string> remount_read_only(std::string_view target) {
    // This check reports the generic "a path contains a NUL" rather than a message naming the
    // target.
    auto target_c = path_to_cstring(target);
    if (!target_c) return unexpected(std::move(target_c.error()));
    // With MS_REMOUNT | MS_BIND only this mount's own flags change, and the listed flags replace
    // the previous ones rather than adding to them.
    if (::mount(nullptr, target_c->c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV,
                nullptr) != 0) {
        const std::string error = last_error_text();
        return unexpected("could not make " + utf8_lossy(target) + " read-only: " + error);
    }
    return {};
}

Expected<std::string, std::string> path_to_cstring(std::string_view path) {
    if (has_nul(path)) return unexpected(std::string("a path contains a NUL"));
    return std::string(path);
}

}  // namespace zenlow
