/*
 * Writes whole lines to standard error and makes text printable.
 */
#include "common/stderr_report.h"

#include <unistd.h>

#include <cerrno>

namespace zenlow {

void report_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        // An interrupted write is retried. Any other error, or a zero-byte write, drops the rest
        // of the line.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        done += static_cast<std::size_t>(written);
    }
}

std::string printable_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes from 0x80 up fail one test or the other whether char is signed or not. Tab and
        // line feed also become '?'.
        if (c < 0x20 || c > 0x7e) c = '?';
    }
    return out;
}

}  // namespace zenlow
