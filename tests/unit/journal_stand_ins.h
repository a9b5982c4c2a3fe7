#pragma once

// What may stand where a commit journal should be: a FIFO (an open that
// blocks), a directory, and a link to a readable file (`target`).

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace zenlow::testing {

struct JournalStandIn {
    const char* id;                                    // the commit's exec id
    std::function<int(const std::string& path)> plant;  // 0, or -1 with errno
    mode_t kind;                                       // what lstat then finds
};

inline std::vector<JournalStandIn> journal_stand_ins(const std::string& target) {
    return {{"exec-fifo", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600); }, S_IFIFO},
            {"exec-dir", [](const std::string& path) { return ::mkdir(path.c_str(), 0700); }, S_IFDIR},
            {"exec-link", [target](const std::string& path) { return ::symlink(target.c_str(), path.c_str()); },
             S_IFLNK}};
}

}  // namespace zenlow::testing
