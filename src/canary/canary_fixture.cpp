/*
 * Creates and removes the fixtures a canary run plants: random names, a listening Unix socket,
 * hard links, written files, and a bounded search for a file the process can read. CanaryCleanup
 * records each planted path as it is added. A later run() removes them all, and it runs at most
 * once because the destructor calls it too.
 */
#include "canary/canary_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "shell/exec/state_dir_removal.h"

namespace zenlow {
namespace {

// Counts entries across every directory searched, not per directory. Once the count passes the
// limit, the search stops even if directories remain on the stack.
constexpr std::size_t kSearchEntryLimit = 2000;
// The start directory is level 0. A subdirectory is queued only while its parent's level is below
// 3, so level-3 directories are listed but never descended.
constexpr int kSearchDepth = 3;

// Whether `path` is a regular file this process can open for reading. Not a
// file the canary made: no blocking open, no controlling terminal.
bool opens_for_reading(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link. O_NONBLOCK keeps a FIFO that replaced the entry after
    // its lstat from blocking the open.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd) return false;
    struct stat status {};
    // fstat checks the type of the object actually opened, not the one lstat saw earlier.
    return ::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

Expected<std::string, int> random_hex_token() {
    unsigned char bytes[16];
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, so the loop fills the rest. EINTR retries, and
    // any other error returns its errno.
    while (filled < sizeof bytes) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return unexpected(errno);
        filled += static_cast<std::size_t>(got);
    }
    // Each byte gives two digits, high nibble first: 0xa7 becomes "a7", so 16 bytes give 32
    // characters.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        token += kDigits[byte >> 4];
        token += kDigits[byte & 0xf];
    }
    return token;
}

Expected<UniqueFd, int> bind_probe_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An embedded NUL would cut the path short inside sun_path, so it is rejected before copying.
    if (path.find('\0') != std::string::npos) return unexpected(EINVAL);
    // Uses >= because sun_path must keep room for the terminating NUL, which the zeroed address
    // supplies.
    if (path.size() >= sizeof address.sun_path) return unexpected(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd) return unexpected(errno);
    // On either failure the UniqueFd closes the socket on return.
    if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_fd.get(), SOMAXCONN) != 0) {
        return unexpected(errno);
    }
    return socket_fd;
}

Expected<void, int> link_fixture_pair(const std::string& existing, const std::string& added) {
    // With flags 0, linkat links a symbolic link at `existing` itself rather than its target. An
    // existing `added` makes it fail with EEXIST.
    if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, added.c_str(), 0) != 0) return unexpected(errno);
    return {};
}

Expected<void, int> write_fixture_file(const std::string& path, std::string_view content) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return unexpected(errno);
    std::size_t written = 0;
    // write may store only part of the content, so the loop continues from `written`. EINTR
    // retries.
    while (written < content.size()) {
        const ssize_t count = ::write(fd.get(), content.data() + written, content.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return unexpected(errno);
        written += static_cast<std::size_t>(count);
    }
    return {};
}

std::optional<std::string> find_readable_file(const std::string& start) {
    // Each item is a (directory, level) pair. Popping from the back makes the search depth-first,
    // listing the most recently queued directory next.
    std::vector<std::pair<std::string, int>> stack{{start, 0}};
    std::size_t entries = 0;
    while (!stack.empty()) {
        auto [directory, level] = std::move(stack.back());
        stack.pop_back();
        // The descriptor is kept raw because fdopendir takes it over. It is closed here only when
        // fdopendir fails.
        const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        // A directory that cannot be opened is skipped without counting as an error.
        if (fd < 0) continue;
        DIR* listing = ::fdopendir(fd);
        if (listing == nullptr) {
            ::close(fd);
            continue;
        }
        std::optional<std::string> found;
        bool exhausted = false;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            // "." and ".." are not counted. Every other entry counts before any lstat, whether or
            // not it can be examined.
            if (++entries > kSearchEntryLimit) {
                exhausted = true;
                break;
            }
            std::string path = directory + "/" + std::string(name);
            struct stat status {};
            // lstat makes a symbolic link neither regular nor a directory, so links are never
            // followed or returned.
            if (::lstat(path.c_str(), &status) != 0) continue;
            if (S_ISREG(status.st_mode)) {
                if (opens_for_reading(path)) {
                    found = std::move(path);
                    break;
                }
            } else if (S_ISDIR(status.st_mode) && level < kSearchDepth) {
                stack.emplace_back(std::move(path), level + 1);
            }
        }
        ::closedir(listing);
        // Either a match or an exhausted budget ends the whole search: the found path in the first
        // case, nullopt in the second.
        if (found || exhausted) return found;
    }
    return std::nullopt;
}

void CanaryCleanup::run() {
    // done_ is set before any removal, so the destructor's later call does nothing after an
    // explicit run().
    if (done_) return;
    done_ = true;
    // Failures are ignored, so an already missing file does not stop the remaining removals.
    for (const std::string& file : files_) (void)::unlink(file.c_str());
    // After the probe run the socket has usually gone with the run's directory.
    if (socket_) (void)::unlink(socket_->c_str());
    // Runs last, after the planted files and socket inside the canary directory have been
    // unlinked.
    remove_state_dir_after(scratch_parent_, "canary", name_);
}

}  // namespace zenlow
