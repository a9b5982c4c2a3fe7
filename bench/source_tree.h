/*
 * Builds two test trees for the benchmarks, each lazily on the first get() through a
 * function-local static, under a fresh mkdtemp directory in /var/tmp that its destructor removes
 * at exit. ok() reports whether the build finished, and callers skip when it is false; source() is
 * always base() plus "/src". SourceTree copies existing system directories with a shell command
 * and then requires at least 20,000 regular files. SmallFilesTree writes its files itself from a
 * fixed byte pattern and a fixed size sequence, so its content is the same on every run.
 */
#pragma once

// A real source tree of about 20,000 files (system headers, CMake modules,
// Python and Perl libraries, package documentation) under /var/tmp, built
// once per benchmark run and removed at exit.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zenlow::bench {

class SourceTree {
public:
    static SourceTree& get() {
        static SourceTree tree;
        return tree;
    }
    bool ok() const { return ok_; }
    const std::string& base() const { return base_; }
    std::string source() const { return base_ + "/src"; }

private:
    // The trailing `true` makes the shell's status 0 even when a directory is absent or a copy
    // fails, so ok_ really rests on the count below. Each directory is copied under its path with
    // slashes turned into underscores, for example /usr/include becomes src/_usr_include.
    SourceTree() {
        char pattern[] = "/var/tmp/zenlow-manifest-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        base_ = pattern;
        const std::string command = "mkdir -p " + source() +
                                    " && for d in /usr/include /usr/share/cmake-3.25 /usr/lib/python3"
                                    " /usr/share/perl /usr/share/doc; do [ -d $d ] && cp -a $d " +
                                    source() + "/$(echo $d | tr / _); done; true";
        ok_ = std::system(command.c_str()) == 0;
        const std::string count = "test $(find " + source() + " -type f | wc -l) -ge 20000";
        ok_ = ok_ && std::system(count.c_str()) == 0;
    }
    ~SourceTree() {
        if (!base_.empty()) std::filesystem::remove_all(base_);
    }
    std::string base_;
    bool ok_ = false;
};

// 500 directories of 499 small files (40 to 4,000 bytes): 250,000 entries, the
// exec's entry limit, under /var/tmp; built on first use, removed at exit.
class SmallFilesTree {
public:
    static SmallFilesTree& get() {
        static SmallFilesTree tree;
        return tree;
    }
    bool ok() const { return ok_; }
    const std::string& base() const { return base_; }
    std::string source() const { return base_ + "/src"; }

private:
    SmallFilesTree() {
        char pattern[] = "/var/tmp/zenlow-small-files-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        base_ = pattern;
        if (::mkdir(source().c_str(), 0755) != 0) return;
        std::string bytes(4000, 'x');
        // The buffer holds 4,000 lowercase letters: i times 7919, modulo 26, picks each letter.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7919) % 26);
        unsigned size = 40;
        for (int d = 0; d < 500; ++d) {
            const std::string dir = source() + "/d" + std::to_string(d);
            if (::mkdir(dir.c_str(), 0755) != 0) return;
            for (int f = 0; f < 499; ++f) {
                const std::string file = dir + "/f" + std::to_string(f) + ".txt";
                // O_EXCL refuses an existing file. Any failed step returns with ok_ false, and the
                // partial tree is still removed at exit.
                const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0) return;
                // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run.
                // Taking it modulo 3961 and adding 40 keeps every size from 40 to 4,000 bytes,
                // within the buffer.
                size = 40 + (size * 1103515245u + 12345u) % 3961;
                const bool written = ::write(fd, bytes.data(), size) == static_cast<ssize_t>(size);
                ::close(fd);
                if (!written) return;
            }
        }
        // ok_ is set only after 500 × 499 = 249,500 files are written; with the 500 directories
        // that makes 250,000 entries.
        ok_ = true;
    }
    ~SmallFilesTree() {
        if (!base_.empty()) std::filesystem::remove_all(base_);
    }
    std::string base_;
    bool ok_ = false;
};

}  // namespace zenlow::bench
