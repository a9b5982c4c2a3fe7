/*
 * Helpers for reaching the state directories beneath a scratch parent one name at a time through
 * descriptors. open_directory_no_follow is the building block: O_NOFOLLOW with O_DIRECTORY makes a
 * link or a non-directory fail the open. make_directory_beneath and open_unapplied_dir build on it
 * to make levels when they are missing. remove_state_entry deletes one named entry, and
 * list_entry_names gives the names that the recovery and sweep loops walk.
 */
#include "commit/state_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "sys/force_remove_tree.h"

namespace zenlow {

UniqueFd open_directory_no_follow(int dir, const std::string& name, int flags) {
    return UniqueFd(::openat(dir, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Expected<UniqueFd, int> open_scratch_parent(const std::string& scratch_parent) {
    UniqueFd scratch(::open(scratch_parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!scratch) return unexpected(errno);
    return scratch;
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

Expected<UniqueFd, int> open_unapplied_dir(int scratch, const std::string& exec_id) {
    auto area = make_directory_beneath(scratch, "unapplied", 0777);
    if (!area) return unexpected(area.error());
    auto destination = make_directory_beneath(area->fd.get(), exec_id, 0777);
    if (!destination) return unexpected(destination.error());
    // Only the innermost descriptor is returned; both created flags are dropped, and the
    // descriptor of unapplied/ closes here.
    return std::move(destination->fd);
}

void remove_state_entry(const std::string& scratch_parent, const std::string& area, const std::string& name) {
    UniqueFd scratch(::open(scratch_parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!scratch) return;
    UniqueFd area_dir = open_directory_no_follow(scratch.get(), area, O_PATH);
    if (!area_dir) return;
    (void)force_remove_tree_at(area_dir.get(), name);
}

std::vector<std::string> list_entry_names(int dir) {
    std::vector<std::string> names;
    // The listing needs a readable descriptor of its own.
    UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return names;
    // The stream needs a readable descriptor, which is why the caller's dir, possibly an O_PATH
    // one, is reopened as ".".
    DIR* stream = ::fdopendir(listing.get());
    if (!stream) return names;
    // Released only after fdopendir succeeds: from then on closedir closes it, and before that
    // UniqueFd does.
    listing.release();
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    return names;
}

}  // namespace zenlow
