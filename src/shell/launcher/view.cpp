/*
 * Builds the sandbox's file system under `view_dir` inside the supervisor's mount namespace, in
 * the order the supervisor calls the steps. place_view clones the host tree read-only onto the
 * view. populate_view lays fresh proc and tmpfs mounts over that clone, and makes the /mnt
 * directories that the later steps rely on. apply_masks covers denied paths with mode-0 entries
 * from /mnt/masks. mount_workspace fills /mnt/workspace and /mnt/scratch from host paths.
 * enter_view pivots onto the view using /mnt/oldroot, so every earlier step must run first.
 */
#include "shell/launcher/view.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/system_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "sys/mounts.h"

namespace zenlow {

namespace {

// Each name gets an empty file in the view's fresh /dev, and the host device of the same name is
// then bind-mounted over that file.
constexpr const char* kSandboxDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};

struct DeviceLink {
    const char* name;
    const char* target;
};
// These links are resolved in the view's own /proc, so each one points at the descriptors of
// whichever process follows it.
constexpr DeviceLink kDeviceLinks[] = {
    {"fd", "/proc/self/fd"},
    {"stdin", "/proc/self/fd/0"},
    {"stdout", "/proc/self/fd/1"},
    {"stderr", "/proc/self/fd/2"},
};

// Each becomes a directory under the /mnt tmpfs. workspace and scratch receive mount_workspace's
// mounts, masks holds the mask entries, and oldroot takes the host root during the pivot.
constexpr const char* kMountDirectories[] = {"workspace", "scratch", "masks", "oldroot"};

// Strips every leading slash, not just one: "//etc" becomes "etc" and "/" becomes "".
std::string_view strip_leading_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    return text;
}

// `name` joined beneath the view.
std::string beneath(std::string_view view_dir, std::string_view name) {
    // Joining with exactly one slash, beneath("/v", "/dev/null") gives "/v/dev/null", and
    // beneath("/v", "") gives "/v/".
    std::string joined(view_dir);
    joined += '/';
    joined += strip_leading_slashes(name);
    return joined;
}

Expected<void, std::string> mount_tmpfs(std::string_view view_dir, std::string_view name, unsigned long flags,
                                        std::string_view options) {
    return mount_filesystem("tmpfs", beneath(view_dir, name), "tmpfs", flags, options);
}

// stat follows links, so a link to a directory counts as a directory; any stat failure, such as a
// missing path, counts as false.
bool view_is_directory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The target of a mask, opened beneath the view without following any link:
// a link anywhere on the way, or a path leaving the view, is not found.
UniqueFd open_mask_target(int view, std::string_view path) {
    // An embedded NUL would cut the C string short and open a different path, so such a path is
    // reported as not found.
    if (path.find('\0') != std::string_view::npos) return UniqueFd();
    // With RESOLVE_IN_ROOT the view stands in for "/". A path that is empty after stripping, such
    // as "/", opens the view itself through ".".
    const std::string relative(strip_leading_slashes(path));
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    // RESOLVE_IN_ROOT keeps ".." and absolute components inside the view, and the NO_SYMLINKS
    // flags make any link on the way fail. O_PATH opens the target without needing read permission
    // on it.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return UniqueFd(static_cast<int>(
        ::syscall(SYS_openat2, view, relative.empty() ? "." : relative.c_str(), &how, sizeof how)));
}

}  // namespace

Expected<void, std::string> place_view(std::string_view view_dir) {
    // A recursive clone: a non-recursive clone of a tree holding locked
    // mounts is refused in a user namespace.
    const UniqueFd tree(::open_tree(AT_FDCWD, "/", OPEN_TREE_CLONE | AT_RECURSIVE | OPEN_TREE_CLOEXEC));
    if (!tree) return unexpected("could not clone the host mount tree: " + last_error_text());
    mount_attr attributes{};
    // Used with AT_RECURSIVE below, this makes every submount of the clone read-only, not only the
    // top mount.
    attributes.attr_set = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attributes, sizeof attributes) != 0) {
        return unexpected("could not make the view read-only all the way down: " + last_error_text());
    }
    auto target = path_to_cstring(view_dir);
    if (!target) return unexpected(std::move(target.error()));
    // Until this move the clone is detached, and it would vanish when `tree` closes.
    if (::move_mount(tree.get(), "", AT_FDCWD, target->c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
        return unexpected("could not place the view: " + last_error_text());
    }
    return {};
}

