/*
 * Reads the extended attributes of an open file or directory through descriptors alone, and turns
 * them into one digest. The two ErrorResult readers at the end each duplicate the caller's
 * descriptor. They hand the copy to read_extended_attributes and turn its errno into a message.
 * That reader lists the names, fetches each value, drops the ignored names and sorts the pairs by
 * name. digest_extended_attributes hashes such a sorted list, so equal attribute sets always give
 * equal digests, whatever order the kernel listed them in.
 */
#include "snapshot/attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/sha256.h"
#include "common/system_error.h"
#include "common/unique_fd.h"

namespace zenlow {
namespace {

// The listing of attribute names; ERANGE (the list grew) starts over.
Expected<std::string, int> list_attribute_names(int fd) {
    // Asks for the size first, then fetches into a buffer of that size. If a name is added between
    // the two calls, the fetch fails with ERANGE and the loop asks for the size again.
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) {
            // A file system without attribute support counts as having none, not as a failure.
            if (errno == EOPNOTSUPP) return std::string();
            return unexpected(errno);
        }
        // Returning here also skips a second call with an empty buffer.
        if (size == 0) return std::string();
        std::string names(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return names;
        }
        if (errno == ERANGE) continue;
        if (errno == EOPNOTSUPP) return std::string();
        return unexpected(errno);
    }
}

// The value of one attribute; nullopt when it vanished (ENODATA).
Expected<std::optional<std::string>, int> read_attribute_value(int fd, const std::string& name) {
    // The same two-step fetch as the listing: an ERANGE from a value that grew in between starts
    // over with a fresh size.
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) {
            // ENODATA means the attribute was removed after the listing named it. The caller skips
            // it rather than failing the whole read.
            if (errno == ENODATA) return std::optional<std::string>();
            return unexpected(errno);
        }
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return std::optional<std::string>(std::move(value));
        }
        if (errno == ERANGE) continue;
        if (errno == ENODATA) return std::optional<std::string>();
        return unexpected(errno);
    }
}

}  // namespace

bool is_ignored_attribute_name(std::string_view name) {
    return name.empty() || name == "com.apple.macl" || name == "com.apple.provenance" ||
           name == "com.apple.lastuseddate#PS";
}

Expected<ExtendedAttributes, int> read_extended_attributes(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return unexpected(errno);
    // Owns the reopened directory handle, if one is made, and closes it on every return. read_fd
    // borrows either that handle or the caller's.
    UniqueFd reopened;
    int read_fd = fd;
    if (S_ISDIR(st.st_mode)) {
        // flistxattr fails with EBADF on an O_PATH handle.
        reopened.reset(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!reopened) return unexpected(errno);
        read_fd = reopened.get();
    }
    auto names = list_attribute_names(read_fd);
    if (!names) return unexpected(names.error());

    ExtendedAttributes attributes;
    std::string_view rest = *names;
    // The listing is NUL-terminated names back to back. For example, "user.a\0user.b\0" yields
    // "user.a" and then "user.b". A last name without a terminator ends the loop through npos.
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        const std::string_view name = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Ignored names are never fetched, so they can neither fail the read nor enter the digest.
        if (is_ignored_attribute_name(name)) continue;
        std::string owned(name);
        auto value = read_attribute_value(read_fd, owned);
        if (!value) return unexpected(value.error());
        // The attribute vanished between listing and fetch.
        if (!*value) continue;
        attributes.emplace_back(std::move(owned), std::move(**value));
    }
    // Sorting by name bytes makes the list, and so the digest, independent of the order the kernel
    // lists names in.
    std::sort(attributes.begin(), attributes.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return attributes;
}

std::string digest_extended_attributes(const ExtendedAttributes& attributes) {
    Sha256 hasher;
    for (const auto& [name, value] : attributes) {
        // Each pair is framed by a fixed tag, a NUL after the name and a little-endian 64-bit
        // value length. This keeps boundaries unambiguous: name "a" with value "bc" cannot hash
        // like name "ab" with value "c".
        hasher.update(std::string_view("xattr\0", 6));
        hasher.update(name);
        hasher.update(std::string_view("\0", 1));
        std::uint64_t length = value.size();
        unsigned char le[8];
        // Least significant byte first. A 3-byte value gives 03 00 00 00 00 00 00 00.
        for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(length >> (8 * i));
        hasher.update(le, sizeof le);
        hasher.update(value);
    }
    return hasher.finish_hex();
}

ErrorResult<DirectoryAttributes> read_directory_attributes(int dir_fd) {
    struct stat st;
    if (::fstat(dir_fd, &st) != 0)
        return unexpected(make_error(ErrorCode::Internal, "could not inspect directory: " + last_error_text()));
    // The lowest free descriptor at or above 3 is used, so the copy never lands on standard input,
    // output or error. The caller's descriptor stays open; the copy closes on return.
    UniqueFd duplicate(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 3));
    if (!duplicate)
        return unexpected(make_error(ErrorCode::Internal, "could not clone directory: " + last_error_text()));
    auto attributes = read_extended_attributes(duplicate.get());
    if (!attributes)
        return unexpected(make_error(ErrorCode::Internal,
                                     "could not read directory attributes: " + io_error_text(attributes.error())));
    // Keeps the permission bits plus setuid, setgid and sticky. 0100755 becomes 0755.
    return DirectoryAttributes{static_cast<std::uint32_t>(st.st_mode & 07777), std::move(*attributes)};
}

ErrorResult<ExtendedAttributes> read_file_attributes(int file_fd) {
    UniqueFd duplicate(::fcntl(file_fd, F_DUPFD_CLOEXEC, 3));
    if (!duplicate)
        return unexpected(make_error(ErrorCode::Internal, "could not clone file handle: " + last_error_text()));
    auto attributes = read_extended_attributes(duplicate.get());
    if (!attributes)
        return unexpected(make_error(ErrorCode::Internal,
                                     "could not read file attributes: " + io_error_text(attributes.error())));
    return std::move(*attributes);
}

}  // namespace zenlow
