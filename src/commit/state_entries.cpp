#include "commit/state_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string_view>

namespace zenlow {

UniqueFd open_directory_no_follow(int dir, const std::string& name, int flags) {
    return UniqueFd(::openat(dir, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::vector<std::string> list_entry_names(int dir) {
    std::vector<std::string> names;
    // The listing needs a readable descriptor of its own.
    UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return names;
    DIR* stream = ::fdopendir(listing.get());
    if (!stream) return names;
    listing.release();
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    return names;
}

}  // namespace zenlow
