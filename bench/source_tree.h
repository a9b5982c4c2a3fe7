#pragma once

// A real source tree of about 20,000 files (system headers, CMake modules,
// Python and Perl libraries, package documentation) under /var/tmp, built
// once per benchmark run and removed at exit.

#include <stdlib.h>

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

}  // namespace zenlow::bench
