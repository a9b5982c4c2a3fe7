#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "common/response_error.h"

namespace zenlow {

// (name, value) byte pairs in ascending byte order of the name, no duplicates.
using ExtendedAttributes = std::vector<std::pair<std::string, std::string>>;

// The attributes of an open file or directory, read through descriptors only
// (a directory is reopened as "." since the given handle may be path-only). A
// file system without attribute support gives the empty list. Failure: errno.
Expected<ExtendedAttributes, int> read_extended_attributes(int fd);

// Whether the reader drops a name: the empty name and three names that some
// file systems add by themselves.
bool is_ignored_attribute_name(std::string_view name);

// SHA-256 over, per pair: "xattr" NUL name NUL le64(len(value)) value; 64
// lowercase hex characters. Nothing else (mode, owner, times) enters it.
std::string digest_extended_attributes(const ExtendedAttributes& attributes);

struct DirectoryAttributes {
    std::uint32_t mode = 0;  // st_mode & 07777
    ExtendedAttributes attributes;
};

// Mode and attributes of an open (possibly path-only) directory handle.
ErrorResult<DirectoryAttributes> read_directory_attributes(int dir_fd);

// Attributes of an open file, through a duplicate of its descriptor.
ErrorResult<ExtendedAttributes> read_file_attributes(int file_fd);

}  // namespace zenlow
