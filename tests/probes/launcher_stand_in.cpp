// Started in the launcher's place: reports what it was started with, one
// "label value" line each, and then ends (or sleeps, when its program's
// command is "stand-in-sleep"). Built without sanitizers: their runtimes open
// descriptors of their own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

namespace {

// Appends chunks until read returns 0 or an error, so it blocks until the writer closes its end; a
// failing read just ends the text early, with no error marker.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// A file that cannot be opened yields "<unreadable>", which the report then prints as that line's
// value.
std::string read_file(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<unreadable>";
    std::string text = read_all(fd);
    close(fd);
    return text;
}

// "0 0 1" from the kernel's padded columns.
std::string squeeze(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\t') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Returns the rest of the line after "key:\t", e.g. "CapEff:\t0000\n" gives "0000"; on the last
// line without a newline, find gives npos and substr takes everything to the end.
std::string status_line(const std::string& status, const std::string& key) {
    const std::size_t at = status.find(key + ":\t");
    if (at == std::string::npos) return "<none>";
    const std::size_t start = at + key.size() + 2;
    return status.substr(start, status.find('\n', start) - start);
}

// Returns this process's descriptors in ascending order, comma-separated, e.g. "0,1,2,3". The
// directory's own descriptor exists only while listing, so it is left out. At most 1024 are kept.
std::string open_descriptors() {
    DIR* dir = opendir("/proc/self/fd");
    std::string list;
    const int own = dirfd(dir);
    int numbers[1024];
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        // Skips "." and "..".
        if (entry->d_name[0] == '.') continue;
        const int fd = std::stoi(entry->d_name);
        if (fd != own && count < 1024) numbers[count++] = fd;
    }
    closedir(dir);
    for (int i = 0; i < count; ++i) {
        for (int j = i + 1; j < count; ++j) {
            // After each inner pass numbers[i] holds the smallest remaining value, so appending it
            // right away keeps the list sorted.
            if (numbers[j] < numbers[i]) std::swap(numbers[i], numbers[j]);
        }
        list += (list.empty() ? "" : ",") + std::to_string(numbers[i]);
    }
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    std::string report;
    const auto put = [&report](const std::string& label, const std::string& value) {
        report += label + " " + value + "\n";
    };
    std::string arguments;
    for (int i = 0; i < argc; ++i) arguments += (i ? "|" : "") + std::string(argv[i]);
    put("argv", arguments);
    int variables = 0;
    for (char** entry = environ; *entry; ++entry) ++variables;
    put("env", std::to_string(variables));
    put("fds", open_descriptors());
    struct stat status_of_4;
    // Reports "closed" when fstat fails, otherwise whether descriptor 4 is a socket.
    put("fd4", fstat(4, &status_of_4) != 0 ? "closed" : S_ISSOCK(status_of_4.st_mode) ? "socket" : "other");
    put("uid_map", squeeze(read_file("/proc/self/uid_map")));
    put("gid_map", squeeze(read_file("/proc/self/gid_map")));
    put("setgroups", squeeze(read_file("/proc/self/setgroups")));
    const std::string status = read_file("/proc/self/status");
    for (const char* key : {"CapPrm", "CapEff", "CapAmb"}) put(key, status_line(status, key));
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    put("nofile", std::to_string(files.rlim_cur));
    int death_signal = 0;
    // The kernel stores the parent-death signal here; 0 means none is set.
    prctl(PR_GET_PDEATHSIG, &death_signal);
    put("deathsig", std::to_string(death_signal));
    put("cgroup", squeeze(read_file("/proc/self/cgroup")));
    // Last: the writer sends it while the lines above are gathered.
    const std::string spec = read_all(3);
    put("spec", spec);
    (void)!write(1, report.data(), report.size());
    // Sleeping keeps the process alive after it has reported.
    if (spec.find("stand-in-sleep") != std::string::npos) sleep(600);
    return 0;
}
