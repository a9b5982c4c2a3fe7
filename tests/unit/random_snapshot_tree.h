#pragma once

// Random trees with every kind of entry a snapshot walk meets, and the cases
// in which a walk on the worker pool must fail exactly as the same walk on one
// thread: for the tests of the pooled tree copy and of the pooled manifest walk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/worker_pool.h"
#include "snapshot/manifest.h"
#include "snapshot_fixture.h"

namespace zenlow::testing {

// Directories (some with odd modes or attributes) holding files of many sizes,
// a few past the 1 MiB read block, some with odd modes or attributes; links,
// FIFOs, hard links and names that are not UTF-8 here and there.
inline void generate_snapshot_tree(const std::string& root, unsigned seed) {
    std::mt19937 random(seed);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    std::vector<std::string> dirs = {root};
    std::vector<std::pair<std::string, mode_t>> odd_modes;
    for (int d = 0; d < 12; ++d) {
        const std::string dir = dirs[static_cast<std::size_t>(pick(0, static_cast<int>(dirs.size()) - 1))] +
                                "/dir" + std::to_string(d);
        ::mkdir(dir.c_str(), 0755);
        dirs.push_back(dir);
        if (pick(0, 3) == 0) odd_modes.emplace_back(dir, pick(0, 1) == 0 ? 0555 : 01751);
    }
    int serial = 0;
    for (const std::string& dir : dirs) {
        for (int f = pick(2, 9); f > 0; --f) {
            const std::string name = dir + "/f" + std::to_string(serial++) + (pick(0, 1) ? ".txt" : "");
            const int size = pick(0, 9) == 0 ? pick(1048000, 2200000) : pick(0, 5000);
            std::string bytes(static_cast<std::size_t>(size), '\0');
            for (char& c : bytes) c = static_cast<char>(random());
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            ::close(fd);
            if (pick(0, 4) == 0) ::chmod(name.c_str(), pick(0, 1) ? 0400 : 04755);
            if (pick(0, 3) == 0) ::setxattr(name.c_str(), "user.tag", name.data(), name.size(), 0);
        }
        switch (pick(0, 4)) {
            case 0: (void)!::symlink("../elsewhere", (dir + "/link").c_str()); break;
            case 1: ::mkfifo((dir + "/pipe").c_str(), 0644); break;
            case 2: (void)!::link((dir + "/f" + std::to_string(serial - 1)).c_str(), (dir + "/hard").c_str()); break;
            case 3: ::close(::open((dir + "/bad\xff\xfe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)); break;
            default: ::setxattr(dir.c_str(), "user.dir", "v", 1, 0); break;
        }
    }
    // Not valid UTF-8, so refused: nothing below it is walked.
    ::mkdir((root + "/\xc3(dir").c_str(), 0755);
    ::close(::open((root + "/\xc3(dir/inside").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    for (const auto& [dir, mode] : odd_modes) ::chmod(dir.c_str(), mode);
}

// Three regular files spread over the tree of manifest `whole`, each named by
// its size, with the error number its read or copy is made to fail with.
inline std::vector<std::pair<off_t, int>> spread_file_failures(const Manifest& whole) {
    std::vector<off_t> sizes;
    for (const auto& [path, entry] : whole.entries) {
        if (entry.kind == EntryKind::Regular) sizes.push_back(static_cast<off_t>(entry.size));
    }
    return {{sizes[sizes.size() / 2], EIO}, {sizes[sizes.size() / 3], EROFS}, {sizes[sizes.size() - 1], ENOSPC}};
}

struct FailureCase {
    const char* what;
    bool files_fail;  // the files of spread_file_failures fail
    std::uint64_t max_entries;
    std::uint64_t max_bytes;
};

// Each limit met at several places, files failing, and files failing before
// a limit is met, for the tree of manifest `whole`.
inline std::vector<FailureCase> failure_cases(const Manifest& whole) {
    return {
        {"files fail", true, kScanMaxEntries, kScanMaxBytes},
        {"entry limit at the first entry", false, 0, kScanMaxBytes},
        {"entry limit halfway", false, whole.entries.size() / 2, kScanMaxBytes},
        {"entry limit at the last entry", false, whole.entries.size() - 1, kScanMaxBytes},
        {"byte limit halfway", false, kScanMaxEntries, whole.bytes / 2},
        {"byte limit at the last byte", false, kScanMaxEntries, whole.bytes - 1},
        {"files fail before the entry limit", true, whole.entries.size() - 3, kScanMaxBytes},
        {"files fail before the byte limit", true, kScanMaxEntries, whole.bytes * 2 / 3},
    };
}

// Sixteen directories of forty small files each: enough work for every pool
// thread to be busy when a cancellation lands.
inline void generate_wide_snapshot_tree(const std::string& root) {
    for (int d = 0; d < 16; ++d) {
        const std::string dir = root + "/d" + std::to_string(d);
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        for (int f = 0; f < 40; ++f) {
            const std::string bytes(static_cast<std::size_t>(3000 + f * 97), 'x');
            const std::string name = dir + "/f" + std::to_string(f);
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            ::close(fd);
        }
    }
}

// Three directories of twelve files, and in the middle one two names that
// show as the same path ("n" and two U+FFFD): one as it is, one lossily.
inline void generate_twice_shown_name_tree(const std::string& root) {
    const auto write = [](const std::string& path, const std::string& bytes) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    };
    for (const char* sub : {"a", "m", "z"}) {
        ASSERT_EQ(::mkdir((root + "/" + sub).c_str(), 0755), 0);
        for (int f = 0; f < 12; ++f) write(root + "/" + sub + "/f" + std::to_string(f), "bytes");
    }
    write(root + "/m/n\xef\xbf\xbd\xef\xbf\xbd", "shown as it is");
    write(root + "/m/n\xff\xfe", "shown lossily, the same");
}

// The random tree of the test's seed, in a scratch directory of its own; a
// pooled walk's tests, skipped where there are no pool threads.
class SeededSnapshotTree : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override {
        if (worker_pool_size() == 0) GTEST_SKIP() << "one core: no pool threads";
        source = dir.make_dir("src");
        generate_snapshot_tree(source, GetParam());
    }

    ScratchDir dir;
    std::string source;
};

}  // namespace zenlow::testing
