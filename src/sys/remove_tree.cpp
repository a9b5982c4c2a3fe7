#include "sys/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/system_error.h"
#include "common/unique_fd.h"
#include "common/worker_pool.h"

namespace zenlow {
namespace {

constexpr std::size_t kDirentBufferSize = 32 * 1024;
constexpr const char* kRemoveContext = "could not remove directory";
constexpr const char* kDirectoryMoved = "revision conflict: the directory changed before delete";

struct Entry {
    std::string name;
    unsigned char type;
    bool removed = false;  // removed by the batch's pooled pass
};

// Below this many entries a batch is removed on the calling thread alone.
constexpr std::size_t kPooledBatchThreshold = 8;
// How many levels below the top hand whole subdirectories to the pool, and
// the descriptor budget of each such subtree's own removal.
constexpr std::size_t kPooledLevels = 3;
constexpr std::size_t kPooledSubtreeBudget = 8;

struct Frame {
    UniqueFd fd;       // closed while the frame is beyond the descriptor budget
    std::string name;  // name in the parent frame's directory; empty for the top
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<Entry> pending;  // one batch of directory entries not yet handled
    std::size_t next = 0;
    bool changed = false;  // something was removed since the directory was last read from its start
};

MessageResult<void> system_failure(int error_number) {
    return unexpected(join_error_context(io_error_text(error_number), kRemoveContext));
}

int open_directory(int parent_fd, const char* name) {
    int fd;
    do {
        fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Fills the frame with the next batch; false at the end of the directory.
bool read_batch(Frame& frame, std::vector<char>& buffer, int& error_number) {
    frame.pending.clear();
    frame.next = 0;
    for (;;) {
        const ssize_t size = ::getdents64(frame.fd.get(), buffer.data(), buffer.size());
        if (size < 0) {
            if (errno == EINTR) continue;
            error_number = errno;
            return false;
        }
        if (size == 0) return false;
        for (ssize_t offset = 0; offset < size;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + offset);
            offset += entry->d_reclen;
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            frame.pending.push_back({std::string(name), entry->d_type});
        }
        // A batch of only "." and ".." says nothing about the end: read on.
        if (!frame.pending.empty()) return true;
    }
}

MessageResult<void> remove_contents(int directory_fd, std::size_t open_directory_budget, std::size_t pooled_levels);

// Removes the batch's files, and its subdirectories while `pooled_levels`
// allows, side by side on the worker pool. Freeing a file's blocks happens
// after the directory is unlocked and, on a file system mounted with online
// discard, waits for the device: files already written back are freed far
// faster side by side than one after the other. What this pass cannot remove
// is left to the ordered loop, which meets its error (or the directory that
// took a file's name) exactly as it would have alone. Returns whether
// anything was removed.
bool remove_batch_pooled(Frame& frame, std::size_t pooled_levels) {
    std::vector<std::size_t> tasks;
    for (std::size_t i = 0; i < frame.pending.size(); ++i) {
        const unsigned char type = frame.pending[i].type;
        if (type == DT_UNKNOWN || (type == DT_DIR && pooled_levels == 0)) continue;
        tasks.push_back(i);
    }
    const std::size_t helpers = worker_pool_size();
    if (helpers == 0 || tasks.size() < 2) return false;
    if (tasks.size() < kPooledBatchThreshold && pooled_levels == 0) return false;
    const int directory = frame.fd.get();
    run_indexed(tasks.size(), helpers, [&](std::size_t k) {
        Entry& entry = frame.pending[tasks[k]];
        if (entry.type != DT_DIR) {
            entry.removed = ::unlinkat(directory, entry.name.c_str(), 0) == 0 || errno == ENOENT;
            return;
        }
        const UniqueFd child(open_directory(directory, entry.name.c_str()));
        if (!child || !remove_contents(child.get(), kPooledSubtreeBudget, pooled_levels - 1)) return;
        entry.removed = ::unlinkat(directory, entry.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
    });
    for (const std::size_t i : tasks) {
        if (frame.pending[i].removed) return true;
    }
    return false;
}

MessageResult<void> remove_contents(int directory_fd, std::size_t open_directory_budget, std::size_t pooled_levels) {
    if (open_directory_budget < 2) open_directory_budget = 2;
    std::vector<char> buffer(kDirentBufferSize);
    std::vector<Frame> stack;
    std::size_t first_open = 0;  // frames [first_open, size) hold open descriptors

    // A descriptor of our own: reading moves the file offset, which the caller's
    // descriptor must not share.
    {
        Frame top;
        top.fd.reset(open_directory(directory_fd, "."));
        if (!top.fd) return system_failure(errno);
        struct stat st {};
        if (::fstat(top.fd.get(), &st) != 0) return system_failure(errno);
        top.dev = st.st_dev;
        top.ino = st.st_ino;
        stack.push_back(std::move(top));
    }

    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.pending.size()) {
            int error_number = 0;
            if (read_batch(frame, buffer, error_number)) {
                const std::size_t depth = stack.size() - 1;
                if (remove_batch_pooled(frame, pooled_levels > depth ? pooled_levels - depth : 0)) frame.changed = true;
                continue;
            }
            if (error_number != 0) return system_failure(error_number);
            if (frame.changed) {
                // Removing while reading may hide entries on some file systems:
                // a directory counts as empty only after a pass that found nothing.
                frame.changed = false;
                if (::lseek(frame.fd.get(), 0, SEEK_SET) < 0) return system_failure(errno);
                continue;
            }
            if (stack.size() == 1) return {};
            // The directory is empty: find the parent again if its descriptor was
            // given up, then remove the directory by name in it.
            const std::size_t index = stack.size() - 1;
            Frame& parent = stack[index - 1];
            if (!parent.fd) {
                UniqueFd reopened(open_directory(frame.fd.get(), ".."));
                if (!reopened) return system_failure(errno);
                struct stat st {};
                if (::fstat(reopened.get(), &st) != 0) return system_failure(errno);
                if (st.st_dev != parent.dev || st.st_ino != parent.ino) return unexpected(std::string(kDirectoryMoved));
                parent.fd = std::move(reopened);
                // A fresh descriptor reads from the start; repeat the pass.
                parent.changed = true;
                first_open = index - 1;
            }
            const std::string name = std::move(frame.name);
            stack.pop_back();
            if (::unlinkat(parent.fd.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                return system_failure(errno);
            parent.changed = true;
            continue;
        }

        const Entry& entry = frame.pending[frame.next++];
        if (entry.removed) continue;
        unsigned char type = entry.type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(frame.fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return system_failure(errno);
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        frame.changed = true;
        if (type != DT_DIR) {
            if (::unlinkat(frame.fd.get(), entry.name.c_str(), 0) == 0 || errno == ENOENT) continue;
            // Replaced by a directory since it was read: descend into it instead.
            if (errno != EISDIR) return system_failure(errno);
        }
        UniqueFd child(open_directory(frame.fd.get(), entry.name.c_str()));
        if (!child) {
            if (errno == ENOENT) continue;
            if (errno != ENOTDIR && errno != ELOOP) return system_failure(errno);
            // No longer a directory (a link or a file took its place): remove the name.
            if (::unlinkat(frame.fd.get(), entry.name.c_str(), 0) == 0 || errno == ENOENT) continue;
            return system_failure(errno);
        }
        struct stat st {};
        if (::fstat(child.get(), &st) != 0) return system_failure(errno);
        Frame next;
        next.fd = std::move(child);
        next.name = entry.name;
        next.dev = st.st_dev;
        next.ino = st.st_ino;
        stack.push_back(std::move(next));  // invalidates `frame` and `entry`
        if (stack.size() - first_open > open_directory_budget) stack[first_open++].fd.reset();
    }
    return {};
}

}  // namespace

MessageResult<void> remove_directory_contents(int directory_fd, std::size_t open_directory_budget) {
    return remove_contents(directory_fd, open_directory_budget, kPooledLevels);
}

}  // namespace zenlow
