#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace zenlow::testing {

// Every entry below `root`, links not followed, with what it holds: "dir",
// "link -> <target>", "other" or the file's bytes; empty when `root` is
// missing. Two listings compared show whether anything below changed.
inline std::map<std::string, std::string> tree_listing(const std::string& root) {
    std::map<std::string, std::string> listing;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        const std::string path = it->path().string();
        const std::string relative = path.substr(root.size());
        struct stat status;
        if (::lstat(path.c_str(), &status) != 0) continue;
        if (S_ISDIR(status.st_mode)) {
            listing[relative] = "dir";
        } else if (S_ISLNK(status.st_mode)) {
            listing[relative] = "link -> " + std::filesystem::read_symlink(path, ignored).string();
        } else if (S_ISREG(status.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            listing[relative] =
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            listing[relative] = "other";
        }
    }
    return listing;
}

}  // namespace zenlow::testing