Expected<void, std::string> populate_view(std::string_view view_dir) {
    // This runs before the pivot, so the view's /proc must be a fresh mount rather than the
    // host's.
    if (auto done = mount_filesystem("proc", beneath(view_dir, "/proc"), "proc",
                                     MS_NOSUID | MS_NODEV | MS_NOEXEC, std::nullopt);
        !done) {
        return done;
    }
    // The tmpfs hides the clone's copy of the host /dev; it only ever holds empty files and links.
    if (auto done = mount_tmpfs(view_dir, "/dev", MS_NOSUID, "mode=755,size=1m"); !done) return done;
    for (const char* device : kSandboxDevices) {
        const std::string node = beneath(view_dir, std::string("/dev/") + device);
        const int fd = ::open(node.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            return unexpected(std::string("could not create /dev/") + device + ": " + last_error_text());
        ::close(fd);
        // The source is the host's device, because the root is still the host tree at this point.
        if (auto done = bind_mount(std::string("/dev/") + device, node); !done) return done;
    }
    for (const DeviceLink& link : kDeviceLinks) {
        (void)::symlink(link.target, beneath(view_dir, std::string("/dev/") + link.name).c_str());
    }
    // /dev/shm is created inside the new tmpfs because the clone below it is read-only; mode 1777
    // then lets any user create files there.
    if (::mkdir(beneath(view_dir, "/dev/shm").c_str(), 0777) != 0) {
        return unexpected("could not create /dev/shm: " + last_error_text());
    }
    if (auto done = mount_tmpfs(view_dir, "/dev/shm", MS_NOSUID | MS_NODEV, "mode=1777,size=64m"); !done) {
        return done;
    }
    // This mount happens only when the cloned tree already has the directory, because nothing can
    // be created in the read-only clone.
    if (view_is_directory(beneath(view_dir, "/tmp"))) {
        if (auto done = mount_tmpfs(view_dir, "/tmp", MS_NOSUID | MS_NODEV, "mode=1777,size=256m"); !done) {
            return done;
        }
    }
    if (view_is_directory(beneath(view_dir, "/run"))) {
        if (auto done = mount_tmpfs(view_dir, "/run", MS_NOSUID | MS_NODEV, "mode=755,size=16m"); !done)
            return done;
    }
    // A writable tmpfs over /mnt is what allows the four directories below to be created.
    if (auto done = mount_tmpfs(view_dir, "/mnt", MS_NOSUID | MS_NODEV, "mode=755,size=8m"); !done)
        return done;
    for (const char* directory : kMountDirectories) {
        if (::mkdir(beneath(view_dir, std::string("/mnt/") + directory).c_str(), 0777) != 0) {
            return unexpected(std::string("could not create /mnt/") + directory + ": " + last_error_text());
        }
    }
    return {};
}

Expected<void, std::string> apply_masks(std::string_view view_dir, const std::vector<std::string>& read_deny,
                                        std::string_view workspace_root) {
    auto view_path = path_to_cstring(view_dir);
    if (!view_path) return unexpected(std::move(view_path.error()));
    const UniqueFd view(::open(view_path->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!view) return unexpected("could not create a mask: " + last_error_text());
    const std::string masks_path = beneath(view_dir, "/mnt/masks");
    const UniqueFd masks(::open(masks_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!masks) return unexpected("could not create a mask: " + last_error_text());

    // workspace_root is masked last. These views point into `read_deny` and `workspace_root`,
    // which outlive the loop.
    std::vector<std::string_view> hidden(read_deny.begin(), read_deny.end());
    hidden.push_back(workspace_root);
    // The counter advances only after a mask is bound, so skipped paths leave no gaps: for {"/a",
    // "/missing", "/b"} the masks are named 0 and 1.
    unsigned next = 0;
    for (const std::string_view path : hidden) {
        const UniqueFd target = open_mask_target(view.get(), path);
        struct stat status {};
        if (!target || ::fstat(target.get(), &status) != 0 || S_ISLNK(status.st_mode)) continue;

        const std::string name = std::to_string(next);
        const std::string shown_mask = masks_path + "/" + name;
        const std::string shown_target = utf8_lossy(beneath(view_dir, path));
        // The mask's kind matches the target's kind, a directory over a directory and an empty
        // file over anything else, since a bind mount needs the two kinds to agree.
        if (S_ISDIR(status.st_mode)) {
            if (::mkdirat(masks.get(), name.c_str(), 0777) != 0) {
                return unexpected("could not create a mask: " + last_error_text());
            }
        } else {
            const int fd =
                ::openat(masks.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0) return unexpected("could not create a mask: " + last_error_text());
            ::close(fd);
        }
        // Mode 0 grants no permission bits to anyone on the mask.
        if (::fchmodat(masks.get(), name.c_str(), 0, 0) != 0) {
            return unexpected("could not lock a mask: " + last_error_text());
        }
        // Bound through the descriptors: the mask lands on exactly the object
        // that was resolved beneath the view, never on a path looked up again.
        const UniqueFd mask(::open_tree(masks.get(), name.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
        if (!mask)
            return unexpected("could not bind " + shown_mask + " at " + shown_target + ": " +
                              last_error_text());
        mount_attr attributes{};
        attributes.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
        if (::mount_setattr(mask.get(), "", AT_EMPTY_PATH, &attributes, sizeof attributes) != 0) {
            return unexpected("could not make " + shown_target + " read-only: " + last_error_text());
        }
        // Both ends are descriptors, so nothing is looked up by path between resolving the target
        // and mounting over it.
        if (::move_mount(mask.get(), "", target.get(), "",
                         MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
            return unexpected("could not bind " + shown_mask + " at " + shown_target + ": " +
                              last_error_text());
        }
        ++next;
    }
    return {};
}

std::string overlay_options(const OverlayLayers& layers) {
    // Each layer path is passed through utf8_lossy. userxattr makes overlayfs keep its attributes
    // in the user.* namespace, which is what lets it mount inside a user namespace.
    return "lowerdir=" + utf8_lossy(layers.lower) + ",upperdir=" + utf8_lossy(layers.upper) +
           ",workdir=" + utf8_lossy(layers.work) + ",redirect_dir=nofollow,metacopy=off,index=off,userxattr";
}

Expected<void, std::string> mount_workspace(const LaunchSpec& spec) {
    const std::string workspace = beneath(spec.view_dir, "/mnt/workspace");
    if (spec.overlay) {
        if (auto done = mount_filesystem("overlay", workspace, "overlay", MS_NOSUID | MS_NODEV,
                                         overlay_options(*spec.overlay));
            !done) {
            return done;
        }
    } else if (auto done = bind_mount(spec.working_copy, workspace); !done) {
        return done;
    }
    // Scratch is bound whether the workspace came from the overlay or from a bind.
    return bind_mount(spec.scratch_dir, beneath(spec.view_dir, "/mnt/scratch"));
}

Expected<void, std::string> enter_view(std::string_view view_dir) {
    auto new_root = path_to_cstring(view_dir);
    if (!new_root) return unexpected(std::move(new_root.error()));
    auto old_root = path_to_cstring(beneath(view_dir, "/mnt/oldroot"));
    if (!old_root) return unexpected(std::move(old_root.error()));
    // pivot_root needs the new root to be a mount point, which place_view made it. The old root
    // lands on /mnt/oldroot inside the view.
    if (::syscall(SYS_pivot_root, new_root->c_str(), old_root->c_str()) != 0) {
        return unexpected("could not pivot into the view: " + last_error_text());
    }
    // Changing to "/" leaves no working directory inside the old root, which would otherwise keep
    // part of the host tree reachable.
    if (::chdir("/") != 0) return unexpected("could not enter the view: " + last_error_text());
    // MNT_DETACH removes the host tree even while it is still busy. The empty directory left
    // behind sits in the /mnt tmpfs, so the rmdir result is not checked.
    if (::umount2("/mnt/oldroot", MNT_DETACH) != 0) {
        return unexpected("could not detach the old root: " + last_error_text());
    }
    (void)::rmdir("/mnt/oldroot");
    return {};
}

}  // namespace zenlow
