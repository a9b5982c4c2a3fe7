/*
 * Decides whether a command's standard error shows it ran out of processes, by substring search
 * over a lowercased copy.
 */
#include "shell/exec/process_limit.h"

#include <string>

#include "common/utf8.h"

namespace zenlow {

bool classify_process_limit(std::string_view stderr_head) {
    std::string text = utf8_lossy(stderr_head);
    // Only ASCII letters are lowered; every other byte passes unchanged.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text.find("fork") != std::string::npos &&
           (text.find("resource temporarily unavailable") != std::string::npos ||
            text.find("cannot fork") != std::string::npos);
}

}  // namespace zenlow
