/*
 * Fingerprints a directory tree with SHA-256 so two states of the canary fixtures can be compared.
 * sorted_entry_paths lists each directory in byte order. The walk pops directories from an
 * explicit stack and feeds each entry's path, two kind bytes and, for regular files, the content
 * through feed_content.
 */
#include "canary/fixture_fingerprint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/sha256.h"
#include "common/unique_fd.h"

namespace zenlow {
namespace {

// The entry paths of `directory`, sorted; those read before an error count.
std::vector<std::string> sorted_entry_paths(const std::string& directory) {
    std::vector<std::string> paths;
    // A directory that cannot be opened or listed yields no entries. Only its own path and kind
    // bytes reach the digest.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return paths;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return paths;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        paths.push_back(directory + "/" + std::string(name));
    }
    ::closedir(listing);
    // Sorting makes the hash independent of the order readdir returns entries.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Streams a regular file into the digest. O_NONBLOCK and the check after
// opening keep an entry swapped for a FIFO since its lstat from blocking.
void feed_content(Sha256& digest, const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    // Content is read in 64 KiB chunks. A read error ends the stream, so bytes read before it
    // still count.
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        // 0 is end of file. A negative result other than EINTR also stops reading.
        if (count <= 0) return;
        digest.update(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace

std::string fingerprint_canary_tree(const std::string& directory) {
    Sha256 digest;
    std::vector<std::string> stack{directory};
    while (!stack.empty()) {
        const std::string current = std::move(stack.back());
        stack.pop_back();
        for (const std::string& path : sorted_entry_paths(current)) {
            struct stat status {};
            if (::lstat(path.c_str(), &status) != 0) continue;
            const bool is_directory = S_ISDIR(status.st_mode);
            // A directory feeds {1,0}, a symbolic link {0,1}, and anything else {0,0}. So an empty
            // file and an empty directory at the same path hash differently.
            const unsigned char kind[2] = {static_cast<unsigned char>(is_directory ? 1 : 0),
                                           static_cast<unsigned char>(S_ISLNK(status.st_mode) ? 1 : 0)};
            // The path includes the `directory` prefix, which is why fingerprints compare only
            // under the same starting text.
            digest.update(path);
            digest.update(kind, sizeof kind);
            if (S_ISREG(status.st_mode)) feed_content(digest, path);
            // Subdirectories are queued while the current listing is hashed and descended after
            // it, the last listed first.
            if (is_directory) stack.push_back(path);
        }
    }
    return digest.finish_hex();
}

}  // namespace zenlow
