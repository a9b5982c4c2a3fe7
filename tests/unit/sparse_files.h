#pragma once

// Files with holes for the copy tests: a table of layouts (runs of data at
// offsets, the rest holes up to a size), written with pwrite and ftruncate,
// and what a copy of one must show: the same bytes, and no more blocks on
// disk than the source holds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "snapshot_fixture.h"

namespace zenlow::testing {

inline constexpr off_t kMiB = 1048576;

struct SparseLayout {
    std::string name;
    std::vector<std::pair<off_t, std::size_t>> runs;  // offset, length
    off_t size;
};

// Holes aligned to the copy's 1 MiB blocks and not, in every place.
inline const std::vector<SparseLayout>& sparse_layouts() {
    static const std::vector<SparseLayout> layouts{
        {"no_hole", {{0, 2 * kMiB + 17}}, 2 * kMiB + 17},
        {"leading_hole", {{3 * kMiB, kMiB + 5}}, 4 * kMiB + 5},
        {"trailing_hole", {{0, kMiB}}, 6 * kMiB},
        {"all_hole", {}, 8 * kMiB},
        {"holes_between_runs", {{0, 4096}, {2 * kMiB + 123, 4000}, {4 * kMiB, 2 * kMiB}}, 7 * kMiB},
        {"short_holes", {{0, 1000}, {kMiB + 65536, 65536}}, kMiB + 3 * 65536 + 7},
    };
    return layouts;
}

inline bool has_holes(const SparseLayout& layout) {
    off_t data = 0;
    for (const auto& run : layout.runs) data += static_cast<off_t>(run.second);
    return data < layout.size;
}

// Bytes that are never zero, so only the holes read as zeros; a function of
// the offset with period 251, cut from one pattern made once.
inline std::string run_bytes(std::size_t length, off_t offset) {
    static const std::string pattern = [] {
        std::string bytes(251 + 3 * static_cast<std::size_t>(kMiB), '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(1 + i * 2654435761u % 251);
        return bytes;
    }();
    return pattern.substr(static_cast<std::size_t>(offset % 251), length);
}

// The whole file in one read, or a text saying why it could not be read whole.
inline std::string file_bytes(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (!fd || ::fstat(fd.get(), &status) != 0) return "unreadable";
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    const ssize_t got = ::pread(fd.get(), bytes.data(), bytes.size(), 0);
    return got == status.st_size ? bytes : "short read";
}

inline void write_sparse_file(const std::string& path, const SparseLayout& layout, mode_t mode = 0644) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    ASSERT_TRUE(fd) << path;
    for (const auto& [offset, length] : layout.runs) {
        const std::string bytes = run_bytes(length, offset);
        ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), offset), static_cast<ssize_t>(length));
    }
    ASSERT_EQ(::ftruncate(fd.get(), layout.size), 0);
}

inline off_t allocated_bytes(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? status.st_blocks * 512 : -1;
}

// Whether the file system under `path` keeps holes at all: the checks on the
// copies' blocks mean nothing where it does not.
inline bool keeps_holes(const std::string& path, const SparseLayout& layout) {
    return !has_holes(layout) || allocated_bytes(path) < layout.size / 2;
}

// A copy of a layout's file: the same bytes and, where the source has holes,
// no more blocks than the source (a little slack for the file system's own).
inline void expect_sparse_copy(const std::string& source, const std::string& copy, const SparseLayout& layout) {
    const std::string bytes = file_bytes(source);
    EXPECT_EQ(static_cast<off_t>(bytes.size()), layout.size);
    EXPECT_TRUE(file_bytes(copy) == bytes) << "the copy's bytes differ";
    if (has_holes(layout)) {
        EXPECT_LE(allocated_bytes(copy), allocated_bytes(source) + 65536);
        EXPECT_LT(allocated_bytes(copy), layout.size / 2);
    }
}

}  // namespace zenlow::testing
