#pragma once

// Creating tens of thousands of empty files quickly: one mknodat each,
// relative to an open directory (no path lookup from the root, no descriptor
// to close).

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "common/unique_fd.h"

namespace zenlow::testing {

// Creates `count` empty files in the existing directory `dir`, named by
// `name(i)`.
template <typename Name>
void create_empty_files(const std::string& dir, std::size_t count, Name&& name) {
    const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("cannot open " + dir);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string file = name(i);
        if (::mknodat(fd.get(), file.c_str(), S_IFREG | 0644, 0) != 0) throw std::runtime_error("cannot create " + file);
    }
}

}  // namespace zenlow::testing
