/*
 * Creates directories. One function builds a path and any missing parents by recursing on ENOENT.
 * The other makes or reuses one directory beneath an open directory, opens it without following
 * links, and reports whether it was new.
 */
#include "common/make_directories.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace zenlow {

Expected<void, int> make_directory_with_parents(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) return {};
    int error_number = errno;
    if (error_number == ENOENT) {
        const std::size_t slash = path.find_last_of('/');
        // A path with no slash, or whose parent is the root, has no parent to make, so ENOENT
        // stands.
        if (slash == std::string::npos || slash == 0) return unexpected(error_number);
        if (auto parent = make_directory_with_parents(path.substr(0, slash), mode); !parent) return parent;
        if (::mkdir(path.c_str(), mode) == 0) return {};
        error_number = errno;
    }
    struct stat status;
    // EEXIST counts as success only when a directory is at the path; a file there still fails with
    // EEXIST.
    if (error_number == EEXIST && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    return unexpected(error_number);
}

UniqueFd open_directory_no_follow(int dir, const std::string& name, int flags) {
    return UniqueFd(::openat(dir, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Expected<MadeDirectory, int> make_directory_beneath(int dir, const std::string& name, mode_t mode) {
    MadeDirectory made;
    if (::mkdirat(dir, name.c_str(), mode) == 0) {
        made.created = true;
    } else if (errno != EEXIST) {
        return unexpected(errno);
    }
    made.fd = open_directory_no_follow(dir, name, O_RDONLY);
    if (!made.fd) return unexpected(errno);
    return made;
}

}  // namespace zenlow
