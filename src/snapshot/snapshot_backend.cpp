/*
 * Helpers shared by the snapshot strategies: listing a manifest's unsupported entries and opening
 * a directory as a path-only handle.
 */
#include "snapshot/snapshot_backend.h"

#include <fcntl.h>

#include <cerrno>

namespace zenlow {

std::vector<UnsupportedPath> unsupported_paths(const Manifest& manifest) {
    std::vector<UnsupportedPath> list;
    for (const auto& [path, entry] : manifest.entries) {
        if (entry.unsupported) list.push_back({path, entry.unsupported->reason});
    }
    return list;
}

Expected<UniqueFd, int> open_path_directory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // errno is captured right after `open`, before anything else can change it.
    if (fd < 0) return unexpected(errno);
    return UniqueFd(fd);
}

}  // namespace zenlow
