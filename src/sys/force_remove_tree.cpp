#include "sys/force_remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/system_error.h"
#include "common/unique_fd.h"
#include "sys/remove_tree.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace zenlow {
namespace {

// Directory descriptors the accessibility walk keeps open at most; the
// shallower levels are found again through "..".
constexpr std::size_t kOpenDirectoryBudget = 64;

MessageResult<void> force_failure(int error_number) { return unexpected(io_error_text(error_number)); }

MessageResult<void> remove_once(int parent, const char* name) {
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return force_failure(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent, name, 0) != 0) return force_failure(errno);
        return {};
    }
    {
        UniqueFd top(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!top) return force_failure(errno);
        auto emptied = remove_directory_contents(top.get());
        if (!emptied) return emptied;
    }
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return force_failure(errno);
    return {};
}

// Sets the mode of the directory behind a path-only descriptor: the mode
// reaches exactly that inode, whatever its name points at by now.
void make_owner_accessible(int path_fd) {
    if (::syscall(SYS_fchmodat2, path_fd, "", 0700, AT_EMPTY_PATH) == 0) return;
    if (errno != ENOSYS && errno != EINVAL) return;
    const std::string proc_path = "/proc/self/fd/" + std::to_string(path_fd);
    (void)::chmod(proc_path.c_str(), 0700);
}

// Opens `name` beneath `parent` without following a link, makes it
// accessible and returns a descriptor that can list it (invalid when it
// cannot be opened or read).
UniqueFd open_accessible(int parent, const char* name) {
    UniqueFd path_only(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!path_only) return UniqueFd();
    make_owner_accessible(path_only.get());
    return UniqueFd(::openat(path_only.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The subdirectory names of an open directory; kinds come from the listing,
// or from a status without following links where the listing does not tell.
std::vector<std::string> list_subdirectories(int dir) {
    std::vector<std::string> names;
    UniqueFd listing(::fcntl(dir, F_DUPFD_CLOEXEC, 3));
    if (!listing) return names;
    DIR* stream = ::fdopendir(listing.get());
    if (stream == nullptr) return names;
    listing.release();
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            is_directory =
                ::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_directory) names.emplace_back(name);
    }
    ::closedir(stream);
    return names;
}

struct ForcedFrame {
    UniqueFd fd;  // closed while the frame lies beyond the descriptor budget
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<std::string> subdirectories;
    std::size_t next = 0;
};

bool open_frame(ForcedFrame& frame, int parent, const char* name) {
    frame.fd = open_accessible(parent, name);
    struct stat st;
    if (!frame.fd || ::fstat(frame.fd.get(), &st) != 0) return false;
    frame.device = st.st_dev;
    frame.inode = st.st_ino;
    frame.subdirectories = list_subdirectories(frame.fd.get());
    return true;
}

// Depth-first walk giving every directory of the tree mode 0700 before it is
// listed; a directory that cannot be opened or read is skipped.
void make_tree_accessible(int parent, const char* name) {
    std::vector<ForcedFrame> stack;
    stack.emplace_back();
    if (!open_frame(stack.back(), parent, name)) return;
    std::size_t first_open = 0;  // frames [first_open, size) hold descriptors
    while (!stack.empty()) {
        ForcedFrame& frame = stack.back();
        if (frame.next < frame.subdirectories.size()) {
            const std::string name = frame.subdirectories[frame.next++];
            ForcedFrame child;
            if (!open_frame(child, frame.fd.get(), name.c_str())) continue;
            stack.push_back(std::move(child));  // invalidates `frame`
            if (stack.size() - first_open > kOpenDirectoryBudget) stack[first_open++].fd.reset();
            continue;
        }
        if (stack.size() > 1 && !stack[stack.size() - 2].fd) {
            // Find the parent again through ".."; a directory moved meanwhile
            // shows a different identity there, and the walk stops.
            ForcedFrame& parent = stack[stack.size() - 2];
            UniqueFd reopened(::openat(frame.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat st;
            if (!reopened || ::fstat(reopened.get(), &st) != 0 || st.st_dev != parent.device ||
                st.st_ino != parent.inode) {
                return;
            }
            parent.fd = std::move(reopened);
            first_open = stack.size() - 2;
        }
        stack.pop_back();
    }
}

}  // namespace

MessageResult<void> force_remove_tree(const std::string& path) {
    return force_remove_tree_at(AT_FDCWD, path);
}

MessageResult<void> force_remove_tree_at(int parent, const std::string& name) {
    if (holds_nul(name)) return unexpected(std::string(kNulInFileName));
    if (remove_once(parent, name.c_str())) return {};
    make_tree_accessible(parent, name.c_str());
    return remove_once(parent, name.c_str());
}

}  // namespace zenlow
