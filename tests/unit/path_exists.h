#pragma once

#include <sys/stat.h>

#include <string>

namespace zenlow::testing {

// Whether anything is at `path`, a link itself included.
inline bool exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace zenlow::testing
